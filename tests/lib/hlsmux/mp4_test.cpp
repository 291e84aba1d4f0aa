/*
 * Builds init files and fragments from small H.264 and AAC inputs, then takes them apart again
 * with the box reader to check box order, field values and media bytes. Fields are read at fixed
 * offsets into a box's body, which starts after its size and type, so a check depends on the
 * fields before it keeping their widths. Most tests work in memory. The last one joins an init
 * file and a fragment into one file on disk and lets ffprobe judge it.
 */
#include "lib/hlsmux/mp4.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/lib/hlsmux/box_reader.h"

namespace vistrel::hlsmux {
namespace {

using testing::Children;
using testing::Find;
using testing::Types;

// Describes a 320x240 picture. Its second byte, 0x64, is the profile that must reappear in the
// avcC.
const std::vector<std::uint8_t> kSPS = {0x67, 0x64, 0x00, 0x0d, 0xac, 0xb4, 0x0a, 0x0f, 0xd8, 0x08, 0x80, 0x00,
                                        0x00, 0x03, 0x00, 0x80, 0x00, 0x00, 0x1e, 0x47, 0x8a, 0x15, 0x50};
const std::vector<std::uint8_t> kPPS = {0x68, 0xef, 0x0f, 0xcb};

TEST(MP4, InitHasTheBoxTreeAPlayerNeeds) {
  auto init = MakeInit(kSPS, kPPS);
  ASSERT_TRUE(init) << init.error().Message();
  auto top = Children(*init);
  ASSERT_EQ(Types(top), "ftyp moov");
  const auto& ftyp = top[0].body;
  // The explicit length of 24 keeps the zero bytes of the minor version; without it the expected
  // string would end after the first mp42.
  EXPECT_EQ(std::string(ftyp.begin(), ftyp.end()),
            std::string("mp42\0\0\0\1mp41mp42isomhlsf", 24));
  auto moov = Children(top[1].body);
  ASSERT_EQ(Types(moov), "mvhd trak mvex");
  EXPECT_EQ(testing::be32(Find(moov, "mvhd")->body, 12), 1000u);  // movie timescale
  auto trak = Children(Find(moov, "trak")->body);
  ASSERT_EQ(Types(trak), "tkhd mdia");
  const auto& tkhd = Find(trak, "tkhd")->body;
  EXPECT_EQ(testing::be32(tkhd, 12), 1u);  // track ID
  // Width and height are 16.16 fixed point, hence the shift.
  EXPECT_EQ(testing::be32(tkhd, 76), 320u << 16);
  EXPECT_EQ(testing::be32(tkhd, 80), 240u << 16);
  auto mdia = Children(Find(trak, "mdia")->body);
  ASSERT_EQ(Types(mdia), "mdhd hdlr minf");
  EXPECT_EQ(testing::be32(Find(mdia, "mdhd")->body, 12), 90000u);
  auto minf = Children(Find(mdia, "minf")->body);
  ASSERT_EQ(Types(minf), "vmhd dinf stbl");
  auto stbl = Children(Find(minf, "stbl")->body);
  ASSERT_EQ(Types(stbl), "stsd stts stsc stco stsz");
  const auto& stsd = Find(stbl, "stsd")->body;
  // Skips the version and flags (4 bytes) and the entry count (4) to reach the first sample entry.
  auto entries = Children(stsd.subspan(8));
  ASSERT_EQ(Types(entries), "avc1");
  // A video sample entry has 78 bytes of fixed fields before its child boxes.
  auto avc1 = Children(entries[0].body.subspan(78));
  ASSERT_EQ(Types(avc1), "avcC");
  EXPECT_EQ(avc1[0].body[1], 0x64);  // profile from the SPS
  auto mvex = Children(Find(moov, "mvex")->body);
  EXPECT_EQ(Types(mvex), "trex");

  // A PPS in the SPS's place must give an error, not an init file.
  EXPECT_FALSE(MakeInit(kPPS, kPPS));
}

TEST(MP4, SegmentIsOneFragmentWithItsMedia) {
  // Ten bytes, split by the sample sizes below into 6 and 4.
  const std::vector<std::uint8_t> payload = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const std::vector<Sample> withoutReorder = {{Ticks{3000}, 6, Ticks{0}, true}, {Ticks{3000}, 4, Ticks{0}, false}};
  // The first picture is shown 6000 ticks after its decode time, the second at 3000 - 3000 = 0, so
  // they swap places on screen. The negative offset must survive as a signed value.
  const std::vector<Sample> withReorder = {{Ticks{3000}, 6, Ticks{6000}, true}, {Ticks{3000}, 4, Ticks{-3000}, false}};
  for (const auto* samples : {&withoutReorder, &withReorder}) {
    const auto seg = MakeSegment(7, Ticks{900000 + 12345}, *samples, payload);
    const auto f = testing::ReadFragment(seg);
    EXPECT_EQ(f.sequence, 7u);
    EXPECT_EQ(f.baseDecodeTime, 912345u);
    ASSERT_EQ(f.samples.size(), 2u);
    // The data offset counts from the start of the moof, so it equals a position in the file only
    // while nothing precedes that box.
    EXPECT_EQ(f.dataOffset, f.mdatPayloadAt);  // the moof is the first box
    EXPECT_EQ(std::vector<std::uint8_t>(seg.begin() + f.dataOffset, seg.end()), payload);
    // Sync sample: depends on no other. The next one, 0x01010000, depends on others and carries
    // the non-sync bit.
    EXPECT_EQ(f.samples[0].flags, 0x02000000u);
    EXPECT_EQ(f.samples[1].flags, 0x01010000u);
    EXPECT_EQ(f.samples[0].offset, (*samples)[0].compositionOffset.count());
    EXPECT_EQ(f.samples[1].offset, (*samples)[1].compositionOffset.count());
    // The inner list is a temporary, but a body is a span into seg, so it stays valid as long as
    // seg does.
    auto moof = Children(Children(seg)[0].body);
    auto traf = Children(Find(moof, "traf")->body);
    EXPECT_EQ(Types(traf), "tfhd tfdt trun");
    EXPECT_EQ(testing::be32(Find(traf, "tfhd")->body, 0), 0x00020000u);  // default-base-is-moof
  }
}

// A second track is a second entry: its own trak and trex in the init
// file, its own traf in a fragment, its data offset pointing past the
// first track's bytes in the one mdat.
TEST(MP4, TracksAreAList) {
  auto video = H264Track(1, kSPS, kPPS);
  ASSERT_TRUE(video) << video.error().Message();
  Track second = *video;
  second.id = 2;
  const std::vector<Track> tracks = {*video, second};
  // The list form returns the bytes directly; an unusable SPS has already shown up as an error
  // from H264Track.
  const auto init = MakeInit(tracks);
  auto moov = Children(Children(init)[1].body);
  ASSERT_EQ(Types(moov), "mvhd trak trak mvex");
  // One above the highest ID in use, which is 2.
  EXPECT_EQ(testing::be32(Find(moov, "mvhd")->body, 96), 3u);  // next_track_ID
  EXPECT_EQ(testing::be32(Children(moov[1].body)[0].body, 12), 1u);
  EXPECT_EQ(testing::be32(Children(moov[2].body)[0].body, 12), 2u);
  auto mvex = Children(moov[3].body);
  ASSERT_EQ(Types(mvex), "trex trex");
  EXPECT_EQ(testing::be32(mvex[0].body, 4), 1u);
  EXPECT_EQ(testing::be32(mvex[1].body, 4), 2u);
  // One track alone is the same file as the H.264 shortcut makes.
  EXPECT_EQ(MakeInit(std::span<const Track>(&*video, 1)), *MakeInit(kSPS, kPPS));

  const std::vector<std::uint8_t> a = {1, 2, 3}, b = {4, 5, 6, 7};
  const std::vector<Sample> sa = {{Ticks{3000}, 3, Ticks{0}, true}}, sb = {{Ticks{1024}, 4, Ticks{0}, true}};
  // The middle run names track 2 but has no samples; it must add neither a traf nor any bytes, so
  // track 2's data still begins 3 bytes after track 1's.
  const std::vector<TrackRun> runs = {{1, Ticks{900000}, sa, a}, {2, Ticks{}, {}, {}}, {2, Ticks{48000}, sb, b}};
  const auto frag = MakeFragment(5, runs);
  auto top = Children(frag);
  ASSERT_EQ(Types(top), "moof mdat");
  auto moof = Children(top[0].body);
  ASSERT_EQ(Types(moof), "mfhd traf traf");  // the run without samples has no traf
  const std::vector<std::uint8_t>* payloads[] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    auto traf = Children(moof[static_cast<std::size_t>(i) + 1].body);
    ASSERT_EQ(Types(traf), "tfhd tfdt trun");
    EXPECT_EQ(testing::be32(traf[0].body, 4), i == 0 ? 1u : 2u);
    // In the trun the data offset follows the version and flags and the sample count. It counts
    // from the moof, here the start of frag.
    const std::uint32_t offset = testing::be32(traf[2].body, 8);
    const auto& want = *payloads[i];
    EXPECT_EQ(std::vector<std::uint8_t>(frag.begin() + offset, frag.begin() + offset + static_cast<long>(want.size())), want)
        << i;
  }
  EXPECT_EQ(MakeFragment(7, std::span(runs).first(1)), MakeSegment(7, Ticks{900000}, sa, a));
}

// A sound track is the same trak with the sound boxes: full volume, a
// timescale of its rate, soun and smhd, and an mp4a entry whose esds
// carries the AudioSpecificConfig.
TEST(MP4, SoundTrackBesideTheVideo) {
  // In bits: 00010 (object type 2, AAC-LC), 0011 (rate index 3, 48000 Hz), 0001 (one channel),
  // then zeros.
  const std::vector<std::uint8_t> asc = {0x11, 0x88};  // AAC-LC, 48 kHz, mono
  const std::vector<Track> tracks = {*H264Track(1, kSPS, kPPS), AACTrack(2, 48000, 1, asc)};
  const auto init = MakeInit(tracks);
  auto moov = Children(Children(init)[1].body);
  ASSERT_EQ(Types(moov), "mvhd trak trak mvex");
  auto trak = Children(moov[2].body);
  ASSERT_EQ(Types(trak), "tkhd mdia");
  const auto& tkhd = trak[0].body;
  EXPECT_EQ(testing::be32(tkhd, 12), 2u);
  EXPECT_EQ(testing::be32(tkhd, 36), 0x01000000u);  // volume 1.0, reserved
  // Sound has no picture, so its width is zero.
  EXPECT_EQ(testing::be32(tkhd, 76), 0u);
  auto mdia = Children(trak[1].body);
  EXPECT_EQ(testing::be32(Find(mdia, "mdhd")->body, 12), 48000u);
  const auto& hdlr = Find(mdia, "hdlr")->body;
  // The handler type comes after the version and flags and a 4-byte predefined field.
  EXPECT_EQ(std::string(hdlr.begin() + 8, hdlr.begin() + 12), "soun");
  auto minf = Children(Find(mdia, "minf")->body);
  ASSERT_EQ(Types(minf), "smhd dinf stbl");
  auto entries = Children(Children(Find(minf, "stbl")->body)[0].body.subspan(8));
  ASSERT_EQ(Types(entries), "mp4a");
  const auto& mp4a = entries[0].body;
  // The count is a 16-bit field at bytes 16 and 17; this is its low byte.
  EXPECT_EQ(mp4a[17], 1);                           // channelcount
  EXPECT_EQ(testing::be32(mp4a, 24), 48000u << 16);  // samplerate, 16.16
  // A sound sample entry has 28 bytes of fixed fields, against 78 for video.
  auto esds = Children(mp4a.subspan(28));
  ASSERT_EQ(Types(esds), "esds");
  // Each descriptor is a tag, a length and a body, and lengths include nested descriptors. The
  // inner 0x11 is 13 bytes of fields plus 4 for the config descriptor, 17. The outer 0x19 is 3
  // bytes of fields, 19 for the nested descriptor and 3 for the last one, 25. A longer config
  // changes both.
  const std::vector<std::uint8_t> want = {
      0, 0, 0, 0,                                     // version, flags
      0x03, 0x19, 0x00, 0x02, 0x00,                   // ES_Descriptor, ES_ID 2
      0x04, 0x11, 0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // MPEG-4 audio, stream type 5
      0x05, 0x02, 0x11, 0x88,                         // the AudioSpecificConfig
      0x06, 0x01, 0x02};
  EXPECT_EQ(std::vector<std::uint8_t>(esds[0].body.begin(), esds[0].body.end()), want);
}

// The reader players are built on sees both streams, and decodes the
// sound of a fragment (ten silent frames) to the right number of frames.
TEST(MP4, FFprobeReadsVideoAndSound) {
  if (std::system("ffprobe -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffprobe";
  // The config's bits say object type 2, rate index 4 (44100 Hz) and two channels, matching the
  // arguments.
  const std::vector<Track> tracks = {*H264Track(1, kSPS, kPPS), AACTrack(2, 44100, 2, {0x12, 0x10})};
  auto file = MakeInit(tracks);
  const std::vector<std::uint8_t> silentStereo = {0x21, 0, 0, 0, 0, 0x1c};
  std::vector<std::uint8_t> payload;
  std::vector<Sample> samples;
  for (int i = 0; i < 10; ++i) {
    payload.insert(payload.end(), silentStereo.begin(), silentStereo.end());
    // An AAC frame lasts 1024 samples, and the track's timescale is its sample rate, so the
    // duration is 1024 ticks.
    samples.push_back({Ticks{1024}, static_cast<std::uint32_t>(silentStereo.size()), Ticks{0}, true});
  }
  // Only the sound track has media here. ffprobe must find the video stream from the init file
  // alone, and the ten frames counted at the end can only be sound.
  const std::vector<TrackRun> runs = {{2, Ticks{0}, samples, payload}};
  const auto frag = MakeFragment(1, runs);
  file.insert(file.end(), frag.begin(), frag.end());

  const auto dir = std::filesystem::path(::testing::TempDir());
  const auto in = dir / "sound-init.mp4", out = dir / "sound-init.txt";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // ffprobe opens the file.
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  const std::string cmd = "ffprobe -v error -count_frames -show_entries "
                          "stream=index,codec_name,profile,sample_rate,channels,nb_read_frames -of compact " +
                          in.string() + " >" + out.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream f(out);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string report((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(report.find("index=0|codec_name=h264"), std::string::npos) << report;
  EXPECT_NE(report.find("index=1|codec_name=aac|profile=LC|sample_rate=44100|channels=2"), std::string::npos) << report;
  EXPECT_NE(report.find("nb_read_frames=10"), std::string::npos) << report;
}

}  // namespace
}  // namespace vistrel::hlsmux

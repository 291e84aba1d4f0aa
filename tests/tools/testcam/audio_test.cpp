#include "tools/testcam/audio.h"

#include <gtest/gtest.h>

namespace vistrel::testcam {
namespace {

using Vec = std::vector<std::uint8_t>;

// An ADTS frame around `payload`: AAC-LC, the given rate index, mono.
Vec adts(const Vec& payload, std::uint8_t freqIndex = 3, bool crc = false, std::uint8_t channels = 1) {
  const std::size_t len = payload.size() + (crc ? 9 : 7);
  Vec f{0xff, static_cast<std::uint8_t>(crc ? 0xf0 : 0xf1),
        static_cast<std::uint8_t>(1 << 6 | freqIndex << 2 | channels >> 2),
        static_cast<std::uint8_t>((channels & 3) << 6 | len >> 11), static_cast<std::uint8_t>(len >> 3),
        static_cast<std::uint8_t>((len & 7) << 5 | 0x1f), 0xfc};
  if (crc) f.insert(f.end(), {0xaa, 0xbb});
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

Vec head(const Vec& v, std::size_t n) { return Vec(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n)); }

Vec cat(std::initializer_list<Vec> parts) {
  Vec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SplitADTS, StripsHeadersAndRefusesWhatItCannotCut) {
  auto two = SplitADTS(cat({adts({1, 2, 3}), adts({4}, 3, true)}));
  ASSERT_TRUE(two) << two.error().Message();
  EXPECT_EQ(two->objectType, 2);
  EXPECT_EQ(two->rate, 48000u);
  EXPECT_EQ(two->channels, 1);
  EXPECT_EQ(two->frames, (std::vector<Vec>{{1, 2, 3}, {4}})) << "the CRC is no part of the unit";
  EXPECT_EQ(SplitADTS(adts({9}, 11))->rate, 8000u);

  Vec shortLength = adts({1, 2, 3});
  shortLength[4] = 0;  // frame_length 6, inside its own header
  Vec multiBlock = adts({1});
  multiBlock[6] |= 1;
  const std::vector<std::pair<const char*, Vec>> bad = {
      {"empty", {}},
      {"no sync word", cat({adts({1}), Vec{0x00, 0x01, 2, 3, 4, 5, 6, 7}})},
      {"header cut", head(adts({1}), 5)},
      {"frame runs past the end", head(adts({1, 2, 3}), 9)},
      {"length inside header", shortLength},
      {"rate index 13", adts({1}, 13)},
      {"channels in a PCE", adts({1}, 3, false, 0)},
      {"several raw blocks", multiBlock},
      {"configuration changes", cat({adts({1}), adts({2}, 4)})},
  };
  for (const auto& [name, data] : bad) EXPECT_FALSE(SplitADTS(data)) << name;
}

// One Ogg page of the stream `serial` carrying `segments` (lacing values)
// of `body`; `flags` 1 marks a page continuing a packet.
Vec oggPage(const Vec& lacing, const Vec& body, std::uint8_t flags = 0, std::uint32_t serial = 7) {
  Vec p{'O', 'g', 'g', 'S', 0, flags, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(serial >> (8 * i)));
  p.insert(p.end(), 8, 0);  // page number and CRC: not read
  p.push_back(static_cast<std::uint8_t>(lacing.size()));
  p.insert(p.end(), lacing.begin(), lacing.end());
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

Vec opusHead(std::uint8_t channels = 1, std::uint16_t preSkip = 312) {
  Vec h{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, channels, static_cast<std::uint8_t>(preSkip),
        static_cast<std::uint8_t>(preSkip >> 8), 0x80, 0xbb, 0, 0, 0, 0, 0};
  return h;
}
const Vec kTags{'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 0, 0, 0, 0, 0, 0, 0, 0};

Vec headers() { return cat({oggPage({19}, opusHead()), oggPage({16}, kTags)}); }

TEST(SplitOggOpus, JoinsLacedPacketsAcrossPages) {
  const Vec big(300, 0x5a);  // 255 + 45: two lacing values
  const Vec bigStart(big.begin(), big.begin() + 255), bigEnd(big.begin() + 255, big.end());
  const Vec exact(255, 0x33);  // a multiple of 255 ends with a 0 lacing value
  const Vec data = cat({headers(),
                        oggPage({3, 255}, cat({{0xf8, 1, 2}, bigStart})),
                        oggPage({45, 255, 0}, cat({bigEnd, exact}), 1),
                        oggPage({1}, {0x99}, 0, 8),  // another logical stream
                        oggPage({2}, {0xf8, 4})});
  auto o = SplitOggOpus(data);
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->channels, 1);
  EXPECT_EQ(o->preSkip, 312);
  EXPECT_EQ(o->packets, (std::vector<Vec>{{0xf8, 1, 2}, big, exact, {0xf8, 4}}));

  const Vec audio = oggPage({1}, {0xf8});
  const std::vector<std::pair<const char*, Vec>> bad = {
      {"empty", {}},
      {"no audio", headers()},
      {"no OpusHead", cat({oggPage({16}, kTags), oggPage({16}, kTags), audio})},
      {"short OpusHead", cat({oggPage({12}, head(opusHead(), 12)), oggPage({16}, kTags), audio})},
      {"capture pattern", cat({headers(), Vec{'O', 'g', 'g', 'X'}, Vec(23, 0)})},
      {"header cut", head(headers(), 20)},
      {"segment table cut", cat({headers(), head(oggPage({1, 1}, {}), 28)})},
      {"body cut", cat({headers(), oggPage({10}, {1, 2})})},
      {"continues nothing", cat({headers(), oggPage({1}, {0xf8}, 1)})},
      {"continuation missing", cat({headers(), oggPage({255}, Vec(255, 1)), audio})},
      {"ends inside a packet", cat({headers(), audio, oggPage({255}, Vec(255, 1))})},
  };
  for (const auto& [name, d] : bad) EXPECT_FALSE(SplitOggOpus(d)) << name;
}

TEST(OpusPacketSamples, FromConfigurationAndFrameCount) {
  const std::vector<std::pair<Vec, std::uint32_t>> cases = {
      {{0 << 3}, 480},            // SILK 10 ms
      {{3 << 3}, 2880},           // SILK 60 ms
      {{13 << 3}, 960},           // Hybrid 20 ms
      {{16 << 3}, 120},           // CELT 2.5 ms
      {{31 << 3 | 1}, 1920},      // CELT 20 ms, two frames
      {{31 << 3 | 2, 5}, 1920},   // two frames of different sizes
      {{31 << 3 | 3, 3}, 2880},   // three frames, counted in the next byte
      {{3 << 3 | 3, 3}, 0},       // 180 ms is over the limit
      {{31 << 3 | 3}, 0},         // frame count missing
      {{}, 0},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(OpusPacketSamples(p), want) << Hex(p);
}

TEST(AacConfig, AudioSpecificAndStreamMuxConfig) {
  // AAC-LC 44.1 kHz stereo is the "1210" every AAC file in an MP4 carries.
  EXPECT_EQ(Hex(AudioSpecificConfig(2, 4, 2)), "1210");
  EXPECT_EQ(Hex(AudioSpecificConfig(2, 3, 1)), "1188");
  // RFC 6416 §7.3's example begins 40002410 for AAC-LC 44.1 kHz mono.
  EXPECT_EQ(Hex(StreamMuxConfig(2, 4, 1)).substr(0, 8), "40002410");
  EXPECT_EQ(Hex(StreamMuxConfig(2, 3, 1)), "400023103fc0") << "frameLengthType 0, full buffer, nothing else";
}

TEST(AacPayloads, HbrHeaderAndLatmLengths) {
  EXPECT_EQ(AacHbrPayload(Vec{7, 8}), (Vec{0x00, 0x10, 0x00, 0x10, 7, 8}));
  const Vec big(8191, 1);
  const Vec hbr = AacHbrPayload(big);
  EXPECT_EQ(Vec(hbr.begin(), hbr.begin() + 4), (Vec{0x00, 0x10, 0xff, 0xf8})) << "13-bit size at its limit";

  const std::vector<std::pair<std::size_t, Vec>> latm = {
      {0, {0}}, {254, {254}}, {255, {255, 0}}, {300, {255, 45}}, {510, {255, 255, 0}}};
  for (const auto& [n, prefix] : latm) {
    const Vec p = LatmPayload(Vec(n, 9));
    ASSERT_EQ(p.size(), prefix.size() + n) << n;
    EXPECT_EQ(Vec(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(prefix.size())), prefix) << n;
  }
}

TEST(AudioFrameAt, FollowsThePictureLoop) {
  AudioClip aac;
  aac.codec = AudioCodec::kAAC;
  aac.frameSamples = 1024;
  for (std::uint8_t i = 0; i < 100; ++i) aac.frames.push_back({i});
  // A loop of 10.5 frames: packet 11 (at 11264) is 768 samples into the
  // second loop, nearest frame 1; packet 21 (21504) is exactly 0 again.
  const std::uint64_t loop = 10752;
  const std::vector<std::pair<std::uint64_t, std::uint8_t>> aacCases = {
      {0, 0}, {3, 3}, {10, 10}, {11, 1}, {21, 0}, {21 * 1000, 0}};
  for (const auto& [k, want] : aacCases) EXPECT_EQ(AudioFrameAt(aac, k, loop), Vec{want}) << k;
  EXPECT_EQ(AudioFrameAt(aac, 100, 0), Vec{0}) << "without a loop the file repeats";

  AudioClip g711;
  g711.codec = AudioCodec::kPCMA;
  g711.frameSamples = 4;
  g711.samples = {1, 2, 3, 4, 5, 6};
  // A loop longer than the file is filled with A-law silence, and a packet
  // across the loop's end takes the loop's start.
  EXPECT_EQ(AudioFrameAt(g711, 1, 10), (Vec{5, 6, 0xd5, 0xd5}));
  EXPECT_EQ(AudioFrameAt(g711, 2, 10), (Vec{0xd5, 0xd5, 1, 2}));
  EXPECT_EQ(AudioFrameAt(g711, 1, 5), (Vec{5, 1, 2, 3}));

  // A sound clock 1 % fast counts 101 samples for 100 of the file: it
  // plays a sample twice now and then, and reaches the loop's end a frame
  // early; 1 % slow skips one.
  for (std::uint8_t i = 6; i < 100; ++i) g711.samples.push_back(i + 1);
  EXPECT_EQ(AudioFrameAt(g711, 25, 100, 10000), (Vec{100, 1, 1, 2}));
  EXPECT_EQ(AudioFrameAt(g711, 25, 100, -10000), (Vec{2, 3, 4, 5}));
  EXPECT_EQ(AudioFrameAt(aac, 101, 0, 10000), Vec{0});
  EXPECT_EQ(AudioFrameAt(aac, 101, 0), Vec{1});
}

TEST(LoadAudio, RatesEachCodecAllows) {
  const std::string dir = ::testing::TempDir();
  auto write = [&](const std::string& name, const Vec& data) {
    const std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    return path;
  };
  const std::string aacFile = write("t.aac", cat({adts({1}), adts({2})}));
  const std::string g711File = write("t.pcmu", Vec(320, 0xff));
  const std::string opusFile = write("t.opus", cat({headers(), oggPage({1}, {13 << 3})}));
  AudioClip a;
  ASSERT_TRUE(LoadAudio(aacFile, AudioCodec::kAAC, 0, a));
  EXPECT_EQ(a.rate, 48000u);
  EXPECT_EQ(a.frames.size(), 2u);
  EXPECT_FALSE(LoadAudio(aacFile, AudioCodec::kAAC, 16000, a)) << "the file's rate, not another";
  ASSERT_TRUE(LoadAudio(g711File, AudioCodec::kPCMU, 16000, a));
  EXPECT_EQ(a.frameSamples, 320u) << "20 ms";
  ASSERT_TRUE(LoadAudio(g711File, AudioCodec::kPCMU, 0, a));
  EXPECT_EQ(a.rate, 8000u);
  ASSERT_TRUE(LoadAudio(opusFile, AudioCodec::kOpus, 0, a));
  EXPECT_EQ(a.frameSamples, 960u);
  EXPECT_FALSE(LoadAudio(opusFile, AudioCodec::kOpus, 16000, a));
  EXPECT_FALSE(LoadAudio(aacFile, AudioCodec::kOpus, 0, a));
  EXPECT_FALSE(LoadAudio(dir + "/missing", AudioCodec::kPCMA, 0, a));
}

}  // namespace
}  // namespace vistrel::testcam

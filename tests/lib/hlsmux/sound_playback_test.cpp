// The files a player gets from a camera that sends sound, read and decoded
// by the libraries many players are built on: real pictures and real AAC
// frames, made at test time, go through the segmenter, and both streams
// come out starting together and ending within a sound frame of each other,
// the sound byte for byte as it went in.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/aac/config.h"
#include "lib/hlsmux/segmenter.h"

namespace vistrel::hlsmux {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

Bytes readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string readText(const fs::path& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Access units of an Annex B stream whose units each begin with a
// delimiter, as NAL units without start codes.
std::vector<std::vector<Bytes>> accessUnits(const Bytes& stream) {
  std::vector<std::vector<Bytes>> out;
  std::vector<std::size_t> starts;  // first byte after each start code
  for (std::size_t i = 0; i + 3 <= stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) starts.push_back(i + 3);
  }
  for (std::size_t n = 0; n < starts.size(); ++n) {
    std::size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : stream.size();
    while (end > starts[n] && stream[end - 1] == 0) --end;  // a four-byte start code's leading zero
    Bytes nalu(stream.begin() + static_cast<std::ptrdiff_t>(starts[n]), stream.begin() + static_cast<std::ptrdiff_t>(end));
    if ((nalu.at(0) & 0x1f) == 9 || out.empty()) out.emplace_back();
    out.back().push_back(std::move(nalu));
  }
  return out;
}

// The raw frames of an ADTS stream, headers stripped.
std::vector<Bytes> rawFrames(const Bytes& adts) {
  std::vector<Bytes> out;
  for (std::size_t at = 0; at + 7 <= adts.size();) {
    const std::size_t header = (adts[at + 1] & 1) ? 7 : 9;
    const std::size_t length = (std::size_t{adts[at + 3]} & 3) << 11 | std::size_t{adts[at + 4]} << 3 | adts[at + 5] >> 5;
    if (length < header || at + length > adts.size()) break;
    out.emplace_back(adts.begin() + static_cast<std::ptrdiff_t>(at + header),
                     adts.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return out;
}

TEST(SoundPlayback, FFmpegReadsAndDecodesPictureAndSound) {
  if (std::system("ffprobe -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffprobe";
  const fs::path dir = fs::path(::testing::TempDir()) / "hlsmux-sound";
  fs::create_directories(dir);
  const fs::path video = dir / "v.h264", sound = dir / "a.aac", out = dir / "out.mp4";
  // Two seconds of 30 fps pictures, a key frame each second, and a tone
  // in mono at 48 kHz.
  const std::string make = "ffmpeg -v error -y -t 2 -f lavfi -i testsrc=size=320x240:rate=30 "
                           "-t 2 -f lavfi -i sine=frequency=440:sample_rate=48000 -map 0:v -c:v libx264 "
                           "-pix_fmt yuv420p -profile:v baseline -g 30 -x264-params aud=1 -f h264 " +
                           video.string() + " -map 1:a -c:a aac -ac 1 -f adts " + sound.string() + " 2>/dev/null";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "ffmpeg cannot make the test media";
  const auto units = accessUnits(readFile(video));
  const auto frames = rawFrames(readFile(sound));
  ASSERT_EQ(units.size(), 60u);
  ASSERT_GT(frames.size(), 90u);

  Segmenter seg(std::chrono::seconds(1), 50 << 20, [] { return WallTime{}; },
                []() -> base::Result<std::string> { return std::string("p"); });
  auto track = AudioTrack::Make(AudioTrackConfig{*aac::BuildAudioSpecificConfig(48000, 1)});
  ASSERT_TRUE(track);
  ASSERT_TRUE(seg.BeginPeriod({}, {}, std::move(*track)));
  Bytes file;
  auto keep = [&](const std::optional<Finished>& f) {
    if (f) file.insert(file.end(), f->data->begin(), f->data->end());
  };
  std::size_t next = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const Ticks pts{static_cast<std::int64_t>(i) * 3000};
    // Sound and pictures interleaved by time, as they come over the network.
    for (; next < frames.size() && Ticks{static_cast<std::int64_t>(next) * 1920} <= pts; ++next) {
      ASSERT_TRUE(seg.WriteAudio(Ticks{static_cast<std::int64_t>(next) * 1920}, frames[next]));
    }
    std::vector<std::span<const std::uint8_t>> au(units[i].begin(), units[i].end());
    auto w = seg.Write(pts, SteadyTime{}, au, false);
    ASSERT_TRUE(w) << w.error().Message();
    if (w->init) file.insert(file.begin(), w->init->data->begin(), w->init->data->end());
    keep(w->finished);
  }
  for (; next < frames.size(); ++next) {
    ASSERT_TRUE(seg.WriteAudio(Ticks{static_cast<std::int64_t>(next) * 1920}, frames[next]));
  }
  auto last = seg.EndPeriod();
  ASSERT_TRUE(last);
  keep(*last);
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));

  const fs::path report = dir / "probe.txt";
  const std::string probe = "ffprobe -v error -show_entries stream=index,codec_name,profile,sample_rate,channels "
                            "-show_entries packet=stream_index,pts_time,duration_time -of compact " +
                            out.string() + " >" + report.string();
  ASSERT_EQ(std::system(probe.c_str()), 0) << probe;
  const std::string text = readText(report);
  EXPECT_NE(text.find("stream|index=0|codec_name=h264"), std::string::npos) << text;
  EXPECT_NE(text.find("stream|index=1|codec_name=aac|profile=LC|sample_rate=48000|channels=1"), std::string::npos)
      << text;
  // Where each stream starts and ends, from its packets.
  std::map<int, std::pair<double, double>> span;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    int index = -1;
    double pts = 0, duration = 0;
    // A first sound packet may have no duration ("N/A"): its start counts.
    if (std::sscanf(line.c_str(), "packet|stream_index=%d|pts_time=%lf|duration_time=%lf", &index, &pts, &duration) < 2) {
      continue;
    }
    auto [it, fresh] = span.try_emplace(index, pts, pts + duration);
    it->second.first = std::min(it->second.first, pts);
    it->second.second = std::max(it->second.second, pts + duration);
  }
  ASSERT_EQ(span.size(), 2u) << text;
  const double frame = 1024.0 / 48000;
  EXPECT_NEAR(span[1].first, span[0].first, 0.001);
  EXPECT_NEAR(span[1].second - span[1].first, span[0].second - span[0].first, frame);

  const fs::path errors = dir / "decode.txt";
  const std::string decode = "ffmpeg -v error -i " + out.string() + " -f null - 2>" + errors.string();
  EXPECT_EQ(std::system(decode.c_str()), 0) << decode;
  EXPECT_EQ(readText(errors), "");

  // Passed through means the camera's own bytes: the sound in the file is
  // the frames as they were written, in order, none altered, the last ones
  // past the final picture excepted.
  const fs::path raw = dir / "sound.raw";
  const std::string extract = "ffmpeg -v error -y -i " + out.string() + " -map 0:a -c copy -f data " + raw.string();
  ASSERT_EQ(std::system(extract.c_str()), 0) << extract;
  const Bytes carried = readFile(raw);
  Bytes written;
  std::size_t whole = 0;
  for (const auto& f : frames) {
    if (written.size() + f.size() > carried.size()) break;
    written.insert(written.end(), f.begin(), f.end());
    ++whole;
  }
  EXPECT_GE(whole, frames.size() - 2);
  EXPECT_TRUE(written == carried) << carried.size() << " bytes carried, " << written.size() << " bytes of "
                                  << whole << " frames written";
}

}  // namespace
}  // namespace vistrel::hlsmux

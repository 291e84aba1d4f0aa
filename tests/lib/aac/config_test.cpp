#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include <gtest/gtest.h>

#include "lib/aac/bits.h"
#include "lib/aac/config.h"
#include "lib/aac/silence.h"
#include "tests/lib/aac/support.h"

namespace vistrel::aac {
namespace {

using testing::Hex;
using testing::Kind;
using testing::KindOf;
using testing::ToHex;

TEST(AudioSpecificConfig, ParsesTheAACFamily) {
  struct Case {
    std::string hex;
    int signalled, core;
    std::uint32_t rate;
    int channels;
    bool frame960, sbr, ps;
    std::uint32_t outputRate;
    std::string codec;
  };
  const Case cases[] = {
      {"1210", 2, 2, 44100, 2, false, false, false, 44100, "mp4a.40.2"},
      {"1188", 2, 2, 48000, 1, false, false, false, 48000, "mp4a.40.2"},
      {"1594", 2, 2, 8000, 2, true, false, false, 8000, "mp4a.40.2"},  // 960-sample frames
      {"11b8", 2, 2, 48000, 8, false, false, false, 48000, "mp4a.40.2"},  // configuration 7 is 7.1
      {"0a10", 1, 1, 44100, 2, false, false, false, 44100, "mp4a.40.1"},
      // An encoder's trailing sync extension saying "no SBR" changes nothing.
      {"121056e500", 2, 2, 44100, 2, false, false, false, 44100, "mp4a.40.2"},
      // HE-AAC implicitly: LC at 22.05 kHz, SBR to 44.1 kHz announced after it.
      {"139056e5a0", 2, 2, 22050, 2, false, true, false, 44100, "mp4a.40.2"},
      // HE-AAC and HE-AACv2 explicitly: the codec string names 5 and 29.
      {"2b920800", 5, 2, 22050, 2, false, true, false, 44100, "mp4a.40.5"},
      {"eb8a0800", 29, 2, 22050, 1, false, true, true, 44100, "mp4a.40.29"},
      // An explicit 24-bit rate (index 15).
      {"1780181c88", 2, 2, 12345, 1, false, false, false, 12345, "mp4a.40.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto a = ParseAudioSpecificConfig(Hex(c.hex));
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->SignalledObjectType, c.signalled);
    EXPECT_EQ(a->ObjectType, c.core);
    EXPECT_EQ(a->SampleRate, c.rate);
    EXPECT_EQ(a->Channels, c.channels);
    EXPECT_EQ(a->FrameLength960, c.frame960);
    EXPECT_EQ(a->FrameSamples(), c.frame960 ? 960u : 1024u);
    EXPECT_EQ(a->SBR, c.sbr);
    EXPECT_EQ(a->PS, c.ps);
    EXPECT_EQ(a->OutputSampleRate(), c.outputRate);
    EXPECT_EQ(a->Codec(), c.codec);
  }
}

TEST(AudioSpecificConfig, RefusesWhatIsNoAACOrCutShort) {
  struct Case {
    std::string hex;
    Kind kind;
  };
  const Case cases[] = {
      {"", Kind::Malformed},
      {"12", Kind::Malformed},        // cut inside the channel configuration
      {"1690", Kind::Malformed},      // reserved sampling frequency index 13
      {"1780", Kind::Malformed},      // explicit rate cut short
      {"4210", Kind::Unsupported},    // CELP
      {"f94840", Kind::Unsupported},  // escaped object type 42
      {"1200", Kind::Unsupported},    // channels from a program_config_element
      {"1240", Kind::Unsupported},    // reserved channel configuration 8
      {"2b92", Kind::Malformed},      // SBR header without its core type
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto a = ParseAudioSpecificConfig(Hex(c.hex));
    ASSERT_FALSE(a);
    EXPECT_EQ(KindOf(a.error()), c.kind) << a.error().Message();
  }
}

TEST(AudioSpecificConfig, BuildsAACLCThatParsesBack) {
  struct Case {
    std::uint32_t rate;
    int channels;
    std::string hex;  // empty: refused
  };
  const Case cases[] = {
      {44100, 2, "1210"}, {48000, 1, "1188"}, {8000, 1, "1588"}, {16000, 1, "1408"},
      {48000, 8, "11b8"}, {12345, 1, "1780181c88"},
      {48000, 0, ""},     {48000, 7, ""},     {0, 1, ""},        {1u << 24, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << "/" << c.channels);
    auto b = BuildAudioSpecificConfig(c.rate, c.channels);
    if (c.hex.empty()) {
      EXPECT_FALSE(b);
      continue;
    }
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(ToHex(*b), c.hex);
    auto a = ParseAudioSpecificConfig(*b);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->ObjectType, kAACLC);
    EXPECT_EQ(a->SampleRate, c.rate);
    EXPECT_EQ(a->Channels, c.channels);
  }
}

TEST(AudioSpecificConfig, HexAndBitCopies) {
  EXPECT_EQ(ToHex(ParseHex("0aFf").value()), "0aff");
  EXPECT_FALSE(ParseHex("abc"));
  EXPECT_FALSE(ParseHex("0g"));
  // Bits 4 to 20 of 12 34 56: 0010 0011 0100 0101 0, padded.
  const auto bytes = Hex("123456");
  EXPECT_EQ(ToHex(CopyBits(bytes, 4, 21)), "234500");
  EXPECT_EQ(ToHex(CopyBits(bytes, 0, 0)), "");
}

// ADTS around each frame, the way ffmpeg reads a raw AAC file.
std::vector<std::uint8_t> adts(const AudioSpecificConfig& c, int frequencyIndex, std::span<const std::uint8_t> frame) {
  const std::size_t len = frame.size() + 7;
  std::vector<std::uint8_t> out = {0xff, 0xf1, std::uint8_t((c.ObjectType - 1) << 6 | frequencyIndex << 2 | c.Channels >> 2),
                                   std::uint8_t((c.Channels & 3) << 6 | len >> 11), std::uint8_t(len >> 3),
                                   std::uint8_t((len & 7) << 5 | 0x1f), 0xfc};
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

TEST(SilentFrame, MonoAndStereoDecodeToSilence) {
  struct Case {
    std::string config;
    int frequencyIndex;
    std::string frame;
  };
  const Case cases[] = {
      {"1188", 3, "00000007"},      // single_channel_element, end
      {"1210", 4, "21000000001c"},  // channel_pair_element with a common window, end
      {"1594", 11, "21000000001c"}, // 960-sample frames change nothing in the frame
  };
  const bool haveFFmpeg = std::system("ffmpeg -version >/dev/null 2>&1") == 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto config = ParseAudioSpecificConfig(Hex(c.config)).value();
    auto frame = SilentFrame(config);
    ASSERT_TRUE(frame) << frame.error().Message();
    EXPECT_EQ(ToHex(*frame), c.frame);
    if (!haveFFmpeg || config.FrameLength960) continue;  // ADTS has no 960 flag

    // The decoder's own verdict: every sample of ten frames is zero, and
    // there are ten frames' worth.
    const auto dir = std::filesystem::path(::testing::TempDir());
    const auto in = dir / ("silence-" + c.config + ".aac"), out = dir / ("silence-" + c.config + ".pcm");
    {
      std::ofstream f(in, std::ios::binary);
      for (int i = 0; i < 10; ++i) {
        auto a = adts(config, c.frequencyIndex, *frame);
        f.write(reinterpret_cast<const char*>(a.data()), std::streamsize(a.size()));
      }
    }
    const std::string cmd = "ffmpeg -nostdin -v error -y -f aac -i " + in.string() + " -f s16le " + out.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream pcm(out, std::ios::binary);
    const std::vector<char> samples((std::istreambuf_iterator<char>(pcm)), std::istreambuf_iterator<char>());
    EXPECT_EQ(samples.size(), std::size_t(10 * 1024 * 2 * config.Channels));
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](char b) { return b == 0; }));
  }
}

TEST(SilentFrame, RefusesOtherLayouts) {
  for (std::string hex : {"1230", "2b920800", "139056e5a0"}) {  // 5.1; HE-AAC explicit and implicit
    SCOPED_TRACE(hex);
    auto frame = SilentFrame(ParseAudioSpecificConfig(Hex(hex)).value());
    ASSERT_FALSE(frame);
    EXPECT_EQ(KindOf(frame.error()), Kind::Unsupported);
  }
}

}  // namespace
}  // namespace vistrel::aac

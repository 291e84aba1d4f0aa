/*
 * Checks ClassifyAudio against a table: each row gives a payload type with its rtpmap and fmtp
 * values, then the codec, clock, channel count and display name expected back. Unsupported formats
 * have rows too, since they must still come back with a readable name.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/aac/audio_format.h"

namespace vistrel::aac {
namespace {

TEST(ClassifyAudio, NamesWhatIsCarriedAndWhatIsNot) {
  using P = std::vector<std::pair<std::string, std::string>>;
  // The first five fields become the RTPMap, the want fields and codec are compared with the
  // result. With a codec name present, zero channels means one: {97, "PCMU", 16000, 0} gives 1
  // channel and "PCMU/16000", while a count of 2 adds "/2" to the name.
  struct Case {
    std::uint8_t pt;
    std::string name;
    std::uint32_t clock;
    unsigned channels;
    P fmtp;
    AudioCodec codec;
    std::uint32_t wantClock;
    unsigned wantChannels;
    std::string wantName;
  };
  const auto U = AudioCodec::Unsupported;
  const Case cases[] = {
      // Static G.711 needs no rtpmap; an rtpmap may restate or move it.
      {0, "", 0, 0, {}, AudioCodec::PCMU, 8000, 1, "PCMU/8000"},
      {8, "", 0, 0, {}, AudioCodec::PCMA, 8000, 1, "PCMA/8000"},
      {8, "PCMA", 8000, 1, {}, AudioCodec::PCMA, 8000, 1, "PCMA/8000"},
      {97, "PCMU", 16000, 0, {}, AudioCodec::PCMU, 16000, 1, "PCMU/16000"},
      {96, "pcma", 8000, 2, {}, AudioCodec::PCMA, 8000, 2, "pcma/8000/2"},
      {0, "PCMA", 16000, 0, {}, AudioCodec::PCMA, 16000, 1, "PCMA/16000"},  // the rtpmap wins
      {97, "MPEG4-GENERIC", 44100, 2, {{"mode", "AAC-hbr"}, {"streamtype", "5"}}, AudioCodec::AACGeneric, 44100, 2,
       "MPEG4-GENERIC/44100/2"},
      {97, "mpeg4-generic", 16000, 1, {{"mode", "CELP-cbr"}}, U, 16000, 1, "mpeg4-generic/16000 (mode CELP-cbr)"},
      {97, "mpeg4-generic", 90000, 1, {{"mode", "AAC-hbr"}, {"streamtype", "4"}}, U, 90000, 1,
       "mpeg4-generic/90000 (streamtype 4)"},
      {96, "MP4A-LATM", 48000, 0, {{"cpresent", "0"}}, AudioCodec::AACLATM, 48000, 1, "MP4A-LATM/48000"},
      {111, "opus", 48000, 2, {}, AudioCodec::Opus, 48000, 2, "opus/48000/2"},
      {111, "opus", 16000, 1, {}, U, 16000, 1, "opus/16000"},
      {97, "G726-32", 8000, 0, {}, U, 8000, 1, "G726-32/8000"},
      {11, "", 0, 0, {}, U, 44100, 1, "L16/44100"},
      {14, "", 0, 0, {}, U, 90000, 1, "MPA/90000"},
      {97, "", 0, 0, {}, U, 0, 0, "payload type 97"},
      {97, "PCMU", 0, 0, {}, U, 0, 1, "PCMU/0"},  // no clock, no sound
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantName);
    const auto f = ClassifyAudio(RTPMap{c.pt, c.name, c.clock, c.channels, c.fmtp});
    EXPECT_EQ(f.Codec, c.codec);
    // Support follows from the codec alone: payload type 11 gets a full clock and channel count,
    // yet must report false.
    EXPECT_EQ(f.Supported(), c.codec != U);
    EXPECT_EQ(f.ClockRate, c.wantClock);
    EXPECT_EQ(f.Channels, c.wantChannels);
    EXPECT_EQ(f.Name, c.wantName);
  }
}

}  // namespace
}  // namespace vistrel::aac

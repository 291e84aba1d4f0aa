#include <gtest/gtest.h>

#include "src/rtsp/tracks.h"

namespace vistrel::rtsp {
namespace {

constexpr const char* kVideo =
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\na=control:video\r\n";
// AAC-LC, 48 kHz, two channels.
constexpr const char* kGenericAAC =
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
    "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;"
    "config=1190\r\na=control:audio\r\n";
constexpr const char* kLATM =
    "m=audio 0 RTP/AVP 98\r\na=rtpmap:98 MP4A-LATM/48000/2\r\na=fmtp:98 cpresent=0;config=400023203fc0\r\n"
    "a=control:audio\r\n";

TEST(ChooseTracks, VideoAndTheFirstAudioThatCanBeCarried) {
  struct Case {
    const char* name;
    std::string sdp;
    bool audioOn = true;
    bool video = true;
    aac::AudioCodec codec = aac::AudioCodec::Unsupported;  // Unsupported: no audio chosen
    const char* leftOut = nullptr;  // text the warning must contain
    std::uint32_t rate = 0;
    unsigned channels = 0;
  };
  const std::string v = kVideo;
  const Case cases[] = {
      {"video only", v},
      {"video and AAC", v + kGenericAAC, true, true, aac::AudioCodec::AACGeneric, nullptr, 48000, 2},
      {"audio first, then video", kGenericAAC + v, true, true, aac::AudioCodec::AACGeneric, nullptr, 48000, 2},
      {"video and LATM", v + kLATM, true, true, aac::AudioCodec::AACLATM, nullptr, 48000, 2},
      {"video and PCMU by its static type", v + "m=audio 0 RTP/AVP 0\r\na=control:audio\r\n", true, true,
       aac::AudioCodec::PCMU, nullptr, 8000, 1},
      {"video and PCMA at 16 kHz", v + "m=audio 0 RTP/AVP 100\r\na=rtpmap:100 PCMA/16000\r\n", true, true,
       aac::AudioCodec::PCMA, nullptr, 16000, 1},
      {"video and Opus", v + "m=audio 0 RTP/AVP 101\r\na=rtpmap:101 opus/48000/2\r\n", true, true,
       aac::AudioCodec::Opus, nullptr, 48000, 2},
      {"video and G.726", v + "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 G726-32/8000\r\n", true, true,
       aac::AudioCodec::Unsupported, "G726-32/8000"},
      {"video and MPEG audio", v + "m=audio 0 RTP/AVP 14\r\n", true, true, aac::AudioCodec::Unsupported, "MPA"},
      {"AAC without its config", v + "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/48000/2\r\na=fmtp:97 mode=AAC-hbr\r\n",
       true, true, aac::AudioCodec::Unsupported, "mpeg4-generic/48000/2"},
      {"unreadable channels", v + "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000/x\r\n", true, true,
       aac::AudioCodec::Unsupported, "PCMA"},
      {"an unsupported audio before a supported one", v + "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 L16/16000\r\n" + kLATM,
       true, true, aac::AudioCodec::AACLATM, nullptr, 48000, 2},
      {"a supported format after an unsupported one in a media",
       v + "m=audio 0 RTP/AVP 97 8\r\na=rtpmap:97 G726-32/8000\r\n", true, true, aac::AudioCodec::PCMA, nullptr,
       8000, 1},
      {"audio turned off", v + kGenericAAC, false},
      {"audio only", kGenericAAC, true, false, aac::AudioCodec::AACGeneric, nullptr, 48000, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sdp = rtspclient::ParseSDP("v=0\r\n" + c.sdp);
    ASSERT_TRUE(sdp) << sdp.error().Message();
    const auto got = ChooseTracks(*sdp, c.audioOn, false);
    ASSERT_EQ(got.Video.has_value(), c.video);
    if (c.video) {
      EXPECT_EQ(got.Video->Format.Kind, rtspclient::Codec::H264);
    }
    if (c.codec == aac::AudioCodec::Unsupported) {
      EXPECT_FALSE(got.Audio);
    } else {
      ASSERT_TRUE(got.Audio);
      EXPECT_EQ(got.Audio->Media.Type, "audio");
      const auto& d = *got.Audio->Described;
      EXPECT_EQ(d.Codec, c.codec);
      EXPECT_EQ(d.SampleRate, c.rate);
      EXPECT_EQ(d.Channels, c.channels);
      const bool aacCodec = c.codec == aac::AudioCodec::AACGeneric || c.codec == aac::AudioCodec::AACLATM;
      // The sample entry takes the camera's configuration as it came.
      const std::vector<std::uint8_t> config = aacCodec ? std::vector<std::uint8_t>{0x11, 0x90} : std::vector<std::uint8_t>{};
      EXPECT_EQ(d.Config, config);
      EXPECT_EQ(std::holds_alternative<std::monostate>(got.Audio->Packing), !aacCodec);
    }
    if (c.leftOut == nullptr) {
      EXPECT_FALSE(got.AudioLeftOut) << *got.AudioLeftOut;
    } else {
      ASSERT_TRUE(got.AudioLeftOut);
      EXPECT_NE(got.AudioLeftOut->find(c.leftOut), std::string::npos) << *got.AudioLeftOut;
    }
  }
}

// H.264 wins wherever it is; H.265 is taken only when asked for and when
// there is no H.264 at all.
TEST(ChooseTracks, VideoCodecAndTheH265Flag) {
  const std::string h264 = kVideo;
  const std::string h265 = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\na=control:hevc\r\n";
  const std::string h265b = "m=video 0 RTP/AVP 98\r\na=rtpmap:98 H265/90000\r\na=control:hevc2\r\n";
  const std::string mp4v = "m=video 0 RTP/AVP 99\r\na=rtpmap:99 MP4V-ES/90000\r\n";
  using rtspclient::Codec;
  struct Case {
    const char* name;
    std::string sdp;
    bool flag;
    std::optional<Codec> want;  // unset: no video chosen
    const char* control = "";   // of the chosen media
    bool sawH265 = false;       // an H.265 came before any H.264
  } cases[] = {
      {"H.264, flag off", h264, false, Codec::H264, "video"},
      {"H.264, flag on", h264, true, Codec::H264, "video"},
      {"H.265 only, flag off", h265, false, std::nullopt, "", true},
      {"H.265 only, flag on", h265, true, Codec::H265, "hevc", true},
      {"H.265 then H.264, flag on", h265 + h264, true, Codec::H264, "video", true},
      {"H.265 then H.264, flag off", h265 + h264, false, Codec::H264, "video", true},
      {"H.264 then H.265, flag on", h264 + h265, true, Codec::H264, "video"},
      {"both formats in one media, H.265 listed first", "m=video 0 RTP/AVP 96 97\r\na=rtpmap:96 H265/90000\r\n"
       "a=rtpmap:97 H264/90000\r\na=control:both\r\n", true, Codec::H264, "both", true},
      {"two H.265 videos: the first", mp4v + h265 + h265b, true, Codec::H265, "hevc", true},
      {"neither", mp4v + kGenericAAC, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sdp = rtspclient::ParseSDP("v=0\r\n" + c.sdp);
    ASSERT_TRUE(sdp) << sdp.error().Message();
    const auto got = ChooseTracks(*sdp, true, c.flag);
    EXPECT_EQ(got.H265, c.sawH265);
    ASSERT_EQ(got.Video.has_value(), c.want.has_value());
    if (!c.want) continue;
    EXPECT_EQ(got.Video->Format.Kind, *c.want);
    EXPECT_EQ(got.Video->Media.Control, c.control);
  }
  // The sound beside an H.265 picture is chosen as beside H.264.
  auto sdp = rtspclient::ParseSDP("v=0\r\n" + h265 + kLATM);
  ASSERT_TRUE(sdp);
  const auto got = ChooseTracks(*sdp, true, true);
  ASSERT_TRUE(got.Video && got.Audio);
  EXPECT_EQ(got.Audio->Described->Codec, aac::AudioCodec::AACLATM);
}

}  // namespace
}  // namespace vistrel::rtsp

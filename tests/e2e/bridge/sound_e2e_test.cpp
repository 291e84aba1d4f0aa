// The built program against a camera that sends sound: what ffprobe finds
// in the HLS, what the playlist and the status record name, and nothing of
// sound when it is switched off.

#include <gtest/gtest.h>

#include "tests/e2e/bridge/e2e_support.h"

namespace vistrel::e2e {
namespace {

using testcam::testing::Server;

struct SoundCase {
  const char* name;
  const char* codec;      // what the camera sends
  const char* status;     // the status record's audio_codec
  const char* transport;  // what the program asks for
  bool audio;             // --audio
  const char* logged;     // the line that says what the attempt carries; "" for none
  bool gstreamer = false;  // the GStreamer camera instead of the test camera
};

void PrintTo(const SoundCase& c, std::ostream* os) { *os << c.name; }

class Sound : public ::testing::TestWithParam<SoundCase> {};

// ffprobe's streams of the HLS, one "codec,profile,rate,channels" line each
// (video lines have no rate).
std::string probe(std::uint16_t port) {
  const auto r = testcam::testing::run({"ffprobe", "-v", "error", "-show_entries",
                                        "stream=codec_name,profile,sample_rate,channels", "-of", "csv=p=0",
                                        "http://127.0.0.1:" + std::to_string(port) + "/hls/index.m3u8"},
                                       30s);
  EXPECT_EQ(r.code, 0) << r.output;
  return r.output;
}

TEST_P(Sound, OutputCarriesWhatTheCameraSends) {
  const SoundCase& c = GetParam();
  std::vector<std::string> camera = gstArgs({"--audio", c.codec});
  if (!c.gstreamer) {
    const auto files = testcam::testing::soundClip("e2e-sound", c.codec);
    camera = {testcam::testing::camPath(), "--clip", files.video, "--audio", files.audio, "--audio-codec", c.codec};
  }
  Server cam(camera);
  Vistrel v({"--rtsp", cam.URL(), "--listen", "127.0.0.1:0", "--transport", c.transport,
             std::string("--audio=") + (c.audio ? "true" : "false")});
  ASSERT_NE(v.Port(), 0) << v.Log();
  ASSERT_TRUE(v.WaitForState("streaming", 20s)) << v.Status() << v.Log();

  const HTTPReply index = httpGet(v.Port(), "/hls/index.m3u8", 20s);
  ASSERT_EQ(index.status, 200) << v.Log();
  const std::string streams = probe(v.Port());
  const std::string status = v.Status();
  EXPECT_NE(streams.find("h264,"), std::string::npos) << streams;
  if (c.audio) {
    EXPECT_NE(index.body.find(",mp4a.40.2\""), std::string::npos) << index.body;
    EXPECT_NE(streams.find("aac,LC,48000,"), std::string::npos) << streams << v.Log();
    EXPECT_EQ(jsonField(status, "audio_codec"), std::string("\"") + c.status + "\"") << status;
    EXPECT_EQ(v.Count(c.logged), 1u) << v.Log();
    EXPECT_EQ(v.Count("WARN: Sound"), 0u) << v.Log();
    const std::string metrics = httpGet(v.Port(), "/metrics").body;
    EXPECT_EQ(metrics.find("vistrel_audio_frames_total 0\n"), std::string::npos) << metrics;
  } else {
    // Exactly the picture-only output.
    EXPECT_EQ(index.body.find("mp4a"), std::string::npos) << index.body;
    EXPECT_EQ(streams.find("aac"), std::string::npos) << streams;
    EXPECT_EQ(jsonField(status, "audio_codec"), "") << status;
    EXPECT_EQ(v.Count("Sound:"), 0u) << v.Log();
  }
  v.Signal(SIGTERM);
  EXPECT_EQ(v.Wait(10s), 0) << v.Log();
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, Sound,
    ::testing::Values(
        SoundCase{"AACOverTCP", "aac", "aac", "tcp", true, "Sound: AAC passed through"},
        SoundCase{"PCMAOverTCP", "pcma", "pcma", "tcp", true, "Sound: PCMA 8000 Hz transcoded to AAC 48 kHz"},
        SoundCase{"PCMAOverUDP", "pcma", "pcma", "udp", true, "Sound: PCMA 8000 Hz transcoded to AAC 48 kHz"},
        SoundCase{"SwitchedOff", "pcma", "", "tcp", false, ""},
        // A description whose LATM configuration ends in the SBR sync extension.
        SoundCase{"GStreamerLATM", "latm", "aac", "tcp", true, "Sound: AAC passed through", true}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace vistrel::e2e

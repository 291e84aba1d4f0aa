// The built program against a camera that sends sound: what ffprobe finds
// in the HLS, what the playlist and the status record name, and nothing of
// sound when it is switched off. The cameras are the test camera, the
// GStreamer server and ffmpeg publishing through the relay, each of which
// packs the same codecs its own way.

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/e2e/bridge/e2e_support.h"

namespace vistrel::e2e {
namespace {

using testcam::testing::Server;

constexpr const char* kPassed = "Sound: AAC passed through";
constexpr const char* kPCMA = "Sound: PCMA 8000 Hz transcoded to AAC 48 kHz";
constexpr const char* kPCMU = "Sound: PCMU 8000 Hz transcoded to AAC 48 kHz";
constexpr const char* kOpus = "Sound: Opus 48000 Hz transcoded to AAC 48 kHz";

enum class Camera {
  kTestcam,
  kGStreamer,
  kFfmpeg,  // ffmpeg publishing a clip to the relay camera
};

struct SoundCase {
  const char* name;
  const char* codec;      // what the camera sends
  const char* status;     // the status record's audio_codec
  const char* transport;  // what the program asks for
  bool audio;             // --audio
  const char* logged;     // the line that says what the attempt carries; "" for none
  Camera camera = Camera::kTestcam;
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

std::vector<std::string> cameraArgs(const SoundCase& c) {
  const std::string codec = c.codec;
  switch (c.camera) {
    case Camera::kGStreamer:
      return gstArgs({"--audio", codec});
    case Camera::kFfmpeg: {
      std::vector<std::string> args{"-re", "-stream_loop", "-1", "-i", relayClip("e2e-relay"), "-c:v", "copy"};
      // ffmpeg sends its AAC as mpeg4-generic; A-law as a G.711 camera does, 8 kHz mono.
      if (codec == "aac") {
        args.insert(args.end(), {"-c:a", "aac"});
      } else {
        args.insert(args.end(), {"-c:a", "pcm_alaw", "-ar", "8000", "-ac", "1"});
      }
      return relayArgs(args);
    }
    case Camera::kTestcam:
      break;
  }
  const auto files = testcam::testing::soundClip("e2e-sound", codec);
  return {testcam::testing::camPath(), "--clip", files.video, "--audio", files.audio, "--audio-codec", codec};
}

TEST_P(Sound, OutputCarriesWhatTheCameraSends) {
  const SoundCase& c = GetParam();
  Server cam(cameraArgs(c));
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
    EXPECT_NE(metrics.find("vistrel_audio_frames_dropped_total 0\n"), std::string::npos) << metrics;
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

// A camera whose description offers sound that it never sends (its
// microphone switched off), or whose sound stops while the picture goes on:
// a player plays only as far as both tracks reach, so the output's sound
// must run on in silence. A segment well after the sound stopped carries
// two seconds of it, and sound that never came is named in the log.
TEST(SoundGoesQuiet, SilenceCarriesThePictureOn) {
  constexpr const char* kNoneCame = "WARN: Sound: none has come from the camera in 10s; the stream carries silence";
  struct Case {
    const char* name;
    const char* codec;
    const char* gap;  // the test camera's --audio-gap
    bool neverSent;
  };
  for (const Case c : {Case{"AAC never sent", "aac", "0:1000", true}, Case{"PCMA stops after 2 s", "pcma", "2:1000", false}}) {
    SCOPED_TRACE(c.name);
    const auto files = testcam::testing::soundClip("e2e-sound", c.codec);
    Server cam({testcam::testing::camPath(), "--clip", files.video, "--audio", files.audio, "--audio-codec", c.codec,
                "--audio-gap", c.gap});
    Vistrel v({"--rtsp", cam.URL(), "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(v.WaitForState("streaming", 20s)) << v.Log();
    std::string playlist;
    std::vector<std::string> names;
    for (auto deadline = std::chrono::steady_clock::now() + 40s; std::chrono::steady_clock::now() < deadline;) {
      playlist = httpGet(v.Port(), "/hls/video1_stream.m3u8", 10s).body;
      names = segmentNames(playlist);
      if (!names.empty() && segmentNumber(names.back()) >= 5) break;
      std::this_thread::sleep_for(500ms);
    }
    ASSERT_FALSE(names.empty()) << v.Log();
    ASSERT_GE(segmentNumber(names.back()), 5) << playlist;
    const std::string init = httpGet(v.Port(), "/hls/" + prefixOf(names.back()) + "_video1_init.mp4", 10s).body;
    const std::string segment = httpGet(v.Port(), "/hls/" + names.back(), 10s).body;
    const std::string file =
        testcam::testing::scratchDir() + "/quiet-" + std::to_string(getpid()) + "-" + c.codec + ".mp4";
    std::ofstream(file, std::ios::binary) << init << segment;
    const auto r = testcam::testing::run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-count_packets",
                                          "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", file},
                                         30s);
    std::filesystem::remove(file);
    EXPECT_EQ(r.code, 0) << r.output;
    // 93.75 frames of 1024 samples at 48 kHz in two seconds.
    EXPECT_GE(std::atoi(r.output.c_str()), 90) << r.output << v.Log();
    if (c.neverSent) {
      EXPECT_TRUE(v.WaitForLog(kNoneCame, 20s)) << v.Log();
    }
    // The page says "no sound" by it.
    EXPECT_EQ(jsonField(v.Status(), "audio_missing"), c.neverSent ? "true" : "") << v.Status();
    EXPECT_EQ(v.Count("WARN"), c.neverSent ? 1u : 0u) << v.Log();
    v.Signal(SIGTERM);
    EXPECT_EQ(v.Wait(10s), 0) << v.Log();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, Sound,
    ::testing::Values(
        SoundCase{"AACOverTCP", "aac", "aac", "tcp", true, kPassed},
        SoundCase{"PCMAOverTCP", "pcma", "pcma", "tcp", true, kPCMA},
        SoundCase{"PCMAOverUDP", "pcma", "pcma", "udp", true, kPCMA},
        SoundCase{"SwitchedOff", "pcma", "", "tcp", false, ""},
        // A description whose LATM configuration ends in the SBR sync extension.
        SoundCase{"GStreamerLATM", "latm", "aac", "tcp", true, kPassed, Camera::kGStreamer},
        SoundCase{"GStreamerLATMOverUDP", "latm", "aac", "udp", true, kPassed, Camera::kGStreamer},
        SoundCase{"GStreamerAACOverTCP", "aac", "aac", "tcp", true, kPassed, Camera::kGStreamer},
        SoundCase{"GStreamerAACOverUDP", "aac", "aac", "udp", true, kPassed, Camera::kGStreamer},
        SoundCase{"GStreamerPCMAOverTCP", "pcma", "pcma", "tcp", true, kPCMA, Camera::kGStreamer},
        SoundCase{"GStreamerPCMAOverUDP", "pcma", "pcma", "udp", true, kPCMA, Camera::kGStreamer},
        SoundCase{"GStreamerPCMUOverTCP", "pcmu", "pcmu", "tcp", true, kPCMU, Camera::kGStreamer},
        SoundCase{"GStreamerPCMUOverUDP", "pcmu", "pcmu", "udp", true, kPCMU, Camera::kGStreamer},
        SoundCase{"GStreamerOpusOverTCP", "opus", "opus", "tcp", true, kOpus, Camera::kGStreamer},
        SoundCase{"GStreamerOpusOverUDP", "opus", "opus", "udp", true, kOpus, Camera::kGStreamer},
        SoundCase{"FfmpegAACOverTCP", "aac", "aac", "tcp", true, kPassed, Camera::kFfmpeg},
        SoundCase{"FfmpegPCMAOverTCP", "pcma", "pcma", "tcp", true, kPCMA, Camera::kFfmpeg}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace vistrel::e2e

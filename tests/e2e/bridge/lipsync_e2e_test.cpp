// Lip sync through the built program. The test camera flashes its picture
// white and beeps at the same instants, every half second; make_clip.sh
// moves the tone earlier by its encoder's start-up delay, so a receiver
// that knows nothing of that delay (an RTP receiver does not) has the beep
// start exactly on the flash: the camera's own offset is zero by how the
// clip is made (ffmpeg reading the camera directly finds it within 0.3 ms).
// ffmpeg records the program's HLS and finds each flash as a frame whose
// average luma jumps to white (signalstats) and each beep as the end of a
// silence (silencedetect); every beep must start within 40 ms, one frame
// at 25 fps, of its flash.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "tests/e2e/bridge/e2e_support.h"

namespace vistrel::e2e {
namespace {

using testcam::testing::Server;

constexpr double kToleranceMs = 40;
// Flashes are half a second apart: a beep further than this from a flash
// belongs to no flash rather than to this one. Sound off by exactly half a
// second would therefore pass; a loss filled with the wrong length cannot
// hide there, as it moves the sound by another frame at every loss within
// the recording.
constexpr double kPairWithinMs = 250;

struct Events {
  std::vector<double> flashes, beeps;  // seconds on the recording's timeline
};

// The flashes and beep starts in the log of ffmpeg's analysis: signalstats'
// luma printed per frame after the frame's time, silencedetect's end of
// each silence.
Events parseEvents(const std::string& log) {
  Events e;
  const std::regex time("pts_time:([-0-9.]+)"), luma("YAVG=([0-9.]+)"), sound("silence_end: ([-0-9.]+)");
  std::istringstream in(log);
  std::string line;
  double frameTime = 0;
  bool white = false;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, time)) frameTime = std::stod(m[1]);
    if (std::regex_search(line, m, luma)) {
      // Test patterns average about 110; the flash is the white of video
      // range, 235. Only its first frame counts.
      const bool now = std::stod(m[1]) > 200;
      if (now && !white) e.flashes.push_back(frameTime);
      white = now;
    }
    if (std::regex_search(line, m, sound)) e.beeps.push_back(std::stod(m[1]));
  }
  return e;
}

struct Measured {
  Events events;
  std::vector<double> offsetsMs;  // beep minus flash, one per flash that has a beep
  std::string detail;             // what a failure message shows
};

// Records `seconds` of the program's output as a player joining now gets
// it (ffmpeg starts `liveStart` segments from the playlist's end), then
// measures each flash's beep in the recording.
Measured measureOutput(std::uint16_t port, int seconds, const std::string& name, int liveStart = -3) {
  const std::string file = testcam::testing::scratchDir() + "/lipsync-" + name + "-" + std::to_string(getpid()) + ".mp4";
  Measured out;
  const auto rec = testcam::testing::run(
      {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-live_start_index", std::to_string(liveStart), "-i",
       "http://127.0.0.1:" + std::to_string(port) + "/hls/index.m3u8", "-t", std::to_string(seconds), "-c", "copy", file},
      std::chrono::seconds(seconds + 30));
  if (rec.code != 0) {
    out.detail = "recording failed: " + rec.output;
    return out;
  }
  const auto analysis = testcam::testing::run(
      {"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-i", file, "-filter_complex",
       "[0:v]signalstats,metadata=print:key=lavfi.signalstats.YAVG[v];[0:a]silencedetect=n=-30dB:d=0.1[a]", "-map",
       "[v]", "-map", "[a]", "-f", "null", "-"},
      60s);
  if (analysis.code != 0) {
    out.detail = "analysis failed: " + analysis.output;
    return out;
  }
  std::filesystem::remove(file);
  out.events = parseEvents(analysis.output);
  std::ostringstream d;
  d << "flashes:";
  for (double f : out.events.flashes) d << ' ' << f;
  d << "\nbeeps:";
  for (double b : out.events.beeps) d << ' ' << b;
  d << "\noffsets (ms):";
  for (double f : out.events.flashes) {
    const auto near = std::min_element(out.events.beeps.begin(), out.events.beeps.end(),
                                       [f](double a, double b) { return std::abs(a - f) < std::abs(b - f); });
    if (near == out.events.beeps.end() || std::abs(*near - f) * 1000 >= kPairWithinMs) continue;
    out.offsetsMs.push_back((*near - f) * 1000);
    d << ' ' << out.offsetsMs.back();
  }
  out.detail = d.str();
  return out;
}

struct LipSyncCase {
  const char* name;
  const char* codec;                // what the camera sends
  std::vector<std::string> camera;  // further faults of the camera
  // Output that runs before the recording starts, and camera connections
  // the program must have made by then.
  std::chrono::seconds before{0};
  std::size_t connections = 1;
  int seconds = 5;  // recorded
  const char* transport = "tcp";
};

void PrintTo(const LipSyncCase& c, std::ostream* os) { *os << c.name; }

class LipSync : public ::testing::TestWithParam<LipSyncCase> {};

// Eight seconds, so that a loop of the clip is a whole number of AAC frames
// at 48 kHz and the camera's passed-through AAC keeps to the picture.
testcam::testing::SoundFiles lipSyncClip(const std::string& codec) {
  const std::string name = "lipsync-" + codec;
  const std::string audio = testcam::testing::scratchDir() + "/" + name + "." + codec;
  return {testcam::testing::clip(name, {"--seconds", "8", "--size", "160x120", "--flash", "0.5", "--audio", audio,
                                        "--audio-codec", codec}),
          audio};
}

TEST_P(LipSync, BeepStartsOnItsFlash) {
  const LipSyncCase& c = GetParam();
  const auto files = lipSyncClip(c.codec);
  std::vector<std::string> camera{testcam::testing::camPath(), "--clip", files.video, "--audio", files.audio,
                                  "--audio-codec", c.codec};
  camera.insert(camera.end(), c.camera.begin(), c.camera.end());
  Server cam(camera);
  Vistrel v({"--rtsp", cam.URL(), "--listen", "127.0.0.1:0", "--transport", c.transport});
  ASSERT_NE(v.Port(), 0) << v.Log();
  ASSERT_TRUE(v.WaitForState("streaming", 20s)) << v.Status() << v.Log();
  ASSERT_TRUE(v.WaitForLog("Connected to RTSP stream", 20s + c.before * 2, c.connections)) << v.Log();
  while (v.SinceStart() < c.before) std::this_thread::sleep_for(100ms);

  const Measured m = measureOutput(v.Port(), c.seconds, c.name);
  // Two flashes a second; the recording's first and last may lack their beep.
  ASSERT_GE(m.events.flashes.size(), static_cast<std::size_t>(2 * c.seconds - 2)) << m.detail << v.Log();
  EXPECT_GE(m.offsetsMs.size() + 2, m.events.flashes.size()) << m.detail;
  for (double o : m.offsetsMs) EXPECT_LE(std::abs(o), kToleranceMs) << m.detail;
  if (!m.offsetsMs.empty()) {
    std::vector<double> sorted = m.offsetsMs;
    std::sort(sorted.begin(), sorted.end());
    std::cout << "[lipsync] " << c.name << ": " << sorted.size() << " beeps, offset min " << sorted.front()
              << " ms, median " << sorted[sorted.size() / 2] << " ms, max " << sorted.back() << " ms\n"
              << m.detail << "\n";
  }
  EXPECT_EQ(v.Count("WARN: Sound"), 0u) << v.Log();
  if (std::find(c.camera.begin(), c.camera.end(), "--audio-loss") != c.camera.end()) {
    EXPECT_GT(v.Count(" lost"), 0u) << "the loss never reached the program\n" << v.Log();
    // The sound's packets are the camera's too.
    const std::string metrics = httpGet(v.Port(), "/metrics").body;
    EXPECT_EQ(metrics.find("vistrel_rtp_packets_lost_total 0\n"), std::string::npos) << metrics;
  }
  v.Signal(SIGTERM);
  EXPECT_EQ(v.Wait(10s), 0) << v.Log();
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, LipSync,
    ::testing::Values(
        // Passed through, and each codec that is transcoded.
        LipSyncCase{.name = "AAC", .codec = "aac"}, LipSyncCase{.name = "PCMA", .codec = "pcma"},
        LipSyncCase{.name = "PCMU", .codec = "pcmu"}, LipSyncCase{.name = "Opus", .codec = "opus"},
        LipSyncCase{.name = "OpusOverUDP", .codec = "opus", .transport = "udp"},
        // No sender reports: placed by arrival alone.
        LipSyncCase{.name = "PCMAWithoutReports", .codec = "pcma", .camera = {"--no-rtcp"}},
        // The camera drops every connection after four seconds; by the third
        // connection everything recorded follows a restart, and the recording
        // spans a further one.
        LipSyncCase{.name = "AACAcrossRestarts", .codec = "aac", .camera = {"--close-after", "4"}, .connections = 3,
                    .seconds = 8},
        LipSyncCase{.name = "PCMAAcrossRestarts", .codec = "pcma", .camera = {"--close-after", "4"}, .connections = 3,
                    .seconds = 8},
        // The picture's clock steps back three seconds in, as when the
        // camera restarts its encoder: a new period on the same connection,
        // whose sound has lost its picture's sender report for a while.
        LipSyncCase{.name = "PCMAAcrossClockJump", .codec = "pcma", .camera = {"--ts-jump-after", "90"},
                    .seconds = 6},
        // Over UDP the settled sound is read with the picture, late: only
        // the kernel's arrival times keep what is placed by arrival (all of
        // it, and the join of a period) on its picture.
        LipSyncCase{.name = "AACWithoutReportsOverUDP", .codec = "aac", .camera = {"--no-rtcp"}, .transport = "udp"},
        LipSyncCase{.name = "PCMAAcrossClockJumpOverUDP", .codec = "pcma", .camera = {"--ts-jump-after", "90"},
                    .seconds = 6, .transport = "udp"}),
    [](const auto& p) { return std::string(p.param.name); });

// A minute of output with 2 % of the sound's packets lost, measured at its
// end: filling a loss with silence of another length would shift every
// later beep. Passed-through AAC fills with silent frames, transcoded PCMA
// with decoded silence; each is its own way to get it wrong.
INSTANTIATE_TEST_SUITE_P(
    Long, LipSync,
    ::testing::Values(
        LipSyncCase{.name = "AACWithLoss", .codec = "aac", .camera = {"--audio-loss", "2"}, .before = 60s},
        // Over UDP, where a gap also passes the reordering wait.
        LipSyncCase{.name = "PCMAWithLossOverUDP", .codec = "pcma", .camera = {"--audio-loss", "2"}, .before = 60s,
                    .transport = "udp"},
        // The sound's clock runs 0.1 % apart from the picture's, and no
        // sender report tells: a minute drifts 60 ms, which the arrivals
        // show. Transcoded, it is resampled back; passed through, a frame is
        // dropped or played twice now and then.
        LipSyncCase{.name = "PCMAWithDriftingClock", .codec = "pcma", .camera = {"--audio-drift", "1000", "--no-rtcp"},
                    .before = 60s},
        LipSyncCase{.name = "AACWithDriftingClock", .codec = "aac", .camera = {"--audio-drift", "-1000", "--no-rtcp"},
                    .before = 60s}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace vistrel::e2e

// The program as an unattended service meets it: failures named by their
// cause, a prompt stop in every phase, no busy loop, and a log that neither
// a camera nor a vanished reader can break.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/e2e/bridge/e2e_support.h"

namespace vistrel::e2e {
namespace {

using testcam::testing::Server;

double number(const std::string& json, const std::string& key) {
  const std::string v = jsonField(json, key);
  return v.empty() ? -1 : std::stod(v);
}

std::vector<std::string> scriptedCamera(const std::string& mode) {
  return {"/usr/bin/python3", std::string(VISTREL_SOURCE_DIR) + "/tests/support/scripted_camera.py", "--mode",
          mode};
}

// A loopback port nobody listens on whose number holds "401".
std::uint16_t closedPortWith401() {
  for (std::uint16_t p : {8401, 14010, 24010, 34010, 40100, 40101, 40102, 44010, 54010, 64010}) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (bound) return p;
  }
  return 0;
}

// A refused port is "connection refused" whatever its number says: the kind
// comes from the system error, not from a "401" in the text.
TEST(FailureKinds, RefusedPortHolding401IsConnectionRefused) {
  const std::uint16_t port = closedPortWith401();
  ASSERT_NE(port, 0);
  Vistrel v({"--rtsp", "rtsp://127.0.0.1:" + std::to_string(port) + "/cam", "--listen", "127.0.0.1:0",
             "--reconnect=false"});
  EXPECT_EQ(v.Wait(15s), 3) << v.Log();
  EXPECT_EQ(v.Count("Authentication failed"), 0u) << v.Log();
  EXPECT_EQ(v.Count("Bridge error: RTSP connection refused: dial tcp 127.0.0.1:" + std::to_string(port)), 1u)
      << v.Log();
}

// What no retry can mend ends at once with exit 1 and never reaches a
// camera: a scheme other than rtsp, a port out of range, a back-off cap that
// would spin.
TEST(FailureKinds, SettingsNoRetryCanMendEndAtStart) {
  Listener camera;
  const std::string cam = "127.0.0.1:" + std::to_string(camera.Port());
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"http URL", {"--rtsp", "http://" + cam + "/stream"}},
      {"port 0", {"--rtsp", "rtsp://127.0.0.1:0/stream"}},
      {"port 70000", {"--rtsp", "rtsp://127.0.0.1:70000/stream"}},
      {"zero back-off cap", {"--rtsp", "rtsp://" + cam + "/stream", "--reconnect-max", "0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--listen", "127.0.0.1:0"});
    const auto start = Clock::now();
    Vistrel v(args);
    EXPECT_EQ(v.Wait(10s), 1) << v.Log();
    EXPECT_LT(Clock::now() - start, 3s) << v.Log();
    EXPECT_EQ(v.Count("Connection lost"), 0u) << v.Log();
    EXPECT_EQ(v.Count("Bridge started"), 0u) << v.Log();
  }
  EXPECT_FALSE(camera.Contacted());
}

// Ctrl+C while a camera has accepted the connection and never answers:
// the program does not sit out the RTSP timeout.
TEST(Shutdown, InterruptWhileTheCameraNeverAnswers) {
  Server cam(scriptedCamera("silent"));
  Vistrel v({"--rtsp", cam.URL(), "--listen", "127.0.0.1:0", "--timeout", "20s"});
  ASSERT_NE(v.Port(), 0) << v.Log();
  ASSERT_TRUE(v.WaitForState("connecting", 5s)) << v.Log();
  std::this_thread::sleep_for(500ms);
  const auto sent = Clock::now();
  v.Signal(SIGINT);
  EXPECT_EQ(v.Wait(10s), 0) << v.Log();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
  std::printf("interrupt during DESCRIBE to a silent camera: exit after %ld ms\n", static_cast<long>(took));
  EXPECT_LT(took, 2000) << v.Log();
  EXPECT_EQ(v.Count("Received signal interrupt, shutting down..."), 1u) << v.Log();
}

// A camera that refuses PLAY never shows "streaming" and is retried with a
// growing back-off, not in a one-second loop.
TEST(BackOff, RefusedPlayBacksOffLikeAnyFailure) {
  Server cam(scriptedCamera("play-refused"));
  Vistrel v({"--rtsp", cam.URL(), "--listen", "127.0.0.1:0"});
  ASSERT_NE(v.Port(), 0) << v.Log();
  bool sawStreaming = false;
  const auto end = Clock::now() + 20s;
  while (Clock::now() < end && v.Count("reconnecting in 8s") == 0) {
    sawStreaming = sawStreaming || jsonField(v.Status(), "state") == "\"streaming\"";
    std::this_thread::sleep_for(50ms);
  }
  const std::string log = v.Log();
  EXPECT_FALSE(sawStreaming) << log;
  EXPECT_EQ(v.Count("Streaming started"), 0u) << log;
  for (const char* step : {"reconnecting in 1s... (attempt 1)", "reconnecting in 2s... (attempt 2)",
                           "reconnecting in 4s... (attempt 3)", "reconnecting in 8s... (attempt 4)"}) {
    EXPECT_EQ(v.Count(step), 1u) << step << "\n" << log;
  }
  EXPECT_EQ(v.Count("bad status code: 454"), 4u) << log;
  v.Signal(SIGTERM);
  EXPECT_EQ(v.Wait(5s), 0) << v.Log();
}

// Control bytes that a camera sends in a reason phrase or a header never
// reach the log as such, in the plain or the coloured form.
TEST(SafeLog, ControlBytesFromTheCameraAreEscaped) {
  Server cam(scriptedCamera("escape-reason"));
  for (bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "plain" : "coloured");
    std::vector<std::string> args{"--rtsp", cam.URL(), "--listen", "127.0.0.1:0", "--reconnect=false",
                                  "--log-level", "debug"};
    Vistrel v(args, plain);
    EXPECT_EQ(v.Wait(15s), 1) << v.Log();
    const std::string log = v.Log();
    ASSERT_NE(log.find("bad status code: 503"), std::string::npos) << log;
    // Our own colour escapes stand only around the time and the level.
    const std::regex coloured("^\x1b\\[2m\\[[0-9:]{8}\\]\x1b\\[0m \x1b\\[3[0-9]m[A-Z]+\x1b\\[0m: ");
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      const std::string text = std::regex_replace(line, coloured, "", std::regex_constants::format_first_only);
      for (unsigned char c : text) {
        ASSERT_TRUE(c >= 0x20 && c != 0x7f) << "raw control byte " << int(c) << " in line: " << line;
      }
    }
  }
}

// With its log reader gone (standard error a closed pipe), the program goes
// on serving.
TEST(SafeLog, ClosedStandardErrorDoesNotEndTheService) {
  Listener camera;
  const std::uint16_t port = testsupport::closedPort();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    const std::string rtsp = "rtsp://127.0.0.1:" + std::to_string(camera.Port()) + "/stream";
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    execl(vistrelPath().c_str(), "vistrel", "--rtsp", rtsp.c_str(), "--listen", listen.c_str(), "--timeout",
          "1s", "--log-level", "debug", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  // Wait for the first line, then go away as a reader would.
  char c;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  close(fds[0]);
  std::this_thread::sleep_for(3s);  // timeouts and warnings are written meanwhile
  int answered = 0;
  for (int i = 0; i < 5; ++i) {
    if (httpGet(port, "/api/status", 5s).status == 200) ++answered;
    std::this_thread::sleep_for(200ms);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the program ended: status " << status;
  EXPECT_EQ(answered, 5);
  kill(pid, SIGTERM);
  EXPECT_EQ(testcam::testing::waitFor(pid, 10s), 0);
}

// A camera whose clock steps back ten minutes (an encoder restart inside it)
// while its packets keep coming: the picture goes on, new segments keep
// appearing, and the muxer is never left refusing every unit.
TEST(NoFreeze, CameraClockSteppingBack) {
  Server cam(testcamArgs({"--ts-jump-after", "75"}));
  Vistrel v({"--rtsp", cam.URL(), "--listen", "127.0.0.1:0", "--timeout", "3s"});
  ASSERT_TRUE(v.WaitForState("streaming", 20s)) << v.Log();
  std::set<std::string> newest;
  for (auto end = Clock::now() + 16s; Clock::now() < end;) {
    const auto names = segmentNames(httpGet(v.Port(), "/hls/video1_stream.m3u8", 10s).body);
    if (!names.empty()) newest.insert(names.back());
    std::this_thread::sleep_for(500ms);
  }
  // Two-second segments over 16 s, the jump at 3 s: a frozen stream would
  // stop at two or three.
  EXPECT_GE(newest.size(), 5u) << v.Log();
  EXPECT_EQ(jsonField(v.Status(), "state"), "\"streaming\"") << v.Log();
  EXPECT_LE(v.Count("HLS write error"), 2u) << v.Log();
}

// The picture stops while the sound goes on (a camera's encoder hung): the
// sound must not keep a frozen picture "streaming"; the attempt ends after
// the timeout with a warning that says so, and the bridge reconnects.
TEST(NoFreeze, PictureStoppingWhileTheSoundGoesOnEndsTheAttempt) {
  const auto files = testcam::testing::soundClip("e2e-sound", "aac");
  Server cam({testcam::testing::camPath(), "--clip", files.video, "--audio", files.audio, "--audio-codec", "aac",
              "--stop-video-after", "1"});
  Vistrel v({"--rtsp", cam.URL(), "--listen", "127.0.0.1:0", "--timeout", "2s"});
  ASSERT_TRUE(v.WaitForLog("Connection lost: no picture from the camera for 2s, reconnecting in 1s", 30s)) << v.Log();
  // The camera's next connection streams again for a second before the
  // picture stops anew.
  ASSERT_TRUE(v.WaitForLog("(attempt 2)", 30s)) << v.Log();
  EXPECT_EQ(v.Count("Connection lost: no picture from the camera for 2s"), 2u) << v.Log();
  EXPECT_EQ(v.Count("Streaming started"), 2u) << v.Log();
}

// Packets keep coming but none of their pictures moves the stream on (each
// is stamped earlier than the one before): the attempt ends after the
// timeout with a warning that says so, and the bridge reconnects instead of
// freezing the picture.
TEST(NoFreeze, StreamStandingStillEndsTheAttempt) {
  Server cam(scriptedCamera("backwards"));
  Vistrel v({"--rtsp", cam.URL(), "--listen", "127.0.0.1:0", "--timeout", "2s"});
  ASSERT_TRUE(v.WaitForLog("reconnecting in 2s... (attempt 2)", 30s)) << v.Log();
  const std::string log = v.Log();
  EXPECT_EQ(v.Count("Connection lost: the camera's time stood still for 2s, reconnecting"), 2u) << log;
  // Refusals, if the muxer gives any, are warned once an attempt and then
  // rate-limited: never one line per picture.
  EXPECT_LE(v.Count("WARN: HLS write error"), 4u) << log;
  v.Signal(SIGINT);
  EXPECT_EQ(v.Wait(5s), 0) << v.Log();
}

// One sample's value from the exposition text, -1 when absent.
double metric(const std::string& text, const std::string& sample) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(sample + " ", 0) == 0) return std::stod(line.substr(sample.size() + 1));
  }
  return -1;
}

// What monitoring reads while the program streams, serves viewers and
// reconnects: promtool accepts it, it agrees with the status record, and no
// counter goes backwards across the reconnect.
TEST(Metrics, ScrapedWhileStreamingAndAcrossAReconnect) {
  const std::string camAddress = "127.0.0.1:" + std::to_string(restartablePort());
  auto cam = std::make_unique<Server>(testcamArgs({"--listen", camAddress}));
  Vistrel v({"--rtsp", cam->URL(), "--listen", "127.0.0.1:0", "--reconnect-max", "1s"});
  ASSERT_TRUE(v.WaitForState("streaming", 20s)) << v.Log();
  const auto names = segmentNames(httpGet(v.Port(), "/hls/video1_stream.m3u8", 20s).body);
  ASSERT_FALSE(names.empty());
  ASSERT_EQ(httpGet(v.Port(), "/hls/" + names.back()).status, 200);

  auto scrape = [&] {
    const HTTPReply r = httpGet(v.Port(), "/metrics");
    EXPECT_EQ(r.status, 200);
    return r.body;
  };
  const std::string first = scrape();
  const std::string status = v.Status();
  EXPECT_EQ(metric(first, "vistrel_state{state=\"streaming\"}"), 1) << first;
  EXPECT_EQ(metric(first, "vistrel_connected"), 1) << first;
  EXPECT_GT(metric(first, "vistrel_rtp_packets_received_total"), 0) << first;
  EXPECT_GT(metric(first, "vistrel_access_units_total"), 0) << first;
  EXPECT_GE(metric(first, "vistrel_segments_total"), 1) << first;
  EXPECT_EQ(metric(first, "vistrel_hls_segments_served_total"), number(status, "segments_served")) << status;
  EXPECT_GT(metric(first, "process_resident_memory_bytes"), 0) << first;

  if (std::filesystem::exists("/usr/bin/promtool")) {
    const std::string file = testcam::testing::scratchDir() + "/metrics-" + std::to_string(getpid()) + ".txt";
    { std::ofstream(file) << first; }
    const auto checked = testcam::testing::run({"/bin/sh", "-c", "/usr/bin/promtool check metrics < " + file}, 30s);
    EXPECT_EQ(checked.code, 0) << checked.output;
  }

  cam->Stop();
  cam.reset();
  ASSERT_TRUE(v.WaitForLog("reconnecting in 1s... (attempt 1)", 15s)) << v.Log();
  Server back(testcamArgs({"--listen", camAddress}));
  ASSERT_TRUE(v.WaitForLog("Streaming started", 15s, 2)) << v.Log();
  std::this_thread::sleep_for(2s);
  const std::string second = scrape();
  for (const char* counter : {"vistrel_rtp_packets_received_total", "vistrel_access_units_total",
                              "vistrel_segments_total", "vistrel_hls_segments_served_total",
                              "vistrel_hls_bytes_served_total"}) {
    EXPECT_GE(metric(second, counter), metric(first, counter)) << counter << "\n" << second;
  }
  EXPECT_GT(metric(second, "vistrel_access_units_total"), metric(first, "vistrel_access_units_total"));
  EXPECT_GE(metric(second, "vistrel_reconnects_total"), 1) << second;
  EXPECT_GE(metric(second, "vistrel_failures_total{kind=\"unknown\"}") +
                metric(second, "vistrel_failures_total{kind=\"refused\"}"),
            1)
      << second;
}

}  // namespace
}  // namespace vistrel::e2e

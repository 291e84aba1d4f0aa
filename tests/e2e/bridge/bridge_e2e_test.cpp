// The built program against real cameras, as a user meets it: the stream
// it serves, its status record, its log lines and its exit codes.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "tests/e2e/bridge/e2e_support.h"

namespace vistrel::e2e {
namespace {

using testcam::testing::Server;

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

double number(const std::string& json, const std::string& key) {
  const std::string v = jsonField(json, key);
  return v.empty() ? -1 : std::stod(v);
}

long millisSince(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// The media playlist, held by the server until two segments exist.
std::string mediaPlaylist(std::uint16_t port) {
  return httpGet(port, "/hls/video1_stream.m3u8", 20s).body;
}

struct CameraCase {
  const char* name;
  bool gstreamer;
  int signal;  // how the user stops the program
  bool lowLatency = false;
};

void PrintTo(const CameraCase& c, std::ostream* os) { *os << c.name; }

class StreamsCamera : public ::testing::TestWithParam<CameraCase> {};

// A camera streams: the status record says so, ffmpeg decodes the HLS
// without a complaint, and a signal ends the program cleanly.
TEST_P(StreamsCamera, ServesDecodableHLSAndStopsOnSignal) {
  const CameraCase& c = GetParam();
  Server cam(c.gstreamer ? gstArgs({}) : testcamArgs({}));
  std::vector<std::string> args{"--rtsp", cam.URL(), "--listen", "127.0.0.1:0"};
  if (c.lowLatency) args.push_back("--low-latency");
  Vistrel v(args);
  ASSERT_NE(v.Port(), 0) << v.Log();
  ASSERT_TRUE(v.WaitForState("streaming", 30s)) << v.Status() << v.Log();

  const std::string first = v.Status();
  EXPECT_EQ(jsonField(first, "connected"), "true") << first;
  EXPECT_NE(jsonField(first, "connected_at"), "") << first;
  EXPECT_EQ(jsonField(first, "last_error"), "null") << first;
  EXPECT_EQ(jsonField(first, "rtsp_url"), quoted(cam.URL())) << first;

  const HTTPReply index = httpGet(v.Port(), "/hls/index.m3u8", 20s);
  ASSERT_EQ(index.status, 200) << v.Log();
  EXPECT_NE(index.body.find("#EXT-X-STREAM-INF:"), std::string::npos) << index.body;
  EXPECT_NE(index.body.find("CODECS=\"avc1."), std::string::npos) << index.body;

  const auto ffmpeg = testcam::testing::run(
      {"ffmpeg", "-nostdin", "-v", "error", "-i",
       "http://127.0.0.1:" + std::to_string(v.Port()) + "/hls/index.m3u8", "-t", "3", "-f", "null", "-"},
      60s);
  EXPECT_EQ(ffmpeg.code, 0) << ffmpeg.output;
  EXPECT_EQ(ffmpeg.output, "") << "ffmpeg complained while decoding";

  const std::string later = v.Status();
  EXPECT_GT(number(later, "uptime_seconds"), number(first, "uptime_seconds")) << first << later;
  EXPECT_EQ(jsonField(later, "connected_at"), jsonField(first, "connected_at"));
  EXPECT_GT(number(later, "segments_served"), 0) << later;

  // A second Ctrl+C while shutting down must neither abort nor log again.
  v.Signal(c.signal);
  if (c.signal == SIGINT) {
    std::this_thread::sleep_for(30ms);
    v.Signal(SIGINT);
  }
  EXPECT_EQ(v.Wait(10s), 0) << v.Log();
  const std::string line = c.signal == SIGINT ? "Received signal interrupt, shutting down..."
                                              : "Received signal terminated, shutting down...";
  EXPECT_EQ(v.Count(line), 1u) << v.Log();
  EXPECT_EQ(v.Count("Received signal"), 1u) << v.Log();
}

INSTANTIATE_TEST_SUITE_P(Cameras, StreamsCamera,
                         ::testing::Values(CameraCase{"TestCamera", false, SIGINT},
                                           CameraCase{"GStreamer", true, SIGTERM},
                                           // ffmpeg reads the low-latency playlist as whole segments.
                                           CameraCase{"TestCameraLowLatency", false, SIGINT, true},
                                           CameraCase{"GStreamerLowLatency", true, SIGTERM, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// The threads of a program streaming one camera are those the README
// lists, no more: the control loop and the HTTP server's loops.
TEST(Threads, StreamingRunsTheThreadsTheReadmeNames) {
  const std::string readme = readFile(std::string(VISTREL_SOURCE_DIR) + "/README.md");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(readme, m, std::regex("streams one camera in ([0-9]+) threads")))
      << "the README no longer says how many threads run";
  const std::size_t promised = std::stoul(m[1]);

  for (const char* transport : {"tcp", "udp"}) {
    Server cam(testcamArgs({}));
    Vistrel v({"--rtsp", cam.URL(), "--listen", "127.0.0.1:0", "--transport", transport});
    ASSERT_NE(v.Port(), 0) << v.Log();
    ASSERT_TRUE(v.WaitForState("streaming", 30s)) << v.Status() << v.Log();
    // Viewers are served too while it is counted.
    EXPECT_EQ(httpGet(v.Port(), "/hls/index.m3u8", 20s).status, 200);
    std::size_t threads = 0;
    for ([[maybe_unused]] const auto& t :
         std::filesystem::directory_iterator("/proc/" + std::to_string(v.Pid()) + "/task")) {
      ++threads;
    }
    EXPECT_EQ(threads, promised) << transport;
    v.Signal(SIGINT);
    EXPECT_EQ(v.Wait(10s), 0) << v.Log();
  }
}

// The camera goes away and comes back on the same address: the bridge backs
// off 1 s, 2 s, 4 s, shows why in its status, and streams again under new
// segment names once the camera answers.
TEST(Reconnect, CameraGoesAwayAndComesBack) {
  const std::string camAddress = "127.0.0.1:" + std::to_string(restartablePort());
  auto cam = std::make_unique<Server>(testcamArgs({"--listen", camAddress}));
  Vistrel v({"--rtsp", cam->URL(), "--listen", "127.0.0.1:0", "--reconnect-max", "8s"});
  ASSERT_TRUE(v.WaitForState("streaming", 20s)) << v.Log();
  const auto before = segmentNames(mediaPlaylist(v.Port()));
  ASSERT_FALSE(before.empty()) << v.Log();

  cam->Stop();
  cam.reset();
  ASSERT_TRUE(v.WaitForLog("reconnecting in 1s... (attempt 1)", 15s)) << v.Log();
  const std::string waiting = v.Status();
  EXPECT_EQ(jsonField(waiting, "state"), quoted("reconnecting")) << waiting;
  EXPECT_EQ(jsonField(waiting, "connected"), "false") << waiting;
  EXPECT_NE(jsonField(waiting, "last_error"), "null") << waiting;
  EXPECT_EQ(jsonField(waiting, "connected_at"), "") << waiting;
  EXPECT_EQ(number(waiting, "uptime_seconds"), 0) << waiting;
  EXPECT_GE(number(waiting, "reconnect_count"), 1) << waiting;
  // Between attempts the playlist goes on answering with what it has.
  EXPECT_EQ(httpGet(v.Port(), "/hls/index.m3u8").status, 200);

  ASSERT_TRUE(v.WaitForLog("reconnecting in 2s... (attempt 2)", 5s)) << v.Log();
  ASSERT_TRUE(v.WaitForLog("reconnecting in 4s... (attempt 3)", 5s)) << v.Log();
  EXPECT_EQ(number(v.Status(), "reconnect_count"), 3);

  Server back(testcamArgs({"--listen", camAddress}));
  ASSERT_TRUE(v.WaitForLog("Streaming started", 10s, 2)) << v.Log();
  ASSERT_TRUE(v.WaitForState("streaming", 5s)) << v.Log();
  const std::string streaming = v.Status();
  EXPECT_EQ(jsonField(streaming, "last_error"), "null") << streaming;
  EXPECT_EQ(number(streaming, "reconnect_count"), 3) << streaming;

  // The return is a discontinuity of the same timeline: a new name prefix,
  // segment numbers going on from where they were.
  std::vector<std::string> after;
  for (auto end = Clock::now() + 15s; Clock::now() < end; std::this_thread::sleep_for(200ms)) {
    after = segmentNames(mediaPlaylist(v.Port()));
    if (!after.empty() && prefixOf(after.back()) != prefixOf(before.back())) break;
  }
  ASSERT_FALSE(after.empty()) << v.Log();
  EXPECT_NE(prefixOf(after.back()), prefixOf(before.back()));
  EXPECT_GT(segmentNumber(after.back()), segmentNumber(before.back()));
  EXPECT_NE(mediaPlaylist(v.Port()).find("#EXT-X-DISCONTINUITY"), std::string::npos);
  EXPECT_EQ(v.Count("Connection lost"), 3u) << v.Log();

  // Streaming reset the back-off but not the attempt count.
  back.Stop();
  EXPECT_TRUE(v.WaitForLog("reconnecting in 1s... (attempt 4)", 15s)) << v.Log();
}

// A user name flag replaces the URL's and keeps the URL's password; the
// status record never shows either.
TEST(Credentials, UserFlagMergesWithTheURLPassword) {
  Server cam(testcamArgs({"--auth", "basic", "--user", "admin", "--pass", "secret"}));
  Vistrel v({"--rtsp", cam.URLWith("nobody:secret"), "--user", "admin", "--listen", "127.0.0.1:0"});
  ASSERT_TRUE(v.WaitForState("streaming", 20s)) << v.Log();
  const std::string status = v.Status();
  EXPECT_EQ(jsonField(status, "rtsp_url"), quoted(cam.URL())) << status;
  EXPECT_EQ(status.find("secret"), std::string::npos) << status;
}

// Failures that end the program, each with the exit code of its kind and
// after exactly one attempt.
TEST(ExitCodes, FailuresThatAreNotRetried) {
  struct Case {
    const char* name;
    std::vector<std::string> camera;  // empty: nothing listens
    std::string userinfo;
    std::vector<std::string> flags;
    int code;
    std::vector<std::string> lines;
  } cases[] = {
      {"wrong password", {"--auth", "digest", "--user", "admin", "--pass", "secret"}, "admin:wrong", {}, 2,
       {"Authentication failed - not retrying", "Bridge error: RTSP authentication failed (401 Unauthorized): "}},
      {"H.265 only", {"--codec", "h265-only"}, "", {}, 5,
       {"Codec not supported - not retrying",
        "Bridge error: camera sends H.265/HEVC which is not supported; only H.264/AVC is supported"}},
      {"refused", {}, "", {"--reconnect=false"}, 3, {"Bridge error: "}},
      {"camera stops sending", {"--stop-after", "1"}, "", {"--reconnect=false", "--timeout", "2s"}, 4,
       {"Streaming started", "Bridge error: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Server> cam;
    std::string url = "rtsp://127.0.0.1:" + std::to_string(closedPort()) + "/stream";
    if (!c.camera.empty()) {
      cam = std::make_unique<Server>(testcamArgs(c.camera));
      url = c.userinfo.empty() ? cam->URL() : cam->URLWith(c.userinfo);
    }
    std::vector<std::string> args{"--rtsp", url, "--listen", "127.0.0.1:0"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Vistrel v(args);
    EXPECT_EQ(v.Wait(30s), c.code) << v.Log();
    for (const auto& line : c.lines) EXPECT_EQ(v.Count(line), 1u) << line << "\n" << v.Log();
    EXPECT_EQ(v.Count("Connection lost"), 0u) << v.Log();
    EXPECT_EQ(v.Count("Received signal"), 0u) << v.Log();
    if (c.code == 4) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(v.SinceStart()).count();
      std::printf("camera stopped sending 1 s after play; exit 4 after %ld ms with --timeout 2s\n", static_cast<long>(ms));
      EXPECT_GE(ms, 2900);
      EXPECT_LT(ms, 15000);
    }
  }
}

// Another program holds the listen address: the bridge gives up after its
// start-up check and never contacts the camera.
TEST(ExitCodes, ListenAddressInUse) {
  Listener busy;
  Listener camera;
  const auto start = Clock::now();
  Vistrel v({"--rtsp", "rtsp://127.0.0.1:" + std::to_string(camera.Port()) + "/stream", "--listen",
             "127.0.0.1:" + std::to_string(busy.Port())});
  EXPECT_EQ(v.Wait(10s), 1) << v.Log();
  std::printf("listen address in use: exit 1 after %ld ms\n", millisSince(start));
  EXPECT_EQ(v.Count("Bridge error: "), 1u) << v.Log();
  EXPECT_EQ(v.Count("Bridge started"), 0u) << v.Log();
  EXPECT_FALSE(camera.Contacted());
}

// A signal during a back-off wait ends the program at once with code 0.
TEST(Signals, TerminateWhileWaitingToReconnect) {
  Vistrel v({"--rtsp", "rtsp://127.0.0.1:" + std::to_string(closedPort()) + "/stream", "--listen",
             "127.0.0.1:0", "--reconnect-max", "1m"});
  ASSERT_TRUE(v.WaitForLog("reconnecting in 2s... (attempt 2)", 10s)) << v.Log();
  const auto sent = Clock::now();
  v.Signal(SIGTERM);
  EXPECT_EQ(v.Wait(5s), 0) << v.Log();
  EXPECT_LT(millisSince(sent), 1900) << "the wait was not cut short";
  EXPECT_EQ(v.Count("Received signal terminated, shutting down..."), 1u) << v.Log();
  EXPECT_EQ(v.Count("Bridge error"), 0u) << v.Log();
}

// RTP timestamps that wrap past 2^32 ten seconds into the stream: segments
// keep coming from one muxer instance with steady durations.
TEST(TimestampWrap, SegmentsContinueAcrossTheWrap) {
  constexpr std::uint64_t kTenSecondsBeforeWrap = (1ULL << 32) - 10 * 90000;
  Server cam(testcamArgs({"--ts-start", std::to_string(kTenSecondsBeforeWrap)}));
  Vistrel v({"--rtsp", cam.URL(), "--listen", "127.0.0.1:0", "--log-level", "debug"});
  ASSERT_TRUE(v.WaitForState("streaming", 20s)) << v.Log();
  const auto streamingSince = Clock::now();

  std::set<std::string> prefixes;
  long highest = -1;
  double longest = 0;
  while (Clock::now() - streamingSince < 30s) {
    const std::string playlist = mediaPlaylist(v.Port());
    for (const auto& name : segmentNames(playlist)) {
      prefixes.insert(prefixOf(name));
      highest = std::max(highest, segmentNumber(name));
    }
    const std::regex extinf("#EXTINF:([0-9.]+),");
    for (auto it = std::sregex_iterator(playlist.begin(), playlist.end(), extinf); it != std::sregex_iterator(); ++it) {
      longest = std::max(longest, std::stod((*it)[1]));
    }
    std::this_thread::sleep_for(2s);
  }
  std::printf("30 s from 10 s before the wrap: last segment %ld, longest %.3f s\n", highest, longest);
  EXPECT_EQ(prefixes.size(), 1u) << "the stream restarted";
  // 2 s segments: the wrap comes with segment 5; at least six more must
  // follow it.
  EXPECT_GE(highest, 11) << v.Log();
  EXPECT_LE(longest, 2.5);
  EXPECT_EQ(jsonField(v.Status(), "state"), quoted("streaming"));
  EXPECT_EQ(number(v.Status(), "reconnect_count"), 0);
  EXPECT_EQ(v.Count("HLS write error"), 0u);
}

}  // namespace
}  // namespace vistrel::e2e

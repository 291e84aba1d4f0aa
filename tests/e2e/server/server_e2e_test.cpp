// The built program under a low open-file limit facing thousands of idle
// connections: the status record, the stream and the camera connection
// must not notice.

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fstream>

namespace vistrel::e2e {
// Each case starts the program through a wrapper that sets its limit.
inline std::string currentWrapper;
inline std::string wrappedBinary() { return currentWrapper; }
}  // namespace vistrel::e2e
#define VISTREL_BIN ::vistrel::e2e::wrappedBinary()
#include "tests/e2e/bridge/e2e_support.h"

namespace vistrel::e2e {
namespace {

using testcam::testing::Server;

struct LimitCase {
  const char* name;
  const char* wrapper;
  long softAfterStart;  // the program raises its soft limit to the hard one
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class ManyIdleConnections : public ::testing::TestWithParam<LimitCase> {};

long softLimitOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) == 0) return std::stol(line.substr(26));
  }
  return -1;
}

// Opens `n` connections that never send a byte; the server may close them.
std::vector<int> openIdle(std::uint16_t port, int n) {
  std::vector<int> fds;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < n; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

TEST_P(ManyIdleConnections, StatusAndStreamKeepAnswering) {
  const LimitCase& c = GetParam();
  constexpr int kIdle = 3000;
  // The test holds every connection itself, so it needs the descriptors.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < kIdle + 200) {
    GTEST_SKIP() << "this test process may open only " << rl.rlim_max << " files";
  }
  rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? kIdle + 1000 : rl.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);

  currentWrapper = std::string(LIMITED_BIN_DIR) + "/" + c.wrapper;
  Server cam(testcamArgs({}));
  Vistrel v({"--rtsp", cam.URL(), "--listen", "127.0.0.1:0"});
  ASSERT_TRUE(v.WaitForState("streaming", 30s)) << v.Log();
  ASSERT_EQ(httpGet(v.Port(), "/hls/index.m3u8", 20s).status, 200) << v.Log();
  const pid_t pid = std::stoi(readFile(currentWrapper + ".pid"));
  EXPECT_EQ(softLimitOf(pid), c.softAfterStart);

  const std::vector<int> idle = openIdle(v.Port(), kIdle);
  ASSERT_EQ(idle.size(), static_cast<std::size_t>(kIdle)) << "could not open the idle connections";

  int statusOK = 0, playlistOK = 0;
  std::string failed;
  const int rounds = 10;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    const HTTPReply status = httpGet(v.Port(), "/api/status", 5s);
    if (status.status == 200 && jsonField(status.body, "state") == "\"streaming\"") {
      ++statusOK;
    } else {
      failed += "status " + std::to_string(status.status) + " after " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()) + " ms\n";
    }
    t0 = Clock::now();
    const HTTPReply playlist = httpGet(v.Port(), "/hls/video1_stream.m3u8", 5s);
    if (playlist.status == 200 && !segmentNames(playlist.body).empty()) {
      ++playlistOK;
    } else {
      failed += "playlist " + std::to_string(playlist.status) + " after " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()) + " ms: " +
                playlist.body + "\n";
    }
  }
  EXPECT_EQ(statusOK, rounds) << failed << v.Log();
  EXPECT_EQ(playlistOK, rounds) << failed << v.Log();

  // The camera connection never dropped, and a segment still arrives whole.
  const std::string status = v.Status();
  EXPECT_EQ(jsonField(status, "reconnect_count"), "0") << status;
  const auto names = segmentNames(httpGet(v.Port(), "/hls/video1_stream.m3u8", 5s).body);
  ASSERT_FALSE(names.empty());
  const HTTPReply segment = httpGet(v.Port(), "/hls/" + names.back(), 5s);
  EXPECT_EQ(segment.status, 200);
  EXPECT_GT(segment.body.size(), 1000u);

  for (int fd : idle) close(fd);
  v.Signal(SIGTERM);
  EXPECT_EQ(v.Wait(10s), 0) << v.Log();
}

INSTANTIATE_TEST_SUITE_P(Limits, ManyIdleConnections,
                         ::testing::Values(LimitCase{"Hard1024", "vistrel-nofile-1024-1024", 1024},
                                           LimitCase{"Soft1024Hard4096", "vistrel-nofile-1024-4096", 4096}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace vistrel::e2e

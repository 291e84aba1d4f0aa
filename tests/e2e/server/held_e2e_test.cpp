// The built program under a low open-file limit, its camera stalled so that
// the hinted part cannot come yet and every request for it is held: viewers
// that hang up must give their connections back at once, and a cap full of
// viewers still waiting must not shut out the status record or the metrics.

#include <poll.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "lib/http/file_limit.h"

namespace vistrel::e2e {
inline std::string limitedBinary() { return std::string(LIMITED_BIN_DIR) + "/vistrel-nofile-128-128"; }
}  // namespace vistrel::e2e
#define VISTREL_BIN ::vistrel::e2e::limitedBinary()
#include "tests/e2e/bridge/e2e_support.h"

namespace vistrel::e2e {
namespace {

using testcam::testing::Server;

constexpr std::uint64_t kFileLimit = 128;  // the wrapper's

long msSince(Clock::time_point t0) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// A connection that has sent one request for `target` and is left open.
int sendRequest(std::uint16_t port, const std::string& target) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  return fd;
}

// The status line of the answer on `fd`, or "" when none came in `limit`.
std::string statusLine(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return "";
  char buf[256];
  const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n <= 0) return "";
  const std::string text(buf, static_cast<std::size_t>(n));
  return text.substr(0, text.find("\r\n"));
}

long metric(const std::string& metrics, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(metrics, m, std::regex("\n" + name + " ([0-9]+)\n"))) return -1;
  return std::stol(m[1]);
}

// The camera stops sending once the playlist is ready (two segments) but
// keeps its session, and the program waits a long while before it counts
// the camera as lost: the period goes on, so its hinted part may still
// come and a request for it is held (three target durations, 9 s with 3 s
// segments).
class HeldRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    cam_ = std::make_unique<Server>(testcamArgs({"--stop-after", "10"}));
    v_ = std::make_unique<Vistrel>(std::vector<std::string>{"--rtsp", cam_->URL(), "--listen", "127.0.0.1:0",
                                                            "--low-latency", "--segment-duration", "3s",
                                                            "--timeout", "120s"});
    ASSERT_TRUE(v_->WaitForState("streaming", 30s)) << v_->Log();
    port_ = v_->Port();
    // Stalled once the hint stays the same for longer than several parts.
    static const std::regex hintRe("#EXT-X-PRELOAD-HINT:[^\n]*URI=\"([^\"]+)\"");
    std::string last;
    auto sameSince = Clock::now();
    const auto end = Clock::now() + 40s;
    while (Clock::now() < end) {
      const std::string playlist = httpGet(port_, "/hls/video1_stream.m3u8", 10s).body;
      std::smatch m;
      const std::string now = std::regex_search(playlist, m, hintRe) ? std::string(m[1]) : "";
      if (now.empty() || now != last) {
        last = now;
        sameSince = Clock::now();
      } else if (Clock::now() - sameSince > 1500ms) {
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(last.empty()) << v_->Log();
    ASSERT_GT(Clock::now() - sameSince, 1500ms) << "the camera never stalled\n" << v_->Log();
    hint_ = "/hls/" + last;
  }

  void TearDown() override {
    for (int fd : fds_) close(fd);
    if (v_) {
      v_->Signal(SIGTERM);
      EXPECT_EQ(v_->Wait(15s), 0) << v_->Log();
    }
  }

  std::string metrics() { return httpGet(port_, "/metrics", 5s).body; }

  // Waits until the open connections, as the metrics count them (their own
  // request included), reach `atMost`; the time it took, or -1.
  long connectionsFallTo(long atMost, std::chrono::milliseconds limit) {
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < limit) {
      const long n = metric(metrics(), "vistrel_http_connections");
      if (n >= 0 && n <= atMost) return msSince(t0);
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

  std::unique_ptr<Server> cam_;
  std::unique_ptr<Vistrel> v_;
  std::uint16_t port_ = 0;
  std::string hint_;
  std::vector<int> fds_;
};

TEST_F(HeldRequests, ViewersThatHangUpGiveTheirConnectionsBack) {
  constexpr int kViewers = 40;
  // Held first: the program sees every request and holds it.
  const std::string before = metrics();
  const long baseline = metric(before, "vistrel_http_connections");
  ASSERT_GE(baseline, 1) << before;
  for (int i = 0; i < kViewers; ++i) fds_.push_back(sendRequest(port_, hint_));
  const auto t0 = Clock::now();
  long held = 0;
  while (held < baseline + kViewers && Clock::now() - t0 < 3s) {
    held = metric(metrics(), "vistrel_http_connections");
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(held, baseline + kViewers) << "the requests were not held";
  for (int fd : fds_) close(fd);
  fds_.clear();
  const long freed = connectionsFallTo(baseline, 2s);
  EXPECT_GE(freed, 0) << "closed while held: still " << metric(metrics(), "vistrel_http_connections")
                      << " connections";

  // Closed right after sending, as a player that gives up does.
  const long served = metric(metrics(), "vistrel_hls_segments_served_total");
  for (int i = 0; i < kViewers; ++i) close(sendRequest(port_, hint_));
  std::this_thread::sleep_for(500ms);
  const long freedAtOnce = connectionsFallTo(baseline, 2s);
  EXPECT_GE(freedAtOnce, 0) << "closed at once: still " << metric(metrics(), "vistrel_http_connections")
                            << " connections";
  // Each of them reached the handler and ended there.
  EXPECT_GE(metric(metrics(), "vistrel_hls_segments_served_total"), served + kViewers);
  std::printf("closed while held: freed within %ld ms; closed at once: within %ld ms after 500 ms\n", freed,
              freedAtOnce);
}

TEST_F(HeldRequests, FullCapOfWaitingViewersLeavesStatusAndMetricsAnswering) {
  const long cap = static_cast<long>(http::ConnectionCap(kFileLimit));
  const int oldest = sendRequest(port_, hint_);
  ASSERT_GE(oldest, 0);
  fds_.push_back(oldest);
  std::this_thread::sleep_for(300ms);
  // The cap less two: one for the metrics request that shows them held,
  // one for the metrics request before it, which on a busy machine the
  // program may not have seen closed yet. At the cap that one would make
  // room by sending held viewers away before the rounds below fill it.
  for (long i = 1; i < cap - 2; ++i) fds_.push_back(sendRequest(port_, hint_));
  const auto t0 = Clock::now();
  long held = 0;
  while (held < cap - 1 && Clock::now() - t0 < 3s) {
    held = metric(metrics(), "vistrel_http_connections");
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(held, cap - 1) << "the requests were not held";

  std::string failed;
  for (int round = 0; round < 5; ++round) {
    // Full again before each pair of requests.
    for (int i = 0; i < 3; ++i) fds_.push_back(sendRequest(port_, hint_));
    auto t = Clock::now();
    const HTTPReply status = httpGet(port_, "/api/status", 3s);
    if (status.status != 200 || jsonField(status.body, "state").empty()) {
      failed += "status answered " + std::to_string(status.status) + " after " + std::to_string(msSince(t)) + " ms\n";
    }
    t = Clock::now();
    const HTTPReply m = httpGet(port_, "/metrics", 3s);
    if (m.status != 200 || metric(m.body, "vistrel_http_connections") < 0) {
      failed += "metrics answered " + std::to_string(m.status) + " after " + std::to_string(msSince(t)) + " ms\n";
    }
    if (round == 0) {
      // The room was made from the viewer held longest, with an answer it
      // can retry on rather than a bare close, well before its hold ends.
      EXPECT_EQ(statusLine(oldest, 1s), "HTTP/1.1 503 Service Unavailable");
    }
  }
  EXPECT_EQ(failed, "") << v_->Log();
}

}  // namespace
}  // namespace vistrel::e2e

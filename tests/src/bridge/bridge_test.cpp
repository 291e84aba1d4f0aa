#include "src/bridge/bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "src/rtsp/errors.h"
#include "tests/support/ports.h"

namespace vistrel::bridge {
namespace {

using namespace std::chrono_literals;

TEST(PlayerAddress, NamesWhatABrowserCanOpen) {
  struct Case {
    std::string_view listen;
    std::uint16_t bound;
    std::string_view want;
  } cases[] = {
      {":8000", 8000, "localhost:8000"},
      {"127.0.0.1:8000", 8000, "127.0.0.1:8000"},
      {"[::1]:8000", 8000, "[::1]:8000"},
      {"[::]:8000", 8000, "localhost:8000"},
      {"0.0.0.0:8000", 8000, "localhost:8000"},
      {"127.0.0.1:0", 41234, "127.0.0.1:41234"},
      {":0", 41234, "localhost:41234"},
      {"[::1]:0", 41234, "[::1]:41234"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlayerAddress(c.listen, c.bound), c.want) << c.listen << " bound " << c.bound;
  }
}

using testsupport::closedPort;

Config refusedCamera(bool reconnect) {
  Config c;
  c.RTSPURL = "rtsp://admin:secret@127.0.0.1:" + std::to_string(closedPort()) + "/stream";
  c.Transport = rtsp::TransportUDP;
  c.Timeout = 2s;
  c.Listen = "127.0.0.1:0";
  c.Reconnect = reconnect;
  c.ReconnectMax = 30s;
  c.SegmentDuration = 2s;
  c.PlaylistSize = 3;
  return c;
}

TEST(Bridge, StatusBeforeRunShowsStartingWithoutCredentials) {
  auto b = NewBridge(refusedCamera(true));
  ASSERT_TRUE(b) << b.error().Message();
  const server::Status s = (*b)->GetStatus();
  EXPECT_EQ(s.State, "starting");
  EXPECT_FALSE(s.Connected);
  EXPECT_FALSE(s.ConnectedAt);
  EXPECT_EQ(s.UptimeSeconds, 0);
  EXPECT_FALSE(s.LastError);
  EXPECT_EQ(s.ReconnectCount, 0);
  EXPECT_EQ(s.Transport, "udp");
  EXPECT_EQ(s.RTSPURL.find("secret"), std::string::npos) << s.RTSPURL;
  EXPECT_EQ(s.RTSPURL.find("admin"), std::string::npos) << s.RTSPURL;
  EXPECT_EQ((*b)->GetExitCode(), 0);
}

// What no retry can mend ends at creation, before the camera is contacted;
// the rest is left to the attempts.
TEST(Bridge, CameraURLsNoRetryCanMendMakeNoBridge) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"rtsp://127.0.0.1:port/stream", false},
      {"http://127.0.0.1/stream", false},
      {"127.0.0.1:554/stream", false},
      {"rtsp:///stream", false},
      {"rtsp://127.0.0.1:0/stream", false},
      {"rtsp://127.0.0.1:65536/stream", false},
      {"rtsp://[::1]:99999/stream", false},
      {"rtsp://127.0.0.1:65535/stream", true},
      {"rtsp://127.0.0.1:/stream", true},
      {"RTSPS://camera.example/stream?channel=1#x", true},
      {"rtsp://[::1]/stream", true},
  };
  for (const auto& c : cases) {
    Config cfg = refusedCamera(true);
    cfg.RTSPURL = c.url;
    auto b = NewBridge(cfg);
    EXPECT_EQ(b.has_value(), c.ok) << c.url << (b ? "" : ": " + b.error().Message());
  }
}

// A listen address that cannot be bound ends Run at once with that error,
// before any attempt.
TEST(Bridge, TakenListenAddressEndsRunBeforeAnyAttempt) {
  auto first = NewBridge(refusedCamera(true));
  ASSERT_TRUE(first);
  const base::Context ctx = base::Context::Background().WithCancel();
  auto run = std::async(std::launch::async, [&] { return (*first)->Run(ctx); });
  std::uint16_t port = 0;
  for (auto end = std::chrono::steady_clock::now() + 10s; port == 0 && std::chrono::steady_clock::now() < end;) {
    if ((*first)->GetStatus().State != "starting") port = (*first)->BoundPort();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_NE(port, 0);

  Config c = refusedCamera(false);
  c.Listen = "127.0.0.1:" + std::to_string(port);
  auto second = NewBridge(c);
  ASSERT_TRUE(second);
  auto result = (*second)->Run(base::Context::Background().WithCancel());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Find<rtsp::RTSPError>(), nullptr) << result.error().Message();
  EXPECT_EQ((*second)->GetStatus().State, "starting");
  ctx.Cancel();
  run.wait();
}

// While waiting to reconnect the status carries the failure; cancelling the
// run cuts the wait short and is not an error.
TEST(Bridge, StatusWhileWaitingAndCancelDuringWait) {
  auto b = NewBridge(refusedCamera(true));
  ASSERT_TRUE(b);
  Bridge& bridge = **b;
  const base::Context ctx = base::Context::Background().WithCancel();
  auto run = std::async(std::launch::async, [&] { return bridge.Run(ctx); });

  server::Status s;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    s = bridge.GetStatus();
    if (s.State == "reconnecting") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(s.State, "reconnecting");
  EXPECT_FALSE(s.Connected);
  EXPECT_FALSE(s.ConnectedAt);
  EXPECT_EQ(s.UptimeSeconds, 0);
  ASSERT_TRUE(s.LastError);
  EXPECT_FALSE(s.LastError->empty());
  EXPECT_EQ(s.ReconnectCount, 1);
  EXPECT_EQ(bridge.GetExitCode(), 1);
  EXPECT_NE(bridge.BoundPort(), 0);

  ctx.Cancel();
  ASSERT_EQ(run.wait_for(2s), std::future_status::ready) << "the back-off wait ignored the cancel";
  EXPECT_TRUE(run.get());
}

TEST(Bridge, WithoutReconnectTheFirstFailureEndsRun) {
  auto b = NewBridge(refusedCamera(false));
  ASSERT_TRUE(b);
  auto result = (*b)->Run(base::Context::Background().WithCancel());
  ASSERT_FALSE(result);
  const auto* kind = result.error().Find<rtsp::RTSPError>();
  ASSERT_NE(kind, nullptr) << result.error().Message();
  EXPECT_EQ(kind->Code, rtsp::ErrorCodeConnectionRefused) << result.error().Message();
  const server::Status s = (*b)->GetStatus();
  EXPECT_EQ(s.State, "error");
  EXPECT_EQ(s.ReconnectCount, 0);
  ASSERT_TRUE(s.LastError);
  EXPECT_EQ(*s.LastError, result.error().Message());
}

}  // namespace
}  // namespace vistrel::bridge

#include "src/bridge/bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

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
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

Config refusedCamera(bool reconnect, std::string listen = "127.0.0.1:0") {
  cli::BridgeFlags f = cli::DefaultBridgeFlags();
  f.RTSPURL = "rtsp://admin:secret@127.0.0.1:" + std::to_string(closedPort()) + "/stream";
  f.Transport = "udp";
  f.Timeout = 2s;
  f.Listen = std::move(listen);
  f.Reconnect = reconnect;
  f.ReconnectMax = 30s;
  f.SegmentDuration = 2s;
  f.PlaylistSize = 3;
  auto s = cli::NewSettings(f);
  EXPECT_TRUE(s) << s.error().Message();
  return s ? s->Value : Config{};
}

// A bridge's run on a control loop of its own, on another thread, until it
// ends or Stop cancels it (then its result is success, as for a signal).
class Running {
 public:
  explicit Running(Bridge& b) {
    asio::co_spawn(
        ioc_,
        [this, &b]() -> asio::awaitable<void> {
          auto r = co_await (b.Run() || stop_.async_wait(asio::as_tuple(asio::use_awaitable)));
          done_.set_value(r.index() == 0 ? std::get<0>(std::move(r)) : base::Status{});
        },
        asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Running() {
    Stop();
    thread_.join();
  }
  void Stop() {
    asio::post(ioc_, [this] { stop_.cancel(); });
  }
  std::future<base::Status>& Result() { return result_; }

 private:
  asio::io_context ioc_;
  asio::steady_timer stop_{ioc_, asio::steady_timer::time_point::max()};
  std::promise<base::Status> done_;
  std::future<base::Status> result_ = done_.get_future();
  std::thread thread_;
};

// The whole run on this thread.
base::Status runToEnd(Bridge& b) {
  asio::io_context ioc;
  base::Status result;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { result = co_await b.Run(); }, asio::detached);
  ioc.run();
  return result;
}

// One placement per period: the first frame's, with sender reports that
// come later noted once when they would move the sound by more than 40 ms.
TEST(SoundPlacement, OnePlacementPerPeriod) {
  using P = rtsp::AudioPlacement;
  struct Step {
    bool newPeriod;
    P placement;
    base::Duration pts, arrival;
    base::Duration want;
    std::optional<base::Duration> correction;
  };
  const Step steps[] = {
      {false, P::Arrival, 1000ms, 1000ms, 1000ms, std::nullopt},
      // Sender reports come mid-period: the arrival placement holds.
      {false, P::SenderReports, 1055ms, 1020ms, 1020ms, std::nullopt},  // within 40 ms when they come
      {false, P::SenderReports, 1090ms, 1040ms, 1040ms, std::nullopt},  // judged when they come only
      {true, P::SenderReports, 1110ms, 1060ms, 1110ms, std::nullopt},   // the next period takes them
      {false, P::Arrival, 1200ms, 1080ms, 1200ms, std::nullopt},       // and keeps its PTS
      {true, P::Arrival, 1300ms, 1100ms, 1100ms, std::nullopt},
      {false, P::SenderReports, 1180ms, 1120ms, 1120ms, 60ms},
      {false, P::SenderReports, 1200ms, 1140ms, 1140ms, std::nullopt},
      {true, P::Arrival, 1300ms, 1160ms, 1160ms, std::nullopt},
      {false, P::SenderReports, 1130ms, 1180ms, 1180ms, -50ms},
  };
  SoundPlacement sp;
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    if (s.newPeriod) sp.NewPeriod();
    rtsp::AudioFrame f;
    f.Placement = s.placement;
    f.PTS = s.pts;
    f.ArrivalPTS = s.arrival;
    const auto placed = sp.Place(f);
    EXPECT_EQ(placed.PTS, s.want);
    EXPECT_EQ(placed.Correction, s.correction);
  }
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

// A listen address that cannot be bound ends Run at once with that error,
// before any attempt.
TEST(Bridge, TakenListenAddressEndsRunBeforeAnyAttempt) {
  auto first = NewBridge(refusedCamera(true));
  ASSERT_TRUE(first);
  Running run(**first);
  std::uint16_t port = 0;
  for (auto end = std::chrono::steady_clock::now() + 10s; port == 0 && std::chrono::steady_clock::now() < end;) {
    if ((*first)->GetStatus().State != "starting") port = (*first)->BoundPort();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_NE(port, 0);

  auto second = NewBridge(refusedCamera(false, "127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(second);
  auto result = runToEnd(**second);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Find<rtsp::RTSPError>(), nullptr) << result.error().Message();
  EXPECT_EQ((*second)->GetStatus().State, "starting");
}

// While waiting to reconnect the status carries the failure; cancelling the
// run cuts the wait short and is not an error.
TEST(Bridge, StatusWhileWaitingAndCancelDuringWait) {
  auto b = NewBridge(refusedCamera(true));
  ASSERT_TRUE(b);
  Bridge& bridge = **b;
  Running run(bridge);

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

  run.Stop();
  ASSERT_EQ(run.Result().wait_for(2s), std::future_status::ready) << "the back-off wait ignored the cancel";
  EXPECT_TRUE(run.Result().get());
}

TEST(Bridge, WithoutReconnectTheFirstFailureEndsRun) {
  auto b = NewBridge(refusedCamera(false));
  ASSERT_TRUE(b);
  auto result = runToEnd(**b);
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

#include "src/bridge/reconnect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vistrel::bridge {
namespace {

using namespace std::chrono_literals;
using base::Duration;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// One Wait on a loop of its own, raced against a cut after `cutAfter`
// (none: never cut). The result, or nothing when the cut won.
std::optional<bool> waitOnce(Reconnector& r, std::optional<Duration> cutAfter = std::nullopt) {
  asio::io_context ioc;
  std::optional<bool> result;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        if (!cutAfter) {
          result = co_await r.Wait();
          co_return;
        }
        asio::steady_timer cut(ioc, *cutAfter);
        auto won = co_await (r.Wait() || cut.async_wait(asio::use_awaitable));
        if (won.index() == 0) result = std::get<0>(won);
      },
      asio::detached);
  ioc.run();
  return result;
}

TEST(Reconnector, DelaySequencesUntilReset) {
  const Duration kForever = Duration::max();
  struct Case {
    Duration initial, max;
    std::vector<Duration> waits;
  } cases[] = {
      {1s, 30s, {1s, 2s, 4s, 8s, 16s, 30s, 30s}},
      {1s, 5s, {1s, 2s, 4s, 5s, 5s}},
      // A cap below the initial delay applies only after the first wait.
      {1s, 500ms, {1s, 500ms, 500ms}},
      // A zero or negative cap (or initial delay) never makes a busy loop.
      {1s, 0s, {1s, 100ms, 100ms}},
      {1s, -1s, {1s, 100ms, 100ms, 100ms}},
      {0s, 30s, {100ms, 200ms, 400ms}},
      // Doubling saturates instead of overflowing.
      {kForever / 2 + 1ns, kForever, {kForever / 2 + 1ns, kForever, kForever}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "max " << c.max.count());
    std::vector<Duration> waited;
    Reconnector r(c.initial, c.max, [&](Duration d) -> asio::awaitable<bool> {
      waited.push_back(d);
      co_return true;
    });
    for (std::size_t i = 0; i < c.waits.size(); ++i) {
      EXPECT_EQ(r.CurrentDelay(), c.waits[i]);
      EXPECT_EQ(waitOnce(r), true);
      EXPECT_EQ(r.Attempts(), static_cast<std::int64_t>(i + 1));
    }
    EXPECT_EQ(waited, c.waits);
    r.Reset();
    EXPECT_EQ(r.CurrentDelay(), c.waits[0]);
    EXPECT_EQ(r.Attempts(), 0);
  }
}

TEST(Reconnector, RealWaitsElapseAndGrow) {
  auto r = NewReconnector(100ms, 250ms);
  for (Duration want : {100ms, 200ms, 250ms}) {
    ASSERT_EQ(r.CurrentDelay(), want);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(waitOnce(r), true);
    EXPECT_GE(std::chrono::steady_clock::now() - start, want);
  }
  EXPECT_EQ(r.CurrentDelay(), 250ms);
  EXPECT_EQ(r.Attempts(), 3);
}

TEST(Reconnector, CancelCutsWaitShortAndKeepsDelay) {
  auto r = NewReconnector(60s, 60s);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(waitOnce(r, 20ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(r.CurrentDelay(), 60s);
  EXPECT_EQ(r.Attempts(), 1);

  // A cut wins even over a delay that is as short as the cut.
  auto capped = NewReconnector(0s, 0s);
  ASSERT_EQ(waitOnce(capped), true);
  EXPECT_EQ(waitOnce(capped, 0ms), std::nullopt);
  EXPECT_EQ(capped.CurrentDelay(), kMinDelay);
  EXPECT_EQ(capped.Attempts(), 2);
}

TEST(Reconnector, CutShortWaitDoesNotGrowAGrownDelay) {
  bool cut = false;
  Reconnector r(1s, 30s, [&](Duration) -> asio::awaitable<bool> { co_return !cut; });
  ASSERT_EQ(waitOnce(r), true);
  ASSERT_EQ(waitOnce(r), true);
  cut = true;
  EXPECT_EQ(waitOnce(r), false);
  EXPECT_EQ(r.CurrentDelay(), 4s);
  EXPECT_EQ(r.Attempts(), 3);
}

}  // namespace
}  // namespace vistrel::bridge

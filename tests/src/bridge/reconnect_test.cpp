#include "src/bridge/reconnect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>
#include <vector>

namespace vistrel::bridge {
namespace {

using namespace std::chrono_literals;
using base::Duration;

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
    Reconnector r(c.initial, c.max, [&](const base::Context&, Duration d) {
      waited.push_back(d);
      return false;
    });
    const auto ctx = base::Context::Background();
    for (std::size_t i = 0; i < c.waits.size(); ++i) {
      EXPECT_EQ(r.CurrentDelay(), c.waits[i]);
      EXPECT_TRUE(r.Wait(ctx));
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
  const auto ctx = base::Context::Background();
  for (Duration want : {100ms, 200ms, 250ms}) {
    ASSERT_EQ(r.CurrentDelay(), want);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(r.Wait(ctx));
    EXPECT_GE(std::chrono::steady_clock::now() - start, want);
  }
  EXPECT_EQ(r.CurrentDelay(), 250ms);
  EXPECT_EQ(r.Attempts(), 3);
}

TEST(Reconnector, CancelCutsWaitShortAndKeepsDelay) {
  auto r = NewReconnector(60s, 60s);
  const auto ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(r.Wait(ctx));
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(r.CurrentDelay(), 60s);
  EXPECT_EQ(r.Attempts(), 1);

  // An ended context wins even over a delay that is already over.
  auto capped = NewReconnector(0s, 0s);
  ASSERT_TRUE(capped.Wait(base::Context::Background()));
  EXPECT_FALSE(capped.Wait(ctx));
  EXPECT_EQ(capped.CurrentDelay(), kMinDelay);
  EXPECT_EQ(capped.Attempts(), 2);
}

TEST(Reconnector, CutShortWaitDoesNotGrowAGrownDelay) {
  bool cut = false;
  Reconnector r(1s, 30s, [&](const base::Context&, Duration) { return cut; });
  const auto ctx = base::Context::Background();
  ASSERT_TRUE(r.Wait(ctx));
  ASSERT_TRUE(r.Wait(ctx));
  cut = true;
  EXPECT_FALSE(r.Wait(ctx));
  EXPECT_EQ(r.CurrentDelay(), 4s);
  EXPECT_EQ(r.Attempts(), 3);
}

}  // namespace
}  // namespace vistrel::bridge

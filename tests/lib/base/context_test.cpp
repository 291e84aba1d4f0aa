/*
 * Checks how a Context ends and who hears of it: blocked threads, OnDone callbacks, child contexts
 * and a coroutine in AwaitDone. Cancelling flows from parent to child only, and repeating it has
 * no further effect. A callback stays registered only while the object returned by OnDone is
 * alive.
 */
#include "lib/base/context.h"

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lib/base/asio_context.h"

namespace vistrel::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelWakesWaitersAndCallbacksOnce) {
  auto ctx = Context::Background();
  std::atomic<int> calls{0};
  auto sub = ctx.OnDone([&] { ++calls; });
  std::thread waiter([&] { ctx.Wait(); });
  // False means the time ran out with the context still live.
  EXPECT_FALSE(ctx.WaitFor(10ms));
  ctx.Cancel();
  ctx.Cancel();
  waiter.join();
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(calls.load(), 1);
  // Subscribing after the end runs at once.
  auto late = ctx.OnDone([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, ChildEndsWithParentButNotTheReverse) {
  auto parent = Context::Background();
  auto a = parent.WithCancel();
  auto b = parent.WithCancel();
  a.Cancel();
  EXPECT_TRUE(a.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(b.Done());
  parent.Cancel();
  EXPECT_TRUE(b.Done());
  // A child made from an ended parent is born ended.
  EXPECT_TRUE(parent.WithCancel().Done());
}

TEST(Context, DroppedSubscriptionIsNotCalled) {
  auto ctx = Context::Background();
  bool called = false;
  {
    // The inner scope destroys sub before Cancel, which withdraws the callback.
    auto sub = ctx.OnDone([&] { called = true; });
  }
  ctx.Cancel();
  EXPECT_FALSE(called);
}

TEST(Context, AwaitDoneCompletesOnCancelFromAnotherThread) {
  boost::asio::io_context io;
  auto ctx = Context::Background();
  bool finished = false;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    co_await AwaitDone(ctx);
    finished = true;
  }, boost::asio::detached);
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  // Returns once the coroutine has finished, so a wake-up lost between the threads would hang the
  // test here.
  io.run();
  canceller.join();
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace vistrel::base

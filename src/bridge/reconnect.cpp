/*
 * Wait hands the current delay to wait_, by default a timer on the awaiting coroutine's executor,
 * and the bool that comes back decides whether the delay grows. Both limits are raised to
 * kMinDelay on construction and doubling saturates, so the delay stays positive. Reset restores
 * the first delay and clears the count.
 */
#include "src/bridge/reconnect.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vistrel::bridge {
namespace {

// Doubling a long enough delay would overflow the signed count; saturate.
base::Duration doubled(base::Duration d) {
  using Rep = base::Duration::rep;
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  constexpr Rep kMin = std::numeric_limits<Rep>::min();
  const Rep n = d.count();
  // Tested before multiplying, because signed overflow is undefined; kMax / 2 itself still fits,
  // doubling to kMax - 1.
  if (n > kMax / 2) return base::Duration(kMax);
  if (n < kMin / 2) return base::Duration(kMin);
  return base::Duration(n * 2);
}

}  // namespace

Reconnector::Reconnector(base::Duration initialDelay, base::Duration maxDelay, WaitFunc wait)
    : initialDelay_(std::max(initialDelay, kMinDelay)),
      maxDelay_(std::max(maxDelay, kMinDelay)),
      currentDelay_(initialDelay_),
      wait_(std::move(wait)) {
  if (!wait_) wait_ = sleep;
}

boost::asio::awaitable<bool> Reconnector::sleep(base::Duration d) {
  namespace asio = boost::asio;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Saturated rather than overflowing the clock for a cap of "for ever".
  const auto now = asio::steady_timer::clock_type::now();
  const auto room = asio::steady_timer::time_point::max() - now;
  // Comparing with the room left means now + d is computed only when it fits the clock.
  timer.expires_at(d >= room ? asio::steady_timer::time_point::max() : now + d);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// With an initial delay of 1 s and a cap of 5 s, successive full waits last 1, 2, 4, 5 and 5 s.
boost::asio::awaitable<bool> Reconnector::Wait() {
  ++attempts_;
  const bool full = co_await wait_(currentDelay_);
  if (!full) co_return false;
  currentDelay_ = doubled(currentDelay_);
  if (maxDelay_ < currentDelay_) currentDelay_ = maxDelay_;
  co_return true;
}

void Reconnector::Reset() {
  currentDelay_ = initialDelay_;
  attempts_ = 0;
}

Reconnector NewReconnector(base::Duration initialDelay, base::Duration maxDelay) {
  return Reconnector(initialDelay, maxDelay);
}

}  // namespace vistrel::bridge

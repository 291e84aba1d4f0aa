#pragma once
// Back-off between connect attempts: starts at the initial delay, doubles
// after every completed wait up to a cap, and drops back on Reset once
// streaming has started again.

#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "lib/base/duration.h"

namespace vistrel::bridge {

// No wait is shorter: a zero or negative cap would retry a dead camera in a
// tight loop, thousands of times a second.
inline constexpr base::Duration kMinDelay = std::chrono::milliseconds(100);

class Reconnector {
 public:
  // Waits the delay on the caller's executor; false when it was cut short
  // (the awaiting coroutine was cancelled). Tests swap it to check long
  // delay sequences without sleeping through them.
  using WaitFunc = std::function<boost::asio::awaitable<bool>(base::Duration)>;

  Reconnector(base::Duration initialDelay, base::Duration maxDelay, WaitFunc wait = {});

  // Waits CurrentDelay() or until the awaiting coroutine is cancelled. True
  // when the full delay elapsed; then the next delay is doubled and capped.
  // A cut-short wait still counts as an attempt but leaves the delay as it
  // was.
  boost::asio::awaitable<bool> Wait();
  void Reset();
  // Waits begun since creation or the last Reset.
  std::int64_t Attempts() const { return attempts_; }
  // The delay the next Wait will use.
  base::Duration CurrentDelay() const { return currentDelay_; }

 private:
  static boost::asio::awaitable<bool> sleep(base::Duration d);

  base::Duration initialDelay_;
  base::Duration maxDelay_;
  base::Duration currentDelay_;
  std::int64_t attempts_ = 0;
  WaitFunc wait_;
};

// The cap applies only from the first completed wait on, so a cap below the
// initial delay still lets the first wait run its full initial delay.
Reconnector NewReconnector(base::Duration initialDelay, base::Duration maxDelay);

}  // namespace vistrel::bridge

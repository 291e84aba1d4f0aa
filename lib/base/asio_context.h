#pragma once
// Bridges base::Context to Asio: a coroutine can await the end of a context,
// or bind a context to a cancellation signal so that an operation started with
// that signal's slot is cancelled when the context ends.

#include <chrono>
#include <memory>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "lib/base/context.h"

namespace vistrel::base {

// Completes when `ctx` is done. Cancelling the awaiting coroutine ends the
// wait too (e.g. as the losing side of `op || AwaitDone(ctx)`).
inline boost::asio::awaitable<void> AwaitDone(Context ctx) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto timer = std::make_shared<boost::asio::steady_timer>(ex, boost::asio::steady_timer::time_point::max());
  // The timer is cancelled on its own executor: Asio objects are not safe to
  // touch from the cancelling thread directly.
  auto sub = ctx.OnDone([timer, ex] {
    boost::asio::post(ex, [timer] { timer->cancel(); });
  });
  co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Emits terminal cancellation on `signal` (on executor `ex`) when `ctx` ends.
// Keep the returned subscription alive while the operation runs.
template <class Executor>
Context::Subscription BindCancellation(const Context& ctx, Executor ex,
                                       std::shared_ptr<boost::asio::cancellation_signal> signal) {
  return ctx.OnDone([ex, signal] {
    boost::asio::post(ex, [signal] { signal->emit(boost::asio::cancellation_type::terminal); });
  });
}

}  // namespace vistrel::base

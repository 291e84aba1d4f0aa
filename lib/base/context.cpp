/*
 * Ends a context once and tells those who wait, poll or subscribe. Handles share one State:
 * cancel() marks it done, wakes the waiters and runs the callbacks taken from its map. A child is
 * a State of its own whose cancel() is registered as a callback on the parent, so cancellation
 * runs down the tree on the cancelling thread.
 */
#include "lib/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace vistrel::base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // Set while callbacks run, so that an unsubscribe on another thread waits
  // for its callback instead of freeing what the callback uses.
  bool firing = false;
  std::thread::id firingThread;
  // Keeps the child linked to its parent for the child's lifetime.
  Subscription parentLink;

  void cancel() {
    std::map<std::uint64_t, std::function<void()>> fire;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      // Taking the callbacks out under the lock lets them run without it, so they may use this
      // context without deadlock.
      fire.swap(callbacks);
      firing = true;
      firingThread = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, fn] : fire) fn();
    {
      std::lock_guard lk(mu);
      firing = false;
    }
    cv.notify_all();
  }
};

Context::Subscription::Subscription(Subscription&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

Context::Subscription& Context::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Subscription::~Subscription() { Reset(); }

void Context::Subscription::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::unique_lock lk(s->mu);
    // Nothing to erase means cancel() has taken the callback. Wait until the round ends, except on
    // the firing thread, which would wait for itself.
    if (s->callbacks.erase(id_) == 0 && s->firingThread != std::this_thread::get_id()) {
      s->cv.wait(lk, [&] { return !s->firing; });
    }
  }
  state_.reset();
  id_ = 0;
}

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  std::weak_ptr<State> weak = child;
  // The weak pointer keeps the parent from owning the child. If the parent has already ended, the
  // child is cancelled before it is returned.
  child->parentLink = OnDone([weak] {
    if (auto c = weak.lock()) c->cancel();
  });
  return Context(std::move(child));
}

void Context::Cancel() const { state_->cancel(); }

bool Context::Done() const {
  std::lock_guard lk(state_->mu);
  return state_->done;
}

void Context::Wait() const {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done; });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, d, [&] { return state_->done; });
}

Context::Subscription Context::OnDone(std::function<void()> fn) const {
  {
    // Checking and inserting under one lock leaves no gap in which a cancel could miss the
    // callback.
    std::lock_guard lk(state_->mu);
    if (!state_->done) {
      auto id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return Subscription(state_, id);
    }
  }
  fn();
  return Subscription();
}

}  // namespace vistrel::base

#pragma once
// The one cancellation context of the system. A Context is a cheap handle to
// shared state: copies observe the same cancellation. Children derived with
// WithCancel() end when their parent ends or when cancelled themselves.

#include <chrono>
#include <functional>
#include <memory>

namespace vistrel::base {

class Context {
  struct State;

 public:
  // Unregisters its callback when destroyed; movable, not copyable.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();
    void Reset();

   private:
    friend class Context;
    Subscription(std::weak_ptr<State> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  // A fresh root context (no parent), not cancelled.
  static Context Background();
  // A child that is cancelled with this context or by its own Cancel().
  Context WithCancel() const;

  // Safe from any thread and more than once.
  void Cancel() const;
  bool Done() const;
  // Blocks the calling thread until the context is done.
  void Wait() const;
  // Blocks up to `d`; true when the context is done.
  bool WaitFor(std::chrono::nanoseconds d) const;

  // Runs `fn` once when the context ends: at once on this thread when it has
  // already ended, else on the thread that cancels. `fn` must not block and
  // must not destroy the returned subscription from inside itself.
  [[nodiscard]] Subscription OnDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vistrel::base

#include "src/bridge/reconnect.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace vistrel::bridge {
namespace {

// Doubling a long enough delay would overflow the signed count; saturate.
base::Duration doubled(base::Duration d) {
  using Rep = base::Duration::rep;
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  constexpr Rep kMin = std::numeric_limits<Rep>::min();
  const Rep n = d.count();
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
  if (!wait_) {
    wait_ = [](const base::Context& ctx, base::Duration d) { return ctx.WaitFor(d); };
  }
}

bool Reconnector::Wait(const base::Context& ctx) {
  ++attempts_;
  if (wait_(ctx, currentDelay_)) return false;
  currentDelay_ = doubled(currentDelay_);
  if (maxDelay_ < currentDelay_) currentDelay_ = maxDelay_;
  return true;
}

void Reconnector::Reset() {
  currentDelay_ = initialDelay_;
  attempts_ = 0;
}

Reconnector NewReconnector(base::Duration initialDelay, base::Duration maxDelay) {
  return Reconnector(initialDelay, maxDelay);
}

}  // namespace vistrel::bridge

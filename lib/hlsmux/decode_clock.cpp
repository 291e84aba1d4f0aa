/*
 * Keeps a sorted window of presentation times not yet matched; Peek works out the next window in
 * scratch_ and Commit swaps it in, so a Commit must directly follow its own Peek.
 */
#include "lib/hlsmux/decode_clock.h"

#include <algorithm>

namespace vistrel::hlsmux {

Ticks DecodeClock::Peek(Ticks pts, std::uint32_t depth, Ticks frameDuration) {
  scratch_ = window_;
  scratch_.insert(std::upper_bound(scratch_.begin(), scratch_.end(), pts), pts);
  const std::size_t keep = std::size_t{depth} + 1;
  if (scratch_.size() < keep) {
    // With depth 2, frames of 3000 ticks and a first pts of 9000, this gives 9000 - 2 * 3000 =
    // 3000.
    return scratch_.front() - static_cast<std::int64_t>(keep - scratch_.size()) * frameDuration;
  }
  // A shrinking depth (a new SPS) matches the surplus at once.
  const std::size_t drop = scratch_.size() - keep;
  const Ticks dts = scratch_[drop];
  scratch_.erase(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(drop + 1));
  return dts;
}

void DecodeClock::Commit(Ticks dts) {
  window_.swap(scratch_);
  last_ = dts;
}

void DecodeClock::Reset() {
  window_.clear();
  scratch_.clear();
  last_.reset();
}

}  // namespace vistrel::hlsmux

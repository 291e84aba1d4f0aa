#pragma once
// Decode times for streams whose pictures are reordered. With a reorder depth
// of N, once N+1 pictures have arrived in decode order the earliest
// presentation time among those not yet matched belongs to a picture that
// must already be decodable, so it serves as the decode time of the newest
// one (never above that picture's own PTS, never decreasing in a conforming
// stream). Until N+1 have arrived the decode times are extrapolated back
// from the first picture by the nominal frame duration.

#include <cstdint>
#include <optional>
#include <vector>

#include "lib/hlsmux/ticks.h"

namespace vistrel::hlsmux {

class DecodeClock {
 public:
  // The decode time for `pts`, computed without changing state.
  Ticks Peek(Ticks pts, std::uint32_t depth, Ticks frameDuration);
  // Makes the last Peek permanent.
  void Commit(Ticks dts);
  std::optional<Ticks> Last() const { return last_; }
  void Reset();

 private:
  std::vector<Ticks> window_;
  std::vector<Ticks> scratch_;
  std::optional<Ticks> last_;
};

}  // namespace vistrel::hlsmux

#pragma once
// When a segment ends: the one rule that decides, for each access unit, how
// it joins the segment list. Pure, so every case can be tabled.

#include <optional>

#include "lib/hlsmux/ticks.h"

namespace vistrel::hlsmux {

enum class CutAction {
  Drop,     // nothing to decode it against: no segment is being built and it is no IDR
  Append,   // joins the segment being built
  Start,    // an IDR that begins a new segment, finishing the one being built
  Overrun,  // the segment being built ends before this unit, or it would outlast the
            // target duration; what follows it is a discontinuity (an IDR starts it,
            // anything else is dropped until one comes)
};

struct CutInput {
  Ticks dts{0};
  bool idr = false;
  bool paramsChanged = false;         // parameter sets differing from the segment's arrived
  std::optional<Ticks> segmentStart;  // decode time of the segment being built; none: no segment
  Ticks minDuration{0};
  std::optional<Ticks> maxDuration;   // longest allowed, once the target duration is fixed
  Ticks frameDuration{0};             // nominal, to foresee the length this unit adds
};

CutAction DecideCut(const CutInput& in);

}  // namespace vistrel::hlsmux

#include "lib/hlsmux/cut.h"

namespace vistrel::hlsmux {

CutAction DecideCut(const CutInput& in) {
  if (!in.segmentStart) return in.idr ? CutAction::Start : CutAction::Drop;
  const Ticks elapsed = in.dts - *in.segmentStart;
  if (in.idr && (in.paramsChanged || elapsed >= in.minDuration)) {
    // An IDR that comes too late (lost pictures before it) still cannot
    // make the finished segment outlast the target.
    if (in.maxDuration && elapsed > *in.maxDuration) return CutAction::Overrun;
    return CutAction::Start;
  }
  // RFC 8216 §4.3.3.1: a duration that rounds above the target is not
  // allowed, and cutting without an IDR would break independent segments.
  if (in.maxDuration && elapsed + (in.idr ? Ticks{0} : in.frameDuration) > *in.maxDuration) {
    return CutAction::Overrun;
  }
  return CutAction::Append;
}

}  // namespace vistrel::hlsmux

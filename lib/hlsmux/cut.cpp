#include "lib/hlsmux/cut.h"

#include <algorithm>

namespace vistrel::hlsmux {

CutAction DecideCut(const CutInput& in) {
  if (!in.segmentStart) return in.idr ? CutAction::Start : CutAction::Drop;
  const Ticks elapsed = in.dts - *in.segmentStart;
  if (in.idr && (in.paramsChanged || std::max(elapsed, in.shownSinceStart) >= in.minDuration)) {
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

namespace vistrel::hlsmux {

Ticks PartTargetFor(Ticks wanted, Ticks frameDuration) {
  if (frameDuration <= Ticks{0}) return wanted;
  // Rounded up onto the media files' grid, which the parts' ends lie on.
  return GridCeil(std::max<std::int64_t>(1, (wanted + frameDuration / 2) / frameDuration) * frameDuration);
}

PartAction DecidePart(Ticks elapsed, bool severalUnits, Ticks target, Ticks frameDuration) {
  if (elapsed > target) {
    // Within half a picture of the target the unit is the one that was due
    // there, late by the camera's jitter: decode times are ours to choose,
    // and only its decode time moves, never what it shows.
    if ((elapsed - target) * 2 <= frameDuration) return PartAction::Snap;
    // A gap: the part ends with what it has, short. A lone picture longer
    // than the target has nothing shorter to end on.
    return severalUnits ? PartAction::CloseBeforeLast : PartAction::Close;
  }
  if (elapsed + frameDuration > target && elapsed * 100 >= target * 85) return PartAction::Close;
  return PartAction::Keep;
}

}  // namespace vistrel::hlsmux

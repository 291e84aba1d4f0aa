#pragma once
// When a segment ends: the one rule that decides, for each access unit, how
// it joins the segment list. Pure, so every case can be tabled. "IDR" here
// is any picture decoding can start at: an H.264 IDR or an H.265 IRAP.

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
  // Display time since the segment's first picture. With reordered
  // pictures the decode times of sync pictures drift by a few frames
  // around their display times (how many leading pictures each has), and
  // a sync picture shown a whole minimum after the segment began would
  // otherwise wait for the next one, making the segment twice as long.
  Ticks shownSinceStart{0};
};

CutAction DecideCut(const CutInput& in);

}  // namespace vistrel::hlsmux

namespace vistrel::hlsmux {

// The part target: the whole number of frame intervals nearest to `wanted`,
// and at least one, so that every part can end on a picture and be as long
// as the target (a camera under five pictures a second gets one picture a
// part, not parts longer than a target picked for faster ones). It is
// rounded up onto the grid of OnGrid, by less than 100 µs.
Ticks PartTargetFor(Ticks wanted, Ticks frameDuration);

enum class PartAction {
  Keep,             // the unit joins the part being built
  Close,            // the part ends where the unit begins
  Snap,             // the unit came a little late: its decode time moves back to
                    // the part's end, which is then exactly the target
  CloseBeforeLast,  // the part ends before its last unit, which opens the next
};

// For each unit that follows the first of a part: `elapsed` is its decode
// time less the part's start. Every part ends at most `target` after its
// start and, unless cut short by a gap or ended by its segment, at least
// 85 % of it (RFC 8216bis §4.4.4.9).
PartAction DecidePart(Ticks elapsed, bool severalUnits, Ticks target, Ticks frameDuration);

}  // namespace vistrel::hlsmux

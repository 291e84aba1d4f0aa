#pragma once
// Media time: a count of the 90 kHz clock that H.264 over RTP runs on
// (RFC 6184 §5.1), kept as such from the camera's timestamp to the boxes, so
// no conversion can round a frame onto the wrong side of a cut.

#include <chrono>
#include <cstdint>

namespace vistrel::hlsmux {

inline constexpr std::int64_t kTicksPerSecond = 90000;
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, kTicksPerSecond>>;

// Nanoseconds to the nearest tick (halves away from zero), exact for every
// 64-bit input: the whole seconds and the remainder are scaled apart so that
// no product can overflow. Nearest, not truncated: the camera's ticks reach
// us as nanoseconds rounded down, and only rounding back gives the very
// tick again (3000 ticks are 33,333,333 ns, which are 3000 ticks, not 2999).
constexpr Ticks ToTicks(std::chrono::nanoseconds d) {
  constexpr std::int64_t kNanos = 1'000'000'000;
  const std::int64_t ns = d.count();
  const std::int64_t rest = ns % kNanos * kTicksPerSecond;
  return Ticks{ns / kNanos * kTicksPerSecond + (rest + (rest >= 0 ? kNanos / 2 : -kNanos / 2)) / kNanos};
}

// Whole seconds, halves away from zero: how RFC 8216 §4.3.3.1 compares a
// segment's duration with the target duration.
constexpr std::int64_t RoundSeconds(Ticks t) {
  constexpr std::int64_t half = kTicksPerSecond / 2;
  const std::int64_t n = t.count();
  return n >= 0 ? (n + half) / kTicksPerSecond : -((-n + half) / kTicksPerSecond);
}

// The longest duration that still rounds to `seconds` or less.
constexpr Ticks LongestRoundingTo(std::int64_t seconds) {
  return Ticks{seconds * kTicksPerSecond + kTicksPerSecond / 2 - 1};
}

// Times written into the media files lie on a grid of 100 µs (9 ticks), the
// finest on which every time is a whole number of microseconds. Browsers
// keep media time in whole microseconds, truncated: a frame of 1/30 s is
// 33,333.3 µs, so a part ending on such a frame would be buffered up to
// 1 µs short of the end its playlist gives, and hls.js then waits at that
// edge for a part it believes it has. On the grid every start and end
// converts exactly; a frame moves by 50 µs at most.
inline constexpr std::int64_t kGridTicks = 9;

// The nearest point of the grid, halves up; exact for any input.
constexpr Ticks OnGrid(Ticks t) {
  const std::int64_t n = t.count();
  std::int64_t q = n / kGridTicks, r = n % kGridTicks;
  if (r < 0) r += kGridTicks, --q;
  return Ticks{(q + (r * 2 >= kGridTicks ? 1 : 0)) * kGridTicks};
}

// The first point of the grid at or after `t`.
constexpr Ticks GridCeil(Ticks t) {
  const Ticks g = OnGrid(t);
  return g < t ? g + Ticks{kGridTicks} : g;
}

}  // namespace vistrel::hlsmux

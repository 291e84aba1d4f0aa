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

}  // namespace vistrel::hlsmux

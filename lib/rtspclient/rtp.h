#pragma once
// RTP fixed header (RFC 3550 §5.1), read with bounds checks; the payload is a
// view into the packet's bytes.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "lib/base/error.h"

namespace vistrel::rtspclient {

struct RTPPacket {
  bool Marker = false;
  std::uint8_t PayloadType = 0;
  std::uint16_t SequenceNumber = 0;
  std::uint32_t Timestamp = 0;
  std::uint32_t SSRC = 0;
  std::span<const std::uint8_t> Payload;
  // When the packet reached this host, where the kernel says (over UDP);
  // unset where the time it is read is as good.
  std::optional<std::chrono::steady_clock::time_point> Arrival;
};

base::Result<RTPPacket> ParseRTP(std::span<const std::uint8_t> packet);

// Extends 32-bit RTP timestamps to 64 bits across wraps (RFC 3550 §A.1 does
// the same for sequence numbers), so media time keeps rising for as long as
// the stream runs. A step back of less than half the range is a reordering,
// not a wrap.
class TimestampUnwrapper {
 public:
  std::uint64_t Unwrap(std::uint32_t ts);

 private:
  bool started_ = false;
  std::uint32_t last_ = 0;
  std::uint64_t cycles_ = 0;
};

// Media time of access units in 90 kHz ticks, from their RTP timestamps and
// arrival times. It runs on across the 32-bit wrap, and across a jump of
// the camera's clock: a step back of more than kJumpBack (an encoder that
// restarted), or a step forward that outruns the time between the units'
// arrivals by more than kJumpAhead. The unit after a jump is marked and
// placed after its predecessor by the time that passed between their
// arrivals, so media time never jumps with the camera. Smaller steps back
// are B-frames presented before the unit decoded ahead of them.
class MediaTimeline {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::int64_t kJumpBack = 90000;      // 1 s
  static constexpr std::int64_t kJumpAhead = 5 * 90000;  // 5 s

  struct Stamp {
    std::int64_t Ticks = 0;  // the first unit keeps its timestamp's value
    bool Discontinuity = false;
  };
  Stamp Next(std::uint32_t timestamp, Clock::time_point arrival);

 private:
  bool started_ = false;
  std::uint32_t lastTimestamp_ = 0;
  std::int64_t lastTicks_ = 0;
  Clock::time_point lastArrival_;
};

// Nanoseconds of a 90 kHz count, rounded down, without overflowing for any
// count a stream can reach.
std::int64_t TicksToNanoseconds(std::uint64_t ticks90k);

}  // namespace vistrel::rtspclient

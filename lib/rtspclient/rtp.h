#pragma once
// RTP fixed header (RFC 3550 §5.1), read with bounds checks; the payload is a
// view into the packet's bytes.

#include <cstdint>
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

// Nanoseconds of a 90 kHz count, rounded down, without overflowing for any
// count a stream can reach.
std::int64_t TicksToNanoseconds(std::uint64_t ticks90k);

}  // namespace vistrel::rtspclient

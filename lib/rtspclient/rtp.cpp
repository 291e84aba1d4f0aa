#include "lib/rtspclient/rtp.h"

#include <algorithm>

#include <fmt/format.h>

namespace vistrel::rtspclient {

base::Result<RTPPacket> ParseRTP(std::span<const std::uint8_t> p) {
  if (p.size() < 12) return base::Fail(fmt::format("RTP packet is too short ({} bytes)", p.size()));
  if ((p[0] >> 6) != 2) return base::Fail(fmt::format("unsupported RTP version {}", p[0] >> 6));
  bool padding = (p[0] & 0x20) != 0;
  bool extension = (p[0] & 0x10) != 0;
  std::size_t csrcs = p[0] & 0x0f;
  RTPPacket out;
  out.Marker = (p[1] & 0x80) != 0;
  out.PayloadType = p[1] & 0x7f;
  out.SequenceNumber = std::uint16_t((p[2] << 8) | p[3]);
  out.Timestamp = (std::uint32_t(p[4]) << 24) | (std::uint32_t(p[5]) << 16) | (std::uint32_t(p[6]) << 8) | p[7];
  out.SSRC = (std::uint32_t(p[8]) << 24) | (std::uint32_t(p[9]) << 16) | (std::uint32_t(p[10]) << 8) | p[11];
  std::size_t off = 12 + 4 * csrcs;
  if (p.size() < off) return base::Fail("RTP packet is too short for its CSRC list");
  if (extension) {
    // RFC 3550 §5.3.1: 16-bit profile word, 16-bit length in 32-bit words.
    if (p.size() < off + 4) return base::Fail("RTP packet is too short for its header extension");
    std::size_t words = (std::size_t(p[off + 2]) << 8) | p[off + 3];
    off += 4 + 4 * words;
    if (p.size() < off) return base::Fail("RTP packet is too short for its header extension");
  }
  std::size_t end = p.size();
  if (padding) {
    std::size_t pad = p[end - 1];
    if (pad == 0 || pad > end - off) return base::Fail("RTP packet has invalid padding");
    end -= pad;
  }
  out.Payload = p.subspan(off, end - off);
  return out;
}

std::uint64_t TimestampUnwrapper::Unwrap(std::uint32_t ts) {
  if (!started_) {
    started_ = true;
    last_ = ts;
    return ts;
  }
  // Forward distance modulo 2^32: below half the range means the clock went
  // on (and wrapped if ts < last_); above it means a late packet.
  std::uint32_t forward = ts - last_;
  if (forward < 0x80000000u) {
    if (ts < last_) ++cycles_;
    last_ = ts;
    return (cycles_ << 32) | ts;
  }
  // Late packet from before the last wrap belongs to the previous cycle.
  if (ts > last_ && cycles_ > 0) return ((cycles_ - 1) << 32) | ts;
  return (cycles_ << 32) | ts;
}

MediaTimeline::Stamp MediaTimeline::Next(std::uint32_t ts, Clock::time_point arrival) {
  if (!started_) {
    started_ = true;
    lastTimestamp_ = ts;
    lastTicks_ = ts;
    lastArrival_ = arrival;
    return {lastTicks_, false};
  }
  // The step modulo 2^32, read as signed: the wrap is a small step forward.
  std::int64_t step = std::int32_t(ts - lastTimestamp_);
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(arrival - lastArrival_).count();
  const std::int64_t arrivalTicks = std::max<std::int64_t>(0, elapsed) * 9 / 100;
  const bool jump = step < -kJumpBack || step > arrivalTicks + kJumpAhead;
  if (jump) step = std::max<std::int64_t>(arrivalTicks, 1);
  lastTimestamp_ = ts;
  lastTicks_ += step;
  lastArrival_ = arrival;
  return {lastTicks_, jump};
}

std::int64_t TicksToNanoseconds(std::uint64_t ticks) {
  return std::int64_t((ticks / 90000) * 1'000'000'000ull + (ticks % 90000) * 1'000'000'000ull / 90000);
}

}  // namespace vistrel::rtspclient

/*
 * Keeps reception statistics for one source at a time, writes them as receiver reports, and finds
 * the clock pair in a sender's report. OnPacket gathers the counts; TakeBlock turns them into a
 * block and moves the interval's marks, so each call shapes the next block's fraction lost. It
 * leaves LSR and DLSR at zero.
 */
#include "lib/rtspclient/rtcp.h"

#include <algorithm>
#include <cmath>

namespace vistrel::rtspclient {
namespace {

void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}

std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

void ReceiverStats::OnPacket(std::uint32_t ssrc, std::uint16_t seq, std::uint32_t timestamp, std::uint32_t arrival) {
  if (!started_ || ssrc != ssrc_) {
    // A new source starts its statistics afresh (RFC 3550 §A.1 init_seq).
    *this = ReceiverStats();
    started_ = true;
    ssrc_ = ssrc;
    maxSeq_ = seq;
    baseSeq_ = seq;
  } else {
    // Modulo 2^16, below half the range is forward: from 65534 to 1 the delta is 3, and the
    // smaller number adds a cycle. From 10 back to 8 it is 65534, and the maximum stays.
    std::uint16_t delta = std::uint16_t(seq - maxSeq_);
    if (delta < 0x8000) {
      if (seq < maxSeq_) cycles_ += 0x10000;
      maxSeq_ = seq;
    }
  }
  ++received_;
  // RFC 3550 §A.8: interarrival jitter from the change in relative transit.
  std::int64_t transit = std::int64_t(arrival) - std::int64_t(timestamp);
  if (haveTransit_) {
    std::int64_t d = transit - transit_;
    // Both clocks wrap modulo 2^32; keep the difference in range.
    d = std::int64_t(std::int32_t(std::uint32_t(d)));
    // Moves a sixteenth of the way to each new difference: from 0, a difference of 160 gives 10.
    jitter_ += (std::fabs(double(d)) - jitter_) / 16.0;
  }
  haveTransit_ = true;
  transit_ = transit;
}

// Call it only once Started() is true: before the first packet the formula below already expects
// one.
ReceiverStats::Block ReceiverStats::TakeBlock() {
  Block b;
  b.SSRC = ssrc_;
  std::uint32_t extMax = cycles_ + maxSeq_;
  // With base 65530 and a maximum of 5 after one wrap, this is 65541 - 65530 + 1 = 12.
  std::uint32_t expected = extMax - baseSeq_ + 1;
  std::int64_t lost = std::int64_t(expected) - std::int64_t(received_);
  // Repeated packets count as received, so the loss can be negative.
  b.CumulativeLost = std::int32_t(std::clamp<std::int64_t>(lost, -0x800000, 0x7fffff));
  std::uint32_t expectedInterval = expected - expectedPrior_;
  std::uint32_t receivedInterval = received_ - receivedPrior_;
  expectedPrior_ = expected;
  receivedPrior_ = received_;
  std::int64_t lostInterval = std::int64_t(expectedInterval) - std::int64_t(receivedInterval);
  // In 256ths: 10 expected and 8 received give 2 * 256 / 10 = 51. The expected count grows only
  // when a packet arrives, so the result stays below 256.
  if (expectedInterval != 0 && lostInterval > 0) b.FractionLost = std::uint8_t((lostInterval << 8) / expectedInterval);
  b.HighestSeq = extMax;
  b.Jitter = std::uint32_t(jitter_);
  return b;
}

ReceiverReport BuildReceiverReport(std::uint32_t senderSSRC, const std::optional<ReceiverStats::Block>& block) {
  ReceiverReport r;
  auto* p = r.Bytes.data();
  const int count = block ? 1 : 0;
  r.Size = 8 + 24 * std::size_t(count);
  p[0] = std::uint8_t(0x80 | count);  // version 2, no padding
  p[1] = 201;
  // The length field is in 32-bit words minus one: 7 for 32 bytes, 1 for the empty report's 8.
  const std::uint16_t words = std::uint16_t(r.Size / 4 - 1);
  p[2] = std::uint8_t(words >> 8);
  p[3] = std::uint8_t(words);
  put32(p + 4, senderSSRC);
  if (block) {
    put32(p + 8, block->SSRC);
    put32(p + 12, (std::uint32_t(block->FractionLost) << 24) | (std::uint32_t(block->CumulativeLost) & 0xffffff));
    put32(p + 16, block->HighestSeq);
    put32(p + 20, block->Jitter);
    put32(p + 24, block->LSR);
    put32(p + 28, block->DLSR);
  }
  return r;
}

std::optional<SenderReport> FindSenderReport(std::span<const std::uint8_t> d) {
  // RFC 3550 §6.1: packets follow one another, each with its length in
  // 32-bit words minus one.
  while (d.size() >= 4) {
    if ((d[0] >> 6) != 2) return std::nullopt;
    // At least 4 even for a zero length field, so the loop always advances.
    std::size_t len = (std::size_t((d[2] << 8) | d[3]) + 1) * 4;
    if (len > d.size()) return std::nullopt;
    // SR: header, sender SSRC, the 64-bit NTP time, the RTP time.
    if (d[1] == 200) {
      // Nothing past the RTP time is read, so 20 bytes are enough.
      if (len < 20) return std::nullopt;
      SenderReport sr;
      sr.SSRC = get32(d.data() + 4);
      sr.NTP = (std::uint64_t(get32(d.data() + 8)) << 32) | get32(d.data() + 12);
      sr.RTPTime = get32(d.data() + 16);
      return sr;
    }
    d = d.subspan(len);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> FindSenderReportTime(std::span<const std::uint8_t> d) {
  if (auto sr = FindSenderReport(d)) return sr->CompactNTP();
  return std::nullopt;
}

}  // namespace vistrel::rtspclient

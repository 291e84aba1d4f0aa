#pragma once
// The receiver's side of RTCP (RFC 3550 §6): the statistics a receiver keeps
// per source (§A.3, §A.8), the receiver reports built from them (§6.4.2),
// and the one field of a sender report that a receiver echoes (LSR).

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace vistrel::rtspclient {

// Per-source reception statistics, fed with every packet in delivery order.
class ReceiverStats {
 public:
  // `arrival` is the arrival time in the media clock's units.
  void OnPacket(std::uint32_t ssrc, std::uint16_t seq, std::uint32_t timestamp, std::uint32_t arrival);
  bool Started() const { return started_; }
  std::uint32_t SSRC() const { return ssrc_; }

  struct Block {
    std::uint32_t SSRC = 0;
    std::uint8_t FractionLost = 0;
    std::int32_t CumulativeLost = 0;  // 24 bits on the wire, clamped
    std::uint32_t HighestSeq = 0;     // extended: cycles in the upper 16 bits
    std::uint32_t Jitter = 0;
    std::uint32_t LSR = 0;
    std::uint32_t DLSR = 0;  // 1/65536 s
  };
  // The report block for the interval since the previous call (§A.3).
  Block TakeBlock();

 private:
  bool started_ = false;
  std::uint32_t ssrc_ = 0;
  std::uint16_t maxSeq_ = 0;
  std::uint32_t cycles_ = 0;
  std::uint32_t baseSeq_ = 0;
  std::uint32_t received_ = 0;
  std::uint32_t expectedPrior_ = 0;
  std::uint32_t receivedPrior_ = 0;
  bool haveTransit_ = false;
  std::int64_t transit_ = 0;
  double jitter_ = 0;
};

// A receiver report datagram; small enough to live on the stack.
struct ReceiverReport {
  std::array<std::uint8_t, 32> Bytes{};
  std::size_t Size = 0;
  std::span<const std::uint8_t> View() const { return {Bytes.data(), Size}; }
};
// With no block: the empty report that opens the way through NATs and
// firewalls before any media has arrived.
ReceiverReport BuildReceiverReport(std::uint32_t senderSSRC, const std::optional<ReceiverStats::Block>& block);

// What a sender report ties together (RFC 3550 §6.4.1): the sender's wall
// clock as a 64-bit NTP time (seconds in the upper half) and the RTP time of
// the same instant, which is how two streams are put on one timeline.
struct SenderReport {
  std::uint32_t SSRC = 0;
  std::uint64_t NTP = 0;
  std::uint32_t RTPTime = 0;
  // The middle 32 bits of the NTP time, which a receiver returns as LSR.
  std::uint32_t CompactNTP() const { return std::uint32_t(NTP >> 16); }
  friend bool operator==(const SenderReport&, const SenderReport&) = default;
};

// The first sender report in a compound RTCP datagram; nullopt when there
// is none or the datagram is malformed.
std::optional<SenderReport> FindSenderReport(std::span<const std::uint8_t> datagram);

// The middle 32 bits of the NTP time of the first sender report in a
// compound RTCP datagram (RFC 3550 §6.4.1), which a receiver returns as LSR;
// nullopt when there is none or the datagram is malformed.
std::optional<std::uint32_t> FindSenderReportTime(std::span<const std::uint8_t> datagram);

}  // namespace vistrel::rtspclient

#pragma once
// What the depacketisers take and give: one RTP packet's fields that matter
// to them, and access units as views into the packet or into the
// depacketiser's own buffer for a unit it joined from fragments.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>

namespace vistrel::aac {

struct Packet {
  std::span<const std::uint8_t> Payload;
  std::uint32_t Timestamp = 0;
  std::uint16_t SequenceNumber = 0;
  bool Marker = false;
};

struct Frame {
  // The camera's bytes of one access unit, valid during the emit call only.
  std::span<const std::uint8_t> Bytes;
  // The RTP timestamp of this unit (the packet's, plus its place among the
  // units that share the packet).
  std::uint32_t Timestamp = 0;
};

using Emit = std::function<void(const Frame&)>;

// A unit split over packets (RFC 3640 §3.2.3, RFC 6416 §6.1) is whole only
// when its packets come one after another with one timestamp; a gap or a
// new timestamp means part of it is gone.
struct SplitUnit {
  bool open = false;
  std::uint32_t timestamp = 0;  // of the unit in progress
  std::uint16_t lastSequence = 0;

  // Notes the packet; true when it breaks the unit in progress, which is
  // then given up.
  bool Broken(const Packet& pkt) {
    const bool broken = open && (pkt.SequenceNumber != std::uint16_t(lastSequence + 1) || pkt.Timestamp != timestamp);
    if (broken) open = false;
    lastSequence = pkt.SequenceNumber;
    return broken;
  }
  void Open(std::uint32_t at) {
    open = true;
    timestamp = at;
  }
};

// Far over the largest raw_data_block of 8 channels (6144 bits each), so a
// lost marker cannot grow a unit without bound.
inline constexpr std::size_t kMaxFrameBytes = 64 * 1024;

// SDP format parameters as name and value, the shape the description parser
// keeps them in; names compare without regard to case.
using FormatParameters = std::span<const std::pair<std::string, std::string>>;

}  // namespace vistrel::aac

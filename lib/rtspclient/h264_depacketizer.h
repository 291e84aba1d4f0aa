#pragma once
// H.264 RTP payload (RFC 6184), non-interleaved: single NAL unit packets,
// STAP-A and FU-A, gathered into access units.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "lib/base/error.h"
#include "lib/rtspclient/rtp.h"

namespace vistrel::rtspclient {

struct AccessUnit {
  // NAL units without start codes, in decoding order. Each is its own
  // allocation, handed over to the receiver.
  std::vector<std::vector<std::uint8_t>> NALUs;
  // The RTP timestamp shared by the unit's packets.
  std::uint32_t Timestamp = 0;
};

inline constexpr std::size_t kMaxNALUsPerAccessUnit = 50;
inline constexpr std::size_t kMaxAccessUnitBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxNALUBytes = 8 * 1024 * 1024;

class H264Depacketizer {
 public:
  using Emit = std::function<void(AccessUnit&&)>;

  // Feeds one packet. Calls `emit` for each access unit the packet completes
  // (two when it closes one by a new timestamp and ends the next by its
  // marker). An error means the packet, or the unit it belonged to, was
  // refused; the depacketiser stays usable.
  base::Status Decode(const RTPPacket& pkt, const Emit& emit);

 private:
  base::Status addPayload(const RTPPacket& pkt);
  base::Status addNALU(std::vector<std::uint8_t> nalu);
  void addSingle(std::span<const std::uint8_t> nalu, base::Status& st);
  base::Status addAnnexB(std::span<const std::uint8_t> payload);
  void finish(const Emit& emit);
  void resetFragment() { fragment_.clear(); inFragment_ = false; }

  AccessUnit au_;
  std::size_t auBytes_ = 0;
  bool haveAU_ = false;       // a packet of au_.Timestamp has been taken
  bool discarding_ = false;   // the current unit went over a limit
  std::vector<std::uint8_t> fragment_;
  bool inFragment_ = false;
  std::uint16_t lastSeq_ = 0;
  bool markerClosesUnit_ = true;
  std::optional<std::uint32_t> lastMarked_;  // timestamp of the last unit a marker closed
};

}  // namespace vistrel::rtspclient

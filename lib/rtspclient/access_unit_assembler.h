#pragma once
// What the H.264 and H.265 RTP payloads share: the packets of one RTP
// timestamp make one access unit, closed by the marker or by the next
// timestamp, within limits that keep a broken or hostile camera from
// growing a unit without end. Each payload format says only how its
// packets hold NAL units.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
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

// Emulation prevention keeps 00 00 01 out of every NAL unit of either
// codec, so finding it means the camera wrote Annex-B into the payload.
bool HasStartCode(std::span<const std::uint8_t> b);

class AccessUnitAssembler {
 public:
  using Emit = std::function<void(AccessUnit&&)>;
  virtual ~AccessUnitAssembler() = default;

  // Feeds one packet. Calls `emit` for each access unit the packet completes
  // (two when it closes one by a new timestamp and ends the next by its
  // marker). An error means the packet, or the unit it belonged to, was
  // refused; the depacketiser stays usable.
  base::Status Decode(const RTPPacket& pkt, const Emit& emit);

 protected:
  // Puts the NAL units of one packet's payload into the unit in progress.
  virtual base::Status addPayload(const RTPPacket& pkt) = 0;
  // A finished unit, just before it goes out.
  virtual void arrange(AccessUnit& /*au*/) {}
  // The unit in progress was closed, sent or dropped.
  virtual void unitClosed() {}

  // Takes one NAL unit, within the limits; over a limit the whole unit is
  // dropped and the rest of it refused.
  base::Status addNALU(std::vector<std::uint8_t> nalu);
  bool discarding() const { return discarding_; }
  std::size_t unitSize() const { return au_.NALUs.size(); }

  // A fragmented NAL unit being put together, and the sequence number of
  // the packet before, which tells whether a fragment went missing.
  void resetFragment() {
    fragment_.clear();
    inFragment_ = false;
  }
  // A fragmented unit begins with its reconstructed NAL unit header.
  void beginFragment(std::span<const std::uint8_t> header, std::span<const std::uint8_t> first);
  // The joined unit, handed over; the buffer starts empty again.
  std::vector<std::uint8_t> takeFragment();
  std::vector<std::uint8_t> fragment_;
  bool inFragment_ = false;
  std::uint16_t lastSeq_ = 0;

 private:
  void finish(const Emit& emit);

  // Room for the next fragmented unit: the size of the last one joined, as
  // a picture's slices come in like sizes and growing a buffer from empty
  // to a large slice copies it about twice over.
  std::size_t fragmentHint_ = 0;
  AccessUnit au_;
  std::size_t auBytes_ = 0;
  bool haveAU_ = false;      // a packet of au_.Timestamp has been taken
  bool discarding_ = false;  // the current unit went over a limit
  bool markerClosesUnit_ = true;
  std::optional<std::uint32_t> lastMarked_;  // timestamp of the last unit a marker closed
};

}  // namespace vistrel::rtspclient

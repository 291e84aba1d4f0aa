#pragma once
// The socket-free half of UDP delivery: building RTP datagrams and RTCP
// sender reports, recognising the client's receiver reports, and the
// deliberate loss and reordering applied to the datagrams on their way out.

#include <cstdint>
#include <optional>
#include <vector>

#include "tools/testcam/media.h"

namespace vistrel::testcam {

using Datagram = std::vector<std::uint8_t>;

// One RTP packet as a datagram (RFC 3550 §5.1). When `padTo` exceeds its
// natural size, a header extension (RFC 3550 §5.3.1) that receivers skip
// brings it to at least `padTo` bytes.
Datagram BuildRtp(const RtpHeader& h, Bytes payload, std::size_t padTo = 0);

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp = 0;  // 32.32 fixed point seconds since 1900
  std::uint32_t rtpTime = 0;
  std::uint32_t packets = 0;
  std::uint32_t octets = 0;
};
// An SR with no report blocks (RFC 3550 §6.4.1).
Datagram BuildSenderReport(const SenderReport& sr);

// The receiver reports (PT 201) in a compound RTCP datagram, the empty ones
// clients send to open a NAT binding included; nullopt when the datagram is
// not RTCP or a length field runs past its end (RFC 3550 §6.1).
std::optional<int> CountReceiverReports(Bytes datagram);

// Drops every `dropEvery`th packet and sends every `reorderEvery`th one
// two packets late (one when every other packet is late, so pairs swap).
// 0 turns either off. Counting is over the packets pushed, so a dropped
// packet's sequence number is missing on the wire.
class PacketShaper {
 public:
  PacketShaper(int dropEvery, int reorderEvery) : drop_(dropEvery), reorder_(reorderEvery) {}

  // Takes the next packet; appends to `out` what goes on the wire now, in order.
  void Push(Datagram packet, std::vector<Datagram>& out);

 private:
  int drop_;
  int reorder_;
  std::uint64_t count_ = 0;
  std::optional<Datagram> held_;
  int heldFor_ = 0;
};

}  // namespace vistrel::testcam

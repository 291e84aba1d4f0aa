#include "tools/testcam/udp.h"

namespace vistrel::testcam {
namespace {

void put16(Datagram& d, std::uint32_t v) {
  d.push_back(static_cast<std::uint8_t>(v >> 8));
  d.push_back(static_cast<std::uint8_t>(v));
}
void put32(Datagram& d, std::uint32_t v) {
  put16(d, v >> 16);
  put16(d, v & 0xffff);
}

constexpr std::uint8_t kRtcpSR = 200, kRtcpRR = 201;

}  // namespace

Datagram BuildRtp(const RtpHeader& h, Bytes payload, std::size_t padTo) {
  constexpr std::size_t kFixed = 12, kExtHead = 4;
  const bool extend = padTo > kFixed + payload.size();
  std::size_t extWords = 0;
  if (extend) {
    const std::size_t need = padTo - kFixed - payload.size();
    extWords = need > kExtHead ? (need - kExtHead + 3) / 4 : 0;
  }
  Datagram d;
  d.reserve(kFixed + (extend ? kExtHead + 4 * extWords : 0) + payload.size());
  d.push_back(extend ? 0x90 : 0x80);  // version 2; X bit when extended
  d.push_back(static_cast<std::uint8_t>((h.marker ? 0x80 : 0) | (h.payloadType & 0x7f)));
  put16(d, h.sequence);
  put32(d, h.timestamp);
  put32(d, h.ssrc);
  if (extend) {
    put16(d, 0x7e57);  // profile-defined: no receiver knows it, so all skip it
    put16(d, static_cast<std::uint32_t>(extWords));
    d.insert(d.end(), 4 * extWords, 0);
  }
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

Datagram BuildSenderReport(const SenderReport& sr) {
  Datagram d;
  d.push_back(0x80);
  d.push_back(kRtcpSR);
  put16(d, 6);  // length in 32-bit words minus one
  put32(d, sr.ssrc);
  put32(d, static_cast<std::uint32_t>(sr.ntp >> 32));
  put32(d, static_cast<std::uint32_t>(sr.ntp));
  put32(d, sr.rtpTime);
  put32(d, sr.packets);
  put32(d, sr.octets);
  return d;
}

std::optional<int> CountReceiverReports(Bytes d) {
  int reports = 0;
  std::size_t pos = 0;
  if (d.size() < 4) return std::nullopt;
  while (pos < d.size()) {
    // RFC 5761 §4: RTCP packet types lie in 192..223, where no RTP
    // payload type with its marker bit can fall.
    if (d.size() - pos < 4 || (d[pos] >> 6) != 2 || d[pos + 1] < 192 || d[pos + 1] > 223) return std::nullopt;
    const std::size_t len = (static_cast<std::size_t>(d[pos + 2]) << 8 | d[pos + 3]) * 4 + 4;
    if (len > d.size() - pos) return std::nullopt;
    if (d[pos + 1] == kRtcpRR) ++reports;
    pos += len;
  }
  return reports;
}

void PacketShaper::Push(Datagram packet, std::vector<Datagram>& out) {
  ++count_;
  if (drop_ > 0 && count_ % static_cast<std::uint64_t>(drop_) == 0) return;
  if (reorder_ > 0 && count_ % static_cast<std::uint64_t>(reorder_) == 0) {
    // Drops can leave a held packet waiting when the next one is due.
    if (held_) out.push_back(std::move(*held_));
    held_ = std::move(packet);
    heldFor_ = reorder_ == 2 ? 1 : 2;
    return;
  }
  out.push_back(std::move(packet));
  if (held_ && --heldFor_ == 0) {
    out.push_back(std::move(*held_));
    held_.reset();
  }
}

}  // namespace vistrel::testcam

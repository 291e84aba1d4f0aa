/*
 * Sorts each RTP payload by its first byte and hands complete NAL units to the inherited addNALU.
 * Aggregates are split, fragments are gathered across calls in the inherited buffer, and payloads
 * with start codes are cut at them. Fragments must come with consecutive sequence numbers, or the
 * unit being gathered is dropped. Where a payload yields several units, one that fails does not
 * stop the rest, and the first failure is returned.
 */
#include "lib/rtspclient/h264_depacketizer.h"

#include <algorithm>

#include <fmt/format.h>

namespace vistrel::rtspclient {
namespace {

// Parts between 00 00 01 start codes, each without the zeros that lead into
// the next start code.
template <class F>
void splitAtStartCodes(std::span<const std::uint8_t> b, F&& part) {
  // In 67 42 00 00 00 01 68 the start code is found at index 3; the zero before it is trimmed,
  // giving 67 42 and then 68. Bytes ahead of the first start code form a part too.
  std::size_t begin = 0;
  auto flush = [&](std::size_t end) {
    while (end > begin && b[end - 1] == 0) --end;
    if (end > begin) part(b.subspan(begin, end - begin));
  };
  for (std::size_t i = 0; i + 2 < b.size();) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      flush(i);
      begin = i + 3;
      i += 3;
    } else {
      ++i;
    }
  }
  flush(b.size());
}

}  // namespace

void H264Depacketizer::addSingle(std::span<const std::uint8_t> nalu, base::Status& st) {
  auto r = addNALU(std::vector<std::uint8_t>(nalu.begin(), nalu.end()));
  if (!r && st) st = r;
}

base::Status H264Depacketizer::addPayload(const RTPPacket& pkt) {
  auto p = pkt.Payload;
  if (p.empty()) return base::Fail("empty RTP payload");
  // A first byte of 0 would read as type 0 and be refused below, so a start code is looked for
  // first.
  if (p[0] == 0 && HasStartCode(p)) return addAnnexB(p);
  std::uint8_t type = p[0] & 0x1f;

  if (type != 28 && inFragment_) resetFragment();  // the fragment's end never came

  switch (type) {
    case 24: {  // STAP-A, RFC 6184 §5.7.1: 16-bit size before each unit
      // Gathered before any is added, so one bad size rejects the packet as a whole.
      std::vector<std::span<const std::uint8_t>> units;
      std::size_t off = 1;
      while (off < p.size()) {
        if (p.size() - off < 2) return base::Fail("invalid STAP-A packet (invalid size)");
        std::size_t size = (std::size_t(p[off]) << 8) | p[off + 1];
        off += 2;
        if (size == 0 || size > p.size() - off) return base::Fail("invalid STAP-A packet (invalid size)");
        units.push_back(p.subspan(off, size));
        off += size;
      }
      if (units.empty()) return base::Fail("invalid STAP-A packet (no NAL units)");
      base::Status st;
      for (auto u : units) addSingle(u, st);
      return st;
    }
    case 28: {  // FU-A, RFC 6184 §5.8
      if (p.size() < 2) return base::Fail("invalid FU-A packet (too short)");
      bool start = (p[1] & 0x80) != 0;
      bool end = (p[1] & 0x40) != 0;
      if (start && end) return base::Fail("invalid FU-A packet (start and end bit both set)");
      if (start) {
        // The unit's own header is rebuilt from both bytes: 7c 85 gives 60 from the first and 05
        // from the second, so 65.
        const std::uint8_t header[] = {std::uint8_t((p[0] & 0xe0) | (p[1] & 0x1f))};
        beginFragment(header, p.subspan(2));
        return {};
      }
      if (!inFragment_) {
        return base::Fail("received a non-starting fragment without any previous starting fragment");
      }
      // A lost fragment corrupts the NAL unit it belonged to; only that unit is lost.
      if (pkt.SequenceNumber != std::uint16_t(lastSeq_ + 1)) {
        // The expected number wraps at 16 bits, so 0 after 65535 is no gap and does not get here.
        resetFragment();
        return base::Fail("discarding frame since a RTP packet is missing");
      }
      if (fragment_.size() + (p.size() - 2) > kMaxNALUBytes) {
        std::size_t size = fragment_.size() + (p.size() - 2);
        resetFragment();
        return base::Fail(fmt::format("NAL unit size ({}) is too big, maximum is {}", size, kMaxNALUBytes));
      }
      fragment_.insert(fragment_.end(), p.begin() + 2, p.end());
      if (!end) return {};
      return addNALU(takeFragment());
    }
    case 25: return base::Fail("packet type not supported (STAP-B)");
    case 26: return base::Fail("packet type not supported (MTAP-16)");
    case 27: return base::Fail("packet type not supported (MTAP-24)");
    case 29: return base::Fail("packet type not supported (FU-B)");
    case 0:
    case 30:
    case 31: return base::Fail(fmt::format("packet type not supported ({})", type));
    default: break;
  }

  // Single NAL unit packet. Some cameras put Annex-B into it, start code
  // first or several units with their start codes.
  if (!HasStartCode(p)) return addNALU(std::vector<std::uint8_t>(p.begin(), p.end()));
  // Emulation prevention keeps 00 00 01 out of a well-formed NAL unit, so a start code found here
  // is a boundary between units.
  return addAnnexB(p);
}

base::Status H264Depacketizer::addAnnexB(std::span<const std::uint8_t> p) {
  base::Status st;
  splitAtStartCodes(p, [&](std::span<const std::uint8_t> u) { addSingle(u, st); });
  return st;
}

}  // namespace vistrel::rtspclient

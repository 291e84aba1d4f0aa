#include "lib/rtspclient/h265_depacketizer.h"

#include <algorithm>
#include <charconv>
#include <numeric>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/h264/annexb.h"
#include "lib/h265/nal.h"
#include "lib/h265/sps.h"
#include "lib/rtspclient/sdp.h"

namespace vistrel::rtspclient {
namespace {

// RFC 7798 §4.4: payload header types that are no NAL unit type.
constexpr std::uint8_t kAggregation = 48;
constexpr std::uint8_t kFragment = 49;
constexpr std::uint8_t kPACI = 50;

std::uint16_t be16(std::span<const std::uint8_t> p, std::size_t off) {
  return static_cast<std::uint16_t>((p[off] << 8) | p[off + 1]);
}

}  // namespace

void H265Depacketizer::arrange(AccessUnit& au) {
  // RFC 7798 §6: units go to the decoder in decoding order, which the
  // sender may have left for transmission order.
  if (!withDON_ || std::is_sorted(dons_.begin(), dons_.end())) return;
  std::vector<std::size_t> order(dons_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return dons_[a] < dons_[b]; });
  std::vector<std::vector<std::uint8_t>> sorted;
  sorted.reserve(order.size());
  for (auto i : order) sorted.push_back(std::move(au.NALUs[i]));
  au.NALUs = std::move(sorted);
}

void H265Depacketizer::unitClosed() {
  if (!dons_.empty()) {
    const std::int64_t last = *std::max_element(dons_.begin(), dons_.end());
    emittedDON_ = std::max(emittedDON_.value_or(last), last);
  }
  dons_.clear();
}

std::int64_t H265Depacketizer::absoluteDON(std::uint16_t don) {
  // DON differences are taken modulo 2^16 and read as signed (RFC 7798
  // §6), so a number just below the last one is late, not far ahead.
  if (!lastDON_) {
    lastDON_ = {don, don};
  } else {
    const auto diff = static_cast<std::int16_t>(static_cast<std::uint16_t>(don - lastDON_->first));
    lastDON_ = {don, lastDON_->second + diff};
  }
  return lastDON_->second;
}

base::Status H265Depacketizer::addNALU(std::vector<std::uint8_t> nalu, std::int64_t don) {
  if (!discarding() && withDON_ && emittedDON_ && don <= *emittedDON_) {
    return base::Fail(fmt::format("NAL unit arrived after its access unit was emitted (DON {})", don & 0xffff));
  }
  base::Status st = AccessUnitAssembler::addNALU(std::move(nalu));
  if (st && withDON_) dons_.push_back(don);
  if (discarding()) dons_.clear();
  return st;
}

base::Status H265Depacketizer::addPayload(std::span<const std::uint8_t> p, std::uint16_t seq, bool insidePACI) {
  if (p.empty()) return base::Fail("empty RTP payload");
  if (p.size() < 2) return base::Fail("invalid payload header (too short)");
  // A payload header never starts 00 00 (its TID would be 0), so a start
  // code there is Annex-B written in place of the payload.
  if (!withDON_ && !insidePACI && p[0] == 0 && p[1] == 0 && HasStartCode(p)) {
    resetFragment();
    return addSingle(p);
  }
  if ((p[0] & 0x80) != 0) return base::Fail("invalid payload header (forbidden bit set)");
  if ((p[1] & 0x07) == 0) return base::Fail("invalid payload header (TID 0)");
  const std::uint8_t type = (p[0] >> 1) & 0x3f;

  if (type == kPACI) {
    // RFC 7798 §4.4.4: a PACI packet carries a single NAL unit packet, an
    // aggregation packet or a fragment whose payload header it replaces:
    // A and cType stand for its F and Type, and LayerId and TID are its
    // own. The header extensions (PHES) say nothing a receiver needs.
    if (insidePACI) return base::Fail("invalid PACI packet (PACI within PACI)");
    if (p.size() < 4) return base::Fail("invalid PACI packet (too short)");
    const std::uint8_t cType = (p[2] >> 1) & 0x3f;
    const std::size_t phsSize = static_cast<std::size_t>(((p[2] & 1) << 4) | (p[3] >> 4));
    if (cType == kPACI) return base::Fail("invalid PACI packet (PACI within PACI)");
    if (p.size() < 4 + phsSize) return base::Fail("invalid PACI packet (too short)");
    std::vector<std::uint8_t> inner;
    inner.reserve(p.size() - 2 - phsSize);
    inner.push_back(static_cast<std::uint8_t>((p[2] & 0x80) | (cType << 1) | (p[0] & 1)));
    inner.push_back(p[1]);
    inner.insert(inner.end(), p.begin() + static_cast<std::ptrdiff_t>(4 + phsSize), p.end());
    return addPayload(inner, seq, true);
  }
  if (type != kFragment && inFragment_) resetFragment();  // the fragment's end never came
  if (type == kAggregation) return addAggregation(p);
  if (type == kFragment) return addFragment(p, seq);
  if (type > kPACI) return base::Fail(fmt::format("packet type not supported ({})", type));
  return addSingle(p);
}

base::Status H265Depacketizer::addSingle(std::span<const std::uint8_t> p) {
  if (withDON_) {
    // RFC 7798 §4.4.1: DONL follows the payload header.
    if (p.size() < 4) return base::Fail("invalid single NAL unit packet (no DONL)");
    const std::int64_t don = absoluteDON(be16(p, 2));
    std::vector<std::uint8_t> nalu;
    nalu.reserve(p.size() - 2);
    nalu.insert(nalu.end(), p.begin(), p.begin() + 2);
    nalu.insert(nalu.end(), p.begin() + 4, p.end());
    return addNALU(std::move(nalu), don);
  }
  if (!HasStartCode(p)) return addNALU(std::vector<std::uint8_t>(p.begin(), p.end()), 0);

  // Some cameras put Annex-B into the payload: a start code first, or
  // several units joined by start codes after the first.
  base::Status st;
  auto add = [&](std::span<const std::uint8_t> u) {
    const auto h = h265::ReadHeader(u);
    base::Status r = h && static_cast<std::uint8_t>(h->Type) < kAggregation
                         ? addNALU(std::vector<std::uint8_t>(u.begin(), u.end()), 0)
                         : base::Fail("invalid NAL unit header in Annex-B payload");
    if (!r && st) st = r;
  };
  static constexpr std::uint8_t sc[] = {0, 0, 1};
  const auto first = std::search(p.begin(), p.end(), std::begin(sc), std::end(sc));
  std::size_t lead = static_cast<std::size_t>(first - p.begin());
  const std::span<const std::uint8_t> rest = p.subspan(lead);
  while (lead > 0 && p[lead - 1] == 0) --lead;
  if (lead > 0) add(p.first(lead));
  for (auto u : h264::SplitAnnexB(rest)) add(u);
  return st;
}

base::Status H265Depacketizer::addAggregation(std::span<const std::uint8_t> p) {
  // RFC 7798 §4.4.2: each unit behind a 16-bit size; with decoding order
  // numbers, DONL before the first and an 8-bit DOND before each other.
  struct Unit {
    std::span<const std::uint8_t> bytes;
    std::uint16_t don;
  };
  std::vector<Unit> units;
  std::size_t off = 2;
  std::uint16_t don = 0;
  while (off < p.size()) {
    if (withDON_) {
      if (units.empty()) {
        if (p.size() - off < 2) return base::Fail("invalid aggregation packet (no DONL)");
        don = be16(p, off);
        off += 2;
      } else {
        don = static_cast<std::uint16_t>(don + p[off] + 1);
        off += 1;
      }
    }
    if (p.size() - off < 2) return base::Fail("invalid aggregation packet (invalid size)");
    const std::size_t size = be16(p, off);
    off += 2;
    if (size < 2 || size > p.size() - off) return base::Fail("invalid aggregation packet (invalid size)");
    const auto unit = p.subspan(off, size);
    // Aggregated units are NAL units proper: no packet type may nest here.
    const auto header = h265::ReadHeader(unit);
    if (!header || static_cast<std::uint8_t>(header->Type) >= kAggregation) {
      return base::Fail("invalid aggregation packet (invalid NAL unit header)");
    }
    units.push_back({unit, don});
    off += size;
  }
  if (units.empty()) return base::Fail("invalid aggregation packet (no NAL units)");
  base::Status st;
  for (const auto& u : units) {
    auto r = addNALU(std::vector<std::uint8_t>(u.bytes.begin(), u.bytes.end()), withDON_ ? absoluteDON(u.don) : 0);
    if (!r && st) st = r;
  }
  return st;
}

base::Status H265Depacketizer::addFragment(std::span<const std::uint8_t> p, std::uint16_t seq) {
  // RFC 7798 §4.4.3: payload header, FU header (S, E, FuType), DONL in the
  // first fragment only, then the fragment of the unit's payload.
  if (p.size() < 3) return base::Fail("invalid FU packet (too short)");
  const bool start = (p[2] & 0x80) != 0;
  const bool end = (p[2] & 0x40) != 0;
  const std::uint8_t fuType = p[2] & 0x3f;
  if (start && end) return base::Fail("invalid FU packet (start and end bit both set)");
  if (fuType >= kAggregation) return base::Fail(fmt::format("invalid FU packet (FuType {})", fuType));
  if (start) {
    std::size_t off = 3;
    std::optional<std::uint16_t> don;
    if (withDON_) {
      if (p.size() < 5) return base::Fail("invalid FU packet (no DONL)");
      don = be16(p, 3);
      off = 5;
    }
    if (p.size() - off > kMaxNALUBytes) {
      resetFragment();
      return base::Fail(fmt::format("NAL unit size ({}) is too big, maximum is {}", p.size() - off, kMaxNALUBytes));
    }
    // The unit's header: F, LayerId and TID from the payload header, its type from the FU header.
    const std::uint8_t header[] = {static_cast<std::uint8_t>((p[0] & 0x81) | (fuType << 1)), p[1]};
    beginFragment(header, p.subspan(off));
    fragmentDON_ = don ? absoluteDON(*don) : 0;
    return {};
  }
  if (!inFragment_) {
    return base::Fail("received a non-starting fragment without any previous starting fragment");
  }
  // A lost or reordered fragment corrupts the NAL unit it belonged to; only that unit is lost.
  if (seq != static_cast<std::uint16_t>(lastSeq_ + 1)) {
    resetFragment();
    return base::Fail("discarding frame since a RTP packet is missing");
  }
  if (((fragment_[0] >> 1) & 0x3f) != fuType) {
    resetFragment();
    return base::Fail("invalid FU packet (FuType changed within a unit)");
  }
  if (fragment_.size() + (p.size() - 3) > kMaxNALUBytes) {
    const std::size_t size = fragment_.size() + (p.size() - 3);
    resetFragment();
    return base::Fail(fmt::format("NAL unit size ({}) is too big, maximum is {}", size, kMaxNALUBytes));
  }
  fragment_.insert(fragment_.end(), p.begin() + 3, p.end());
  if (!end) return {};
  return addNALU(takeFragment(), fragmentDON_);
}

base::Result<H265FormatParameters> ReadH265FormatParameters(
    std::span<const std::pair<std::string, std::string>> fmtp) {
  H265FormatParameters out;
  std::vector<std::uint8_t> vps, sps, pps;
  // Cameras list sets in any order, leave out the padding, keep a start
  // code in front, or put a set under the wrong name; each is taken by its
  // own NAL unit type.
  auto collect = [&](std::string_view value) {
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      auto bytes = DecodeBase64(base::Trim(value.substr(0, comma)));
      value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
      if (!bytes) continue;
      for (std::size_t zeros : {3, 2}) {
        if (bytes->size() > zeros + 1 &&
            std::all_of(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(zeros), [](auto b) { return b == 0; }) &&
            (*bytes)[zeros] == 1) {
          bytes->erase(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(zeros + 1));
          break;
        }
      }
      const auto header = h265::ReadHeader(*bytes);
      if (!header) continue;
      if (header->Type == h265::NALUType::VPS && vps.empty()) vps = std::move(*bytes);
      else if (header->Type == h265::NALUType::SPS && sps.empty() && h265::ParseSPS(*bytes)) sps = std::move(*bytes);
      else if (header->Type == h265::NALUType::PPS && pps.empty()) pps = std::move(*bytes);
    }
  };
  for (const auto& [key, value] : fmtp) {
    if (base::EqualFold(key, "sprop-vps") || base::EqualFold(key, "sprop-sps") || base::EqualFold(key, "sprop-pps")) {
      collect(value);
    } else if (base::EqualFold(key, "sprop-max-don-diff")) {
      const std::string_view v = base::Trim(value);
      std::uint32_t n = 0;
      const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // RFC 7798 §7.1: an integer from 0 to 32767.
      if (v.empty() || ec != std::errc() || ptr != v.data() + v.size() || n > 32767) {
        return base::Fail(fmt::format("invalid sprop-max-don-diff ({})", value));
      }
      out.MaxDonDiff = n;
    }
  }
  if (!vps.empty() && !sps.empty() && !pps.empty()) {
    out.VPS = std::move(vps);
    out.SPS = std::move(sps);
    out.PPS = std::move(pps);
  }
  return out;
}

}  // namespace vistrel::rtspclient

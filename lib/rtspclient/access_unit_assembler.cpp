#include "lib/rtspclient/access_unit_assembler.h"

#include <algorithm>

#include <fmt/format.h>

namespace vistrel::rtspclient {

bool HasStartCode(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t sc[] = {0, 0, 1};
  return std::search(b.begin(), b.end(), std::begin(sc), std::end(sc)) != b.end();
}

base::Status AccessUnitAssembler::Decode(const RTPPacket& pkt, const Emit& emit) {
  // A new timestamp closes the unit in progress even without a marker; the
  // closed unit keeps its own timestamp, not that of the packet that closed it.
  if (haveAU_ && pkt.Timestamp != au_.Timestamp) {
    resetFragment();
    finish(emit);
  }
  if (!haveAU_) {
    au_.Timestamp = pkt.Timestamp;
    haveAU_ = true;
    // More of a picture whose unit a marker already closed: this camera
    // marks every slice (or every NAL unit). From here on only a new
    // timestamp closes a unit. The rest of this one picture is dropped, as
    // a second unit with the same time would be worse than a partial one.
    if (markerClosesUnit_ && lastMarked_ && *lastMarked_ == pkt.Timestamp) {
      markerClosesUnit_ = false;
      discarding_ = true;
    }
  }
  base::Status st = addPayload(pkt);
  lastSeq_ = pkt.SequenceNumber;
  if (pkt.Marker) {
    // The marker sits on the last packet of the access unit (RFC 6184
    // §5.1, RFC 7798 §4.1): a fragment still open here can never be
    // completed.
    resetFragment();
    if (markerClosesUnit_) {
      lastMarked_ = pkt.Timestamp;
      finish(emit);
    }
  }
  return st;
}

void AccessUnitAssembler::finish(const Emit& emit) {
  if (!discarding_ && !au_.NALUs.empty() && emit) {
    arrange(au_);
    emit(std::move(au_));
  }
  unitClosed();
  au_ = AccessUnit{};
  auBytes_ = 0;
  haveAU_ = false;
  discarding_ = false;
}

void AccessUnitAssembler::beginFragment(std::span<const std::uint8_t> header, std::span<const std::uint8_t> first) {
  fragment_.reserve(std::max(fragmentHint_, header.size() + first.size()));
  fragment_.assign(header.begin(), header.end());
  fragment_.insert(fragment_.end(), first.begin(), first.end());
  inFragment_ = true;
}

std::vector<std::uint8_t> AccessUnitAssembler::takeFragment() {
  fragmentHint_ = fragment_.size();
  std::vector<std::uint8_t> nalu = std::move(fragment_);
  resetFragment();
  return nalu;
}

base::Status AccessUnitAssembler::addNALU(std::vector<std::uint8_t> nalu) {
  if (discarding_) return base::Fail("access unit is being discarded");
  if (nalu.size() > kMaxNALUBytes) {
    return base::Fail(fmt::format("NAL unit size ({}) is too big, maximum is {}", nalu.size(), kMaxNALUBytes));
  }
  if (au_.NALUs.size() + 1 > kMaxNALUsPerAccessUnit) {
    discarding_ = true;
    au_.NALUs.clear();
    return base::Fail(fmt::format("NAL unit count exceeds maximum allowed ({})", kMaxNALUsPerAccessUnit));
  }
  if (auBytes_ + nalu.size() > kMaxAccessUnitBytes) {
    discarding_ = true;
    au_.NALUs.clear();
    return base::Fail(fmt::format("access unit size ({}) is too big, maximum is {}", auBytes_ + nalu.size(),
                                  kMaxAccessUnitBytes));
  }
  auBytes_ += nalu.size();
  au_.NALUs.push_back(std::move(nalu));
  return {};
}

}  // namespace vistrel::rtspclient

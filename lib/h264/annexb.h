#pragma once
// Annex-B byte streams: NAL units separated by 00 00 01 or 00 00 00 01.

#include <cstdint>
#include <span>
#include <vector>

namespace vistrel::h264 {

// The NAL units of an Annex-B stream, without their start codes, as views
// into `stream`. Bytes before the first start code are ignored; trailing
// zero bytes of a unit (the next start code's leading zero) are removed.
std::vector<std::span<const std::uint8_t>> SplitAnnexB(std::span<const std::uint8_t> stream);

}  // namespace vistrel::h264

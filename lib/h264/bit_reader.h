#pragma once
// Reading H.264 syntax elements (ITU-T H.264 §7.2, §9.1): the payload
// without emulation prevention, read with the shared bit reader.

#include <cstdint>
#include <span>
#include <vector>

#include "lib/base/bit_reader.h"

namespace vistrel::h264 {

// The raw byte sequence payload of a NAL unit: emulation-prevention bytes
// (00 00 03 -> 00 00, §7.4.1) removed.
std::vector<std::uint8_t> UnescapeRBSP(std::span<const std::uint8_t> nalu);

using base::BitReader;

}  // namespace vistrel::h264

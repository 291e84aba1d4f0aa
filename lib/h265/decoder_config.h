#pragma once
// The HEVC decoder configuration record (ISO/IEC 14496-15 §8.3.3.1): the
// payload of an hvcC box.

#include <cstdint>
#include <span>
#include <vector>

#include "lib/base/error.h"

namespace vistrel::h265 {

// The record for one VPS, SPS and PPS, each a NAL unit without start code,
// with 4-byte NAL unit lengths. The arrays are marked complete: samples
// carry no parameter sets of their own. A set that does not parse, or is of
// the wrong type, is refused with a ParameterSetError.
base::Result<std::vector<std::uint8_t>> HEVCDecoderConfig(std::span<const std::uint8_t> vps,
                                                          std::span<const std::uint8_t> sps,
                                                          std::span<const std::uint8_t> pps);

}  // namespace vistrel::h265

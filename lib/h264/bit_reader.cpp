/*
 * Copies a NAL unit while counting consecutive zeros, to drop emulation-prevention bytes.
 */
#include "lib/h264/bit_reader.h"

namespace vistrel::h264 {

std::vector<std::uint8_t> UnescapeRBSP(std::span<const std::uint8_t> nalu) {
  std::vector<std::uint8_t> out;
  out.reserve(nalu.size());
  int zeros = 0;
  for (std::uint8_t b : nalu) {
    if (zeros >= 2 && b == 3) {
      // The count restarts, so 00 00 03 03 keeps the second 03.
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

}  // namespace vistrel::h264

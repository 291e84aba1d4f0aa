/*
 * Walks a byte span bit by bit, with one position and one sticky failure flag shared by the calls.
 * ReadSE builds on ReadUE, which builds on ReadBits, so a failure at the bottom comes out as 0 at
 * each level.
 */
#include "lib/base/bit_reader.h"

namespace vistrel::base {

std::uint32_t BitReader::ReadBits(unsigned n) {
  if (failed_) return 0;
  if (n > 32 || n > bytes_.size() * 8 - pos_) {
    failed_ = true;
    return 0;
  }
  std::uint32_t v = 0;
  for (unsigned i = 0; i < n; ++i, ++pos_) {
    v = (v << 1) | ((bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
  }
  return v;
}

void BitReader::SkipBits(std::size_t n) {
  if (failed_) return;
  if (n > bytes_.size() * 8 - pos_) {
    failed_ = true;
    return;
  }
  pos_ += n;
}

std::uint32_t BitReader::ReadUE() {
  unsigned zeros = 0;
  while (!failed_ && ReadBits(1) == 0) {
    if (++zeros > 31) {
      failed_ = true;
      return 0;
    }
  }
  if (failed_) return 0;
  if (zeros == 0) return 0;
  // Bits 00101 give two zeros, then 3 + 1 = 4.
  const std::uint64_t v = (std::uint64_t{1} << zeros) - 1 + ReadBits(zeros);
  if (failed_ || v > 0xffffffffu) {
    failed_ = true;
    return 0;
  }
  return static_cast<std::uint32_t>(v);
}

std::int32_t BitReader::ReadSE() {
  const std::uint32_t k = ReadUE();
  // §9.1.1: k maps to (-1)^(k+1) * Ceil(k / 2).
  const std::int64_t mag = (static_cast<std::int64_t>(k) + 1) / 2;
  // k = 3 gives 2 and k = 4 gives -2.
  return static_cast<std::int32_t>(k % 2 == 1 ? mag : -mag);
}

}  // namespace vistrel::base

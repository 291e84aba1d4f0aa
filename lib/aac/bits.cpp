/*
 * Packs bits into bytes from the top bit down, and copies a bit range by moving up to 32 bits at a
 * time from a reader to a writer.
 */
#include "lib/aac/bits.h"

namespace vistrel::aac {

void BitWriter::WriteBits(std::uint32_t value, unsigned n) {
  for (unsigned i = n; i-- > 0;) {
    // Starting at 8 makes the first bit push a byte, so back() has one to write to.
    if (used_ == 8) {
      bytes_.push_back(0);
      used_ = 0;
    }
    bytes_.back() |= std::uint8_t(((value >> i) & 1u) << (7 - used_));
    ++used_;
  }
}

std::vector<std::uint8_t> BitWriter::Finish() && { return std::move(bytes_); }

std::vector<std::uint8_t> CopyBits(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t to) {
  BitReader r(bytes);
  r.SkipBits(from);
  BitWriter w;
  for (std::size_t left = to - from; left > 0;) {
    const unsigned n = left > 32 ? 32 : unsigned(left);
    w.WriteBits(r.ReadBits(n), n);
    left -= n;
  }
  return std::move(w).Finish();
}

}  // namespace vistrel::aac

#pragma once
// Bit-level reading and writing for MPEG-4 audio syntax, most significant bit
// first; reading is the shared bit reader's.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "lib/base/bit_reader.h"

namespace vistrel::aac {

using base::BitReader;

class BitWriter {
 public:
  // The low `n` bits of `value`, up to 32.
  void WriteBits(std::uint32_t value, unsigned n);
  // Pads the last byte with zero bits and hands the bytes over.
  std::vector<std::uint8_t> Finish() &&;

 private:
  std::vector<std::uint8_t> bytes_;
  unsigned used_ = 8;  // bits taken in the last byte
};

// The bits [from, to) of `bytes` as whole bytes, zero-padded at the end: how
// a configuration embedded at an odd bit offset is handed on by itself.
std::vector<std::uint8_t> CopyBits(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t to);

}  // namespace vistrel::aac

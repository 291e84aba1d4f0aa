#pragma once
// Bit-level reading and writing for MPEG-4 audio syntax, most significant bit
// first. The reader's failure is sticky: reads past the end return 0 and set
// Failed(), so a parser checks once after a group of fields.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace vistrel::aac {

class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Up to 32 bits.
  std::uint32_t ReadBits(unsigned n);
  bool ReadFlag() { return ReadBits(1) != 0; }
  void SkipBits(std::size_t n);

  bool Failed() const { return failed_; }
  std::size_t Position() const { return pos_; }
  std::size_t BitsLeft() const { return failed_ ? 0 : bytes_.size() * 8 - pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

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

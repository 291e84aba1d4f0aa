#pragma once
// Reading bit-packed syntax, most significant bit first, as the video and
// audio standards write it (ITU-T H.264 §7.2 and H.265 §7.2, ISO/IEC
// 14496-3). Every read is bounds-checked; the first read past the end sets
// a sticky failure flag and later reads return 0, so a parser checks
// Failed() once at the end of a group of fields instead of after every
// element.

#include <cstddef>
#include <cstdint>
#include <span>

namespace vistrel::base {

class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Up to 32 bits.
  std::uint32_t ReadBits(unsigned n);
  bool ReadFlag() { return ReadBits(1) != 0; }
  void SkipBits(std::size_t n);
  // ue(v): unsigned exp-Golomb; more than 31 leading zeros fails (no
  // element of the syntax we read is that large).
  std::uint32_t ReadUE();
  // se(v): signed exp-Golomb.
  std::int32_t ReadSE();

  bool Failed() const { return failed_; }
  std::size_t Position() const { return pos_; }
  std::size_t BitsLeft() const { return failed_ ? 0 : bytes_.size() * 8 - pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace vistrel::base

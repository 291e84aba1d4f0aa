#pragma once
// Reading H.264 syntax elements (ITU-T H.264 §7.2, §9.1). Every read is
// bounds-checked; the first read past the end sets a sticky failure flag and
// later reads return 0, so a parser checks Failed() once at the end of a
// group of fields instead of after every element.

#include <cstdint>
#include <span>
#include <vector>

namespace vistrel::h264 {

// The raw byte sequence payload of a NAL unit: emulation-prevention bytes
// (00 00 03 -> 00 00, §7.4.1) removed.
std::vector<std::uint8_t> UnescapeRBSP(std::span<const std::uint8_t> nalu);

class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Up to 32 bits, most significant first.
  std::uint32_t ReadBits(unsigned n);
  bool ReadFlag() { return ReadBits(1) != 0; }
  void SkipBits(std::size_t n);
  // ue(v): unsigned exp-Golomb; more than 31 leading zeros fails (no
  // element of the syntax we read is that large).
  std::uint32_t ReadUE();
  // se(v): signed exp-Golomb.
  std::int32_t ReadSE();

  bool Failed() const { return failed_; }
  std::size_t BitsLeft() const { return failed_ ? 0 : bytes_.size() * 8 - pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace vistrel::h264

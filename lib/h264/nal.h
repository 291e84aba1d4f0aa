#pragma once
// NAL unit types of H.264 (ITU-T H.264 Table 7-1) and the one-byte header.

#include <cstdint>
#include <span>

namespace vistrel::h264 {

enum class NALUType : std::uint8_t {
  NonIDR = 1,
  DataPartitionA = 2,
  DataPartitionB = 3,
  DataPartitionC = 4,
  IDR = 5,
  SEI = 6,
  SPS = 7,
  PPS = 8,
  AccessUnitDelimiter = 9,
  EndOfSequence = 10,
  EndOfStream = 11,
  FillerData = 12,
  SPSExtension = 13,
};

// The type of a NAL unit given without its start code; 0 for an empty unit.
inline NALUType TypeOf(std::span<const std::uint8_t> nalu) {
  return static_cast<NALUType>(nalu.empty() ? 0 : (nalu[0] & 0x1f));
}

// Whether the unit carries coded slice data of a picture.
inline bool IsSlice(NALUType t) { return t == NALUType::NonIDR || t == NALUType::IDR; }

}  // namespace vistrel::h264

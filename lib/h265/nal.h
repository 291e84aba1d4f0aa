#pragma once
// NAL unit types of H.265 (ITU-T H.265 Table 7-1) and the two-byte header
// (§7.3.1.2).

#include <cstdint>
#include <optional>
#include <span>

namespace vistrel::h265 {

enum class NALUType : std::uint8_t {
  TrailN = 0,
  TrailR = 1,
  TsaN = 2,
  TsaR = 3,
  StsaN = 4,
  StsaR = 5,
  RadlN = 6,
  RadlR = 7,
  RaslN = 8,
  RaslR = 9,
  BlaWLp = 16,
  BlaWRadl = 17,
  BlaNLp = 18,
  IdrWRadl = 19,
  IdrNLp = 20,
  Cra = 21,
  VPS = 32,
  SPS = 33,
  PPS = 34,
  AccessUnitDelimiter = 35,
  EndOfSequence = 36,
  EndOfBitstream = 37,
  FillerData = 38,
  PrefixSEI = 39,
  SuffixSEI = 40,
};

struct NALUHeader {
  NALUType Type = NALUType::TrailN;
  std::uint8_t LayerID = 0;     // nuh_layer_id, 0 for the base layer
  std::uint8_t TemporalID = 0;  // TemporalId, nuh_temporal_id_plus1 - 1
};

// The header of a NAL unit given without its start code. Refused (nullopt)
// when shorter than two bytes, with forbidden_zero_bit set, or with
// nuh_temporal_id_plus1 zero, which §7.4.2.2 forbids.
inline std::optional<NALUHeader> ReadHeader(std::span<const std::uint8_t> nalu) {
  if (nalu.size() < 2 || (nalu[0] & 0x80) != 0 || (nalu[1] & 0x07) == 0) return std::nullopt;
  NALUHeader h;
  h.Type = static_cast<NALUType>((nalu[0] >> 1) & 0x3f);
  h.LayerID = static_cast<std::uint8_t>(((nalu[0] & 1) << 5) | (nalu[1] >> 3));
  h.TemporalID = static_cast<std::uint8_t>((nalu[1] & 0x07) - 1);
  return h;
}

// Types 0..31 carry slice segments of a picture.
inline bool IsVCL(NALUType t) { return static_cast<std::uint8_t>(t) < 32; }
// Intra random access points (16..23; 22 and 23 are reserved IRAP types):
// decoding can start here.
inline bool IsIRAP(NALUType t) {
  const auto v = static_cast<std::uint8_t>(t);
  return v >= 16 && v <= 23;
}
inline bool IsIDR(NALUType t) { return t == NALUType::IdrWRadl || t == NALUType::IdrNLp; }
inline bool IsBLA(NALUType t) {
  return t == NALUType::BlaWLp || t == NALUType::BlaWRadl || t == NALUType::BlaNLp;
}
// Leading pictures that reference pictures before their IRAP: undecodable
// when decoding starts at that IRAP (a CRA opening the stream, or a BLA).
inline bool IsRASL(NALUType t) { return t == NALUType::RaslN || t == NALUType::RaslR; }
inline bool IsRADL(NALUType t) { return t == NALUType::RadlN || t == NALUType::RadlR; }
inline bool IsParameterSet(NALUType t) {
  return t == NALUType::VPS || t == NALUType::SPS || t == NALUType::PPS;
}

}  // namespace vistrel::h265

/*
 * Builds the hvcC payload from one VPS, SPS and PPS. The inputs are validated first, so no byte is
 * written for a refused set; the general fields are then taken from the parsed SPS, with the
 * parallelism hint also using the PPS. The three units follow unchanged, each in an array of its
 * own.
 */
#include "lib/h265/decoder_config.h"

#include "lib/h265/nal.h"
#include "lib/h265/sps.h"

namespace vistrel::h265 {
namespace {

void put16(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// §8.3.3.1.2: parallelismType only means something beside a nonzero
// min_spatial_segmentation_idc; 0 is "mixed or unknown".
std::uint8_t parallelismType(const SPS& s, const PPS& p) {
  if (s.MinSpatialSegmentationIDC == 0) return 0;
  // Both tools together count as mixed, so this test must come before those for a single tool.
  if (p.TilesEnabled && p.EntropyCodingSync) return 0;
  if (p.EntropyCodingSync) return 3;
  if (p.TilesEnabled) return 2;
  return 1;  // slices
}

}  // namespace

base::Result<std::vector<std::uint8_t>> HEVCDecoderConfig(std::span<const std::uint8_t> vps,
                                                          std::span<const std::uint8_t> sps,
                                                          std::span<const std::uint8_t> pps) {
  const auto vpsHeader = ReadHeader(vps);
  // The header suffices here, since no field of the record is taken from the VPS.
  if (!vpsHeader || vpsHeader->Type != NALUType::VPS) {
    return base::Fail(base::WithDetail<ParameterSetError>("invalid VPS: not a video parameter set",
                                                          ParameterSetError::Kind::WrongType));
  }
  auto s = ParseSPS(sps);
  if (!s) return tl::unexpected(s.error());
  auto p = ParsePPS(pps);
  if (!p) return tl::unexpected(p.error());
  // Unit lengths are written with put16, which would drop higher bits.
  if (vps.size() > 0xffff || sps.size() > 0xffff || pps.size() > 0xffff) {
    return base::Fail(base::WithDetail<ParameterSetError>("parameter set too large",
                                                          ParameterSetError::Kind::OutOfRange));
  }
  const ProfileTierLevel& ptl = s->PTL;
  std::vector<std::uint8_t> out;
  out.reserve(23 + 3 * 5 + vps.size() + sps.size() + pps.size());
  out.push_back(1);  // configurationVersion
  // Two bits of profile space, one of tier, five of profile: space 0, high tier and profile 2 give
  // 0x22.
  out.push_back(static_cast<std::uint8_t>((ptl.ProfileSpace << 6) | (ptl.HighTier ? 0x20 : 0) | (ptl.ProfileIDC & 0x1f)));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(ptl.CompatibilityFlags >> shift));
  out.insert(out.end(), ptl.ConstraintFlags.begin(), ptl.ConstraintFlags.end());
  out.push_back(ptl.LevelIDC);
  // The parser caps the value at 4095, so it cannot touch the four reserved one bits above it.
  put16(out, 0xf000 | s->MinSpatialSegmentationIDC);
  out.push_back(static_cast<std::uint8_t>(0xfc | parallelismType(*s, *p)));
  out.push_back(static_cast<std::uint8_t>(0xfc | s->ChromaFormatIDC));
  out.push_back(static_cast<std::uint8_t>(0xf8 | (s->BitDepthLuma - 8)));
  out.push_back(static_cast<std::uint8_t>(0xf8 | (s->BitDepthChroma - 8)));
  put16(out, 0);  // avgFrameRate: unspecified
  // constantFrameRate 0 (unknown), numTemporalLayers, temporalIdNested,
  // lengthSizeMinusOne 3.
  out.push_back(static_cast<std::uint8_t>((s->MaxSubLayers << 3) | (s->TemporalIDNesting ? 0x04 : 0) | 3));
  out.push_back(3);  // numOfArrays
  for (auto [type, nalu] : {std::pair{NALUType::VPS, vps}, std::pair{NALUType::SPS, sps}, std::pair{NALUType::PPS, pps}}) {
    // The top bit marks the array complete; the VPS, type 32, gives 0xa0.
    out.push_back(static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(type)));  // array_completeness 1
    put16(out, 1);  // numNalus
    put16(out, nalu.size());
    out.insert(out.end(), nalu.begin(), nalu.end());
  }
  return out;
}

}  // namespace vistrel::h265

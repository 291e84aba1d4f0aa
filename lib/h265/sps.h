#pragma once
// Sequence and picture parameter sets of H.265 (ITU-T H.265 §7.3.2.2,
// §7.3.2.3, Annex E): what a muxer needs to describe the stream, name its
// codec and give decode times to reordered pictures.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "lib/base/error.h"

namespace vistrel::h265 {

// Why a parameter set was refused, so that callers decide by kind rather
// than by text.
struct ParameterSetError : base::ErrorDetail {
  enum class Kind {
    WrongType,    // not the NAL unit type asked for
    Truncated,    // the syntax ran past the end of the unit
    OutOfRange,   // a value the syntax does not allow
    Unsupported,  // valid, but nothing this reader handles (layered streams)
  };
  Kind What;
  explicit ParameterSetError(Kind k) : What(k) {}
};

// The general part of profile_tier_level (§7.3.3); sub-layer fields are
// read past, not kept.
struct ProfileTierLevel {
  std::uint8_t ProfileSpace = 0;
  bool HighTier = false;
  std::uint8_t ProfileIDC = 0;
  std::uint32_t CompatibilityFlags = 0;  // flag j at bit 31 - j, as in the stream
  // progressive_source, interlaced_source, non_packed_constraint,
  // frame_only_constraint and the 44 bits after them, as in the stream.
  std::array<std::uint8_t, 6> ConstraintFlags{};
  std::uint8_t LevelIDC = 0;  // 30 times the level number
};

struct SPS {
  std::uint8_t VPSID = 0;
  std::uint8_t MaxSubLayers = 1;  // sps_max_sub_layers_minus1 + 1
  bool TemporalIDNesting = false;
  ProfileTierLevel PTL;
  std::uint32_t ID = 0;

  std::uint32_t ChromaFormatIDC = 1;
  bool SeparateColourPlane = false;
  std::uint32_t CodedWidth = 0;   // pic_width_in_luma_samples
  std::uint32_t CodedHeight = 0;  // pic_height_in_luma_samples
  std::uint32_t Width = 0;        // conformance window applied
  std::uint32_t Height = 0;
  std::uint32_t BitDepthLuma = 8;
  std::uint32_t BitDepthChroma = 8;
  std::uint32_t Log2MaxPicOrderCntLsb = 4;

  // Of the highest sub-layer, which is what a player decoding all of them
  // must allow for.
  std::uint32_t MaxDecPicBuffering = 1;  // sps_max_dec_pic_buffering_minus1 + 1
  std::uint32_t MaxNumReorderPics = 0;

  bool TimingInfoPresent = false;
  std::uint32_t NumUnitsInTick = 0;
  std::uint32_t TimeScale = 0;
  std::uint32_t MinSpatialSegmentationIDC = 0;  // 0 without bitstream restriction

  // The RFC 6381 codecs parameter for an hvc1 sample entry: profile space
  // and profile, the compatibility flags reversed, tier and level, then the
  // constraint bytes without trailing zero bytes, e.g. "hvc1.1.6.L93.B0".
  std::string Codec() const;
};

// Parses a sequence parameter set of the base layer given as one NAL unit
// without start code. Malformed or truncated sets are refused with a
// ParameterSetError.
base::Result<SPS> ParseSPS(std::span<const std::uint8_t> nalu);

// The leading fields of a picture parameter set.
struct PPS {
  std::uint32_t ID = 0;
  std::uint32_t SPSID = 0;
  bool TilesEnabled = false;
  bool EntropyCodingSync = false;
};
base::Result<PPS> ParsePPS(std::span<const std::uint8_t> nalu);

}  // namespace vistrel::h265

#pragma once
// Sequence and picture parameter sets (ITU-T H.264 §7.3.2.1, §7.3.2.2, Annex
// E): what a muxer needs to describe the stream and to give decode times to
// reordered pictures.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace vistrel::h264 {

struct SPS {
  std::uint8_t profileIdc = 0;
  std::uint8_t constraintFlags = 0;  // constraint_set0..5 and reserved bits, as in the byte
  std::uint8_t levelIdc = 0;
  std::uint32_t id = 0;

  std::uint32_t chromaFormatIdc = 1;
  bool separateColourPlane = false;
  std::uint32_t bitDepthLuma = 8;
  std::uint32_t bitDepthChroma = 8;

  std::uint32_t log2MaxFrameNum = 4;
  std::uint32_t picOrderCntType = 0;
  std::uint32_t log2MaxPicOrderCntLsb = 0;  // type 0 only
  bool deltaPicOrderAlwaysZero = false;      // type 1 only
  std::uint32_t numRefFramesInPicOrderCntCycle = 0;
  std::uint32_t maxNumRefFrames = 0;
  bool frameMbsOnly = true;

  std::uint32_t width = 0;   // pixels, cropping applied
  std::uint32_t height = 0;  // pixels, cropping applied
  std::uint32_t widthInMbs = 0;
  std::uint32_t frameHeightInMbs = 0;

  bool timingInfoPresent = false;
  std::uint32_t numUnitsInTick = 0;
  std::uint32_t timeScale = 0;
  bool fixedFrameRate = false;

  bool bitstreamRestriction = false;
  std::uint32_t maxNumReorderFrames = 0;
  std::uint32_t maxDecFrameBuffering = 0;

  // "avc1." and profile, constraint flags and level as six lower-case hex digits.
  std::string Codec() const;
  // time_scale / (2 * num_units_in_tick) when timing information is present.
  std::optional<double> FrameRate() const;
  // How many pictures may precede another in decode order and follow it in
  // output order. Without a bitstream restriction this is the largest the
  // profile and level allow (§E.2.1: max_num_reorder_frames is then inferred
  // to be MaxDpbFrames), except where the stream cannot reorder at all.
  std::uint32_t ReorderDepth() const;
  // MaxDpbFrames of Table A-1 for this picture size and level.
  std::uint32_t MaxDpbFrames() const;
};

// Parses a sequence parameter set given as one NAL unit without start code.
// Malformed or truncated sets are refused.
base::Result<SPS> ParseSPS(std::span<const std::uint8_t> nalu);

// The pic_parameter_set_id and seq_parameter_set_id of a picture parameter set.
struct PPSIDs {
  std::uint32_t id = 0;
  std::uint32_t spsID = 0;
};
base::Result<PPSIDs> ParsePPSIDs(std::span<const std::uint8_t> nalu);

// The AVC decoder configuration record (ISO/IEC 14496-15 §5.3.3.1) for one
// SPS and one PPS, with 4-byte NAL unit lengths.
base::Result<std::vector<std::uint8_t>> AVCDecoderConfig(std::span<const std::uint8_t> sps,
                                                         std::span<const std::uint8_t> pps);

}  // namespace vistrel::h264

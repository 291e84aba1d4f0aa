/*
 * Decodes H.264 parameter sets into the values a muxer needs and packs an SPS and a PPS into a
 * decoder configuration record. ParseSPS checks the unit type, removes the header byte and the
 * escapes, then walks the payload in bitstream order; many fields have variable length, so unused
 * ones must still be read to reach the next. The reader remembers a failure, so Failed() is
 * checked after groups of reads rather than after each one. ReorderDepth, MaxDpbFrames and
 * FrameRate work from the filled struct, and AVCDecoderConfig runs ParseSPS itself.
 */
#include "lib/h264/sps.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "lib/h264/bit_reader.h"
#include "lib/h264/nal.h"

namespace vistrel::h264 {
namespace {

// Profiles whose SPS carries chroma format, bit depths and scaling lists (§7.3.2.1.1).
bool hasChromaInfo(std::uint8_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83:
    case 86: case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

// Decodes the deltas just to find where the list ends. Once next is 0 the remaining entries take
// no bits, so the loop counts on without reading: a first delta of -8 gives (8 - 8 + 256) % 256 =
// 0 and the list costs a single read.
void skipScalingList(BitReader& r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && !r.Failed(); ++j) {
    if (next != 0) {
      const std::int32_t delta = r.ReadSE();
      if (delta < -128 || delta > 127) {
        // Out of range per §7.4.2.1.1.1; treat as malformed.
        r.SkipBits(~std::size_t{0});
        return;
      }
      // Adding 256 keeps the dividend non-negative for deltas down to -128, so next stays in
      // 0..255: last 8 with delta -10 wraps to 254.
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
}

void skipHRD(BitReader& r) {
  const std::uint32_t cpbCount = r.ReadUE() + 1;
  if (cpbCount > 32) {
    // This helper returns nothing, so it reports a bad count through the reader: the oversized
    // skip marks it failed, and ParseSPS then refuses the set.
    r.SkipBits(~std::size_t{0});
    return;
  }
  r.SkipBits(8);  // bit_rate_scale, cpb_size_scale
  for (std::uint32_t i = 0; i < cpbCount && !r.Failed(); ++i) {
    r.ReadUE();
    r.ReadUE();
    r.SkipBits(1);
  }
  r.SkipBits(20);  // four delay/length fields of 5 bits
}

base::Status parseVUI(BitReader& r, SPS& s) {
  if (r.ReadFlag()) {  // aspect_ratio_info_present_flag
    if (r.ReadBits(8) == 255) r.SkipBits(32);  // Extended_SAR: sar_width, sar_height
  }
  if (r.ReadFlag()) r.SkipBits(1);  // overscan
  if (r.ReadFlag()) {               // video_signal_type_present_flag
    r.SkipBits(4);
    if (r.ReadFlag()) r.SkipBits(24);  // colour description
  }
  if (r.ReadFlag()) {  // chroma_loc_info_present_flag
    r.ReadUE();
    r.ReadUE();
  }
  s.timingInfoPresent = r.ReadFlag();
  if (s.timingInfoPresent) {
    s.numUnitsInTick = r.ReadBits(32);
    s.timeScale = r.ReadBits(32);
    s.fixedFrameRate = r.ReadFlag();
    // Testing Failed() first leaves a cut-off set to be reported as truncated. A zero
    // numUnitsInTick must not get through, because FrameRate divides by it.
    if (!r.Failed() && (s.numUnitsInTick == 0 || s.timeScale == 0)) {
      return base::Fail("invalid SPS: zero in timing information");
    }
  }
  const bool nalHRD = r.ReadFlag();
  if (nalHRD) skipHRD(r);
  const bool vclHRD = r.ReadFlag();
  if (vclHRD) skipHRD(r);
  // Sent once if either HRD block is present, not once per block; a miscount here would shift the
  // restriction fields read below.
  if (nalHRD || vclHRD) r.SkipBits(1);  // low_delay_hrd_flag
  r.SkipBits(1);                        // pic_struct_present_flag
  s.bitstreamRestriction = r.ReadFlag();
  if (s.bitstreamRestriction) {
    r.SkipBits(1);
    for (int i = 0; i < 4; ++i) r.ReadUE();
    s.maxNumReorderFrames = r.ReadUE();
    s.maxDecFrameBuffering = r.ReadUE();
    // ReorderDepth returns this value unchanged, so the bound also limits what callers get for a
    // parsed set.
    if (!r.Failed() && s.maxNumReorderFrames > 16) {
      return base::Fail("invalid SPS: max_num_reorder_frames above 16");
    }
  }
  return {};
}

}  // namespace

std::string SPS::Codec() const {
  // The three bytes are printed as read: profile 100, flags 0 and level 31 give avc1.64001f.
  return fmt::format("avc1.{:02x}{:02x}{:02x}", profileIdc, constraintFlags, levelIdc);
}

std::optional<double> SPS::FrameRate() const {
  if (!timingInfoPresent) return std::nullopt;
  // A tick lasts one field and a frame two, hence the factor 2: 60000 / (2 * 1001) is about 29.97.
  // The division relies on ParseSPS having refused a zero tick.
  return static_cast<double>(timeScale) / (2.0 * static_cast<double>(numUnitsInTick));
}

std::uint32_t SPS::MaxDpbFrames() const {
  // Table A-1, MaxDpbMbs by level; level 11 with constraint_set3 is level 1b.
  std::uint32_t maxDpbMbs;
  switch (levelIdc) {
    case 9: case 10: maxDpbMbs = 396; break;
    case 11: maxDpbMbs = (constraintFlags & 0x10) ? 396 : 900; break;
    case 12: case 13: case 20: maxDpbMbs = 2376; break;
    case 21: maxDpbMbs = 4752; break;
    case 22: case 30: maxDpbMbs = 8100; break;
    case 31: maxDpbMbs = 18000; break;
    case 32: maxDpbMbs = 20480; break;
    case 40: case 41: maxDpbMbs = 32768; break;
    case 42: maxDpbMbs = 34816; break;
    case 50: maxDpbMbs = 110400; break;
    case 51: case 52: maxDpbMbs = 184320; break;
    // Takes in the levels above 52 and also unlisted values, so an unknown level errs towards a
    // deeper buffer.
    default: maxDpbMbs = 696320; break;
  }
  const std::uint64_t mbs = std::uint64_t{widthInMbs} * frameHeightInMbs;
  if (mbs == 0) return 16;
  // Whole frames that fit, at most 16. For 1920x1088 at level 40, 120 * 68 = 8160 macroblocks and
  // 32768 / 8160 gives 4.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(maxDpbMbs / mbs, 16));
}

std::uint32_t SPS::ReorderDepth() const {
  // The order of the tests matters: an explicit limit from the stream wins over anything inferred
  // from the order count type or the profile, and the level's maximum is the last resort.
  if (bitstreamRestriction) return maxNumReorderFrames;
  // §8.2.1.3: with picture order count type 2 output order is decode order.
  if (picOrderCntType == 2) return 0;
  // Baseline and the intra-only profiles have no B slices.
  const bool intraOnly = (constraintFlags & 0x10) &&
                         (profileIdc == 44 || profileIdc == 100 || profileIdc == 110 ||
                          profileIdc == 122 || profileIdc == 244);
  if (profileIdc == 66 || profileIdc == 44 || intraOnly) return 0;
  return MaxDpbFrames();
}

base::Result<SPS> ParseSPS(std::span<const std::uint8_t> nalu) {
  if (nalu.empty() || TypeOf(nalu) != NALUType::SPS) {
    return base::Fail("invalid SPS: not a sequence parameter set");
  }
  const std::vector<std::uint8_t> rbsp = UnescapeRBSP(nalu.subspan(1));
  BitReader r(rbsp);
  SPS s;
  s.profileIdc = static_cast<std::uint8_t>(r.ReadBits(8));
  s.constraintFlags = static_cast<std::uint8_t>(r.ReadBits(8));
  s.levelIdc = static_cast<std::uint8_t>(r.ReadBits(8));
  s.id = r.ReadUE();
  if (r.Failed()) return base::Fail("invalid SPS: truncated");
  if (s.id > 31) return base::Fail("invalid SPS: seq_parameter_set_id above 31");

  // Other profiles send none of these fields and keep the struct's defaults, 4:2:0 with 8 bits.
  if (hasChromaInfo(s.profileIdc)) {
    s.chromaFormatIdc = r.ReadUE();
    if (s.chromaFormatIdc > 3) return base::Fail("invalid SPS: chroma_format_idc above 3");
    if (s.chromaFormatIdc == 3) s.separateColourPlane = r.ReadFlag();
    s.bitDepthLuma = r.ReadUE() + 8;
    s.bitDepthChroma = r.ReadUE() + 8;
    if (s.bitDepthLuma > 14 || s.bitDepthChroma > 14) {
      return base::Fail("invalid SPS: bit depth above 14");
    }
    r.SkipBits(1);      // qpprime_y_zero_transform_bypass_flag
    if (r.ReadFlag()) {  // seq_scaling_matrix_present_flag
      // The first six lists are 4x4 with 16 entries and the rest 8x8 with 64; 4:4:4 has six of the
      // latter instead of two. A list whose flag is 0 takes no further bits.
      const int lists = s.chromaFormatIdc != 3 ? 8 : 12;
      for (int i = 0; i < lists && !r.Failed(); ++i) {
        if (r.ReadFlag()) skipScalingList(r, i < 6 ? 16 : 64);
      }
    }
  }
  const std::uint32_t log2MaxFrameNumMinus4 = r.ReadUE();
  if (log2MaxFrameNumMinus4 > 12) return base::Fail("invalid SPS: log2_max_frame_num above 16");
  s.log2MaxFrameNum = log2MaxFrameNumMinus4 + 4;
  s.picOrderCntType = r.ReadUE();
  if (s.picOrderCntType == 0) {
    const std::uint32_t m = r.ReadUE();
    if (m > 12) return base::Fail("invalid SPS: log2_max_pic_order_cnt_lsb above 16");
    s.log2MaxPicOrderCntLsb = m + 4;
  } else if (s.picOrderCntType == 1) {
    s.deltaPicOrderAlwaysZero = r.ReadFlag();
    r.ReadSE();
    r.ReadSE();
    s.numRefFramesInPicOrderCntCycle = r.ReadUE();
    // Checked before the loop, so a corrupt count cannot demand a huge number of reads.
    if (s.numRefFramesInPicOrderCntCycle > 255) {
      return base::Fail("invalid SPS: num_ref_frames_in_pic_order_cnt_cycle above 255");
    }
    for (std::uint32_t i = 0; i < s.numRefFramesInPicOrderCntCycle && !r.Failed(); ++i) r.ReadSE();
  } else if (s.picOrderCntType != 2) {
    return base::Fail("invalid SPS: pic_order_cnt_type above 2");
  }
  s.maxNumRefFrames = r.ReadUE();
  r.SkipBits(1);  // gaps_in_frame_num_value_allowed_flag
  const std::uint32_t widthMbs = r.ReadUE() + 1;
  const std::uint32_t heightMapUnits = r.ReadUE() + 1;
  s.frameMbsOnly = r.ReadFlag();
  if (!s.frameMbsOnly) r.SkipBits(1);  // mb_adaptive_frame_field_flag
  r.SkipBits(1);                       // direct_8x8_inference_flag
  if (r.Failed()) return base::Fail("invalid SPS: truncated");
  // Level 6.2 allows 139264 macroblocks per frame; far beyond that is garbage.
  if (widthMbs > 2048 || heightMapUnits > 2048) return base::Fail("invalid SPS: picture too large");
  s.widthInMbs = widthMbs;
  // Without frame_mbs_only a map unit spans two macroblock rows of the frame: 34 units make 68
  // rows, or 1088 lines.
  s.frameHeightInMbs = (s.frameMbsOnly ? 1 : 2) * heightMapUnits;

  std::uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
  if (r.ReadFlag()) {  // frame_cropping_flag
    cropLeft = r.ReadUE();
    cropRight = r.ReadUE();
    cropTop = r.ReadUE();
    cropBottom = r.ReadUE();
  }
  // §7.4.2.1.1: crop units depend on ChromaArrayType and field coding.
  const std::uint32_t chromaArrayType = s.separateColourPlane ? 0 : s.chromaFormatIdc;
  const std::uint32_t subWidthC = chromaArrayType == 3 ? 1 : 2;
  const std::uint32_t subHeightC = chromaArrayType == 1 ? 2 : 1;
  const std::uint64_t cropUnitX = chromaArrayType == 0 ? 1 : subWidthC;
  // Field coding doubles the vertical unit. In 4:2:0 a progressive 1088-line picture reaches 1080
  // with a bottom offset of 4 (unit 2), an interlaced one with an offset of 2 (unit 4).
  const std::uint64_t cropUnitY = (chromaArrayType == 0 ? 1 : subHeightC) * (s.frameMbsOnly ? 1 : 2);
  const std::uint64_t fullW = std::uint64_t{widthMbs} * 16;
  const std::uint64_t fullH = std::uint64_t{s.frameHeightInMbs} * 16;
  // Widened to 64 bits before adding, so two large offsets cannot wrap around and slip past the
  // check below.
  const std::uint64_t cropW = cropUnitX * (std::uint64_t{cropLeft} + cropRight);
  const std::uint64_t cropH = cropUnitY * (std::uint64_t{cropTop} + cropBottom);
  // Equality is refused too, which keeps width and height at least 1.
  if (cropW >= fullW || cropH >= fullH) return base::Fail("invalid SPS: cropping exceeds the picture");
  s.width = static_cast<std::uint32_t>(fullW - cropW);
  s.height = static_cast<std::uint32_t>(fullH - cropH);

  if (r.ReadFlag()) {  // vui_parameters_present_flag
    if (auto st = parseVUI(r, s); !st) return tl::unexpected(st.error());
  }
  if (r.Failed()) return base::Fail("invalid SPS: truncated");
  return s;
}

// The empty case returns first, so size() - 1 in the prefix length cannot wrap. The largest legal
// ids, 255 and 31, take 17 and 11 bits as Exp-Golomb codes, well within 16 bytes.
base::Result<PPSIDs> ParsePPSIDs(std::span<const std::uint8_t> nalu) {
  if (nalu.empty() || TypeOf(nalu) != NALUType::PPS) {
    return base::Fail("invalid PPS: not a picture parameter set");
  }
  // Both ids lie in the first bytes; unescaping a short prefix is enough.
  const std::vector<std::uint8_t> rbsp = UnescapeRBSP(nalu.subspan(1, std::min<std::size_t>(nalu.size() - 1, 16)));
  BitReader r(rbsp);
  PPSIDs ids;
  ids.id = r.ReadUE();
  ids.spsID = r.ReadUE();
  if (r.Failed()) return base::Fail("invalid PPS: truncated");
  if (ids.id > 255 || ids.spsID > 31) return base::Fail("invalid PPS: id out of range");
  return ids;
}

base::Result<std::vector<std::uint8_t>> AVCDecoderConfig(std::span<const std::uint8_t> sps,
                                                         std::span<const std::uint8_t> pps) {
  // The SPS is parsed in full because the record repeats some of its fields; of the PPS just the
  // type is checked, as nothing is read from it.
  auto parsed = ParseSPS(sps);
  if (!parsed) return tl::unexpected(parsed.error());
  if (pps.empty() || TypeOf(pps) != NALUType::PPS) {
    return base::Fail("invalid PPS: not a picture parameter set");
  }
  // Each set is preceded by a 16-bit length, high byte first.
  if (sps.size() > 0xffff || pps.size() > 0xffff) return base::Fail("parameter set too large");
  std::vector<std::uint8_t> out;
  out.reserve(11 + sps.size() + pps.size() + 4);
  out.push_back(1);  // configurationVersion
  out.push_back(parsed->profileIdc);
  out.push_back(parsed->constraintFlags);
  out.push_back(parsed->levelIdc);
  out.push_back(0xfc | 3);  // lengthSizeMinusOne: 4-byte lengths
  out.push_back(0xe0 | 1);  // one SPS
  out.push_back(static_cast<std::uint8_t>(sps.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(sps.size()));
  // The unit is stored as given, with its header and emulation-prevention bytes, not in the
  // unescaped form used for parsing.
  out.insert(out.end(), sps.begin(), sps.end());
  out.push_back(1);  // one PPS
  out.push_back(static_cast<std::uint8_t>(pps.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(pps.size()));
  out.insert(out.end(), pps.begin(), pps.end());
  // ISO/IEC 14496-15 §5.3.3.1.2: the high profiles carry chroma and bit depth.
  const std::uint8_t p = parsed->profileIdc;
  if (p == 100 || p == 110 || p == 122 || p == 144) {
    // The high bits are reserved and set to one. ParseSPS limits the chroma format to 3 and the
    // depths to 14, so the values fit the 2 and 3 low bits left for them.
    out.push_back(static_cast<std::uint8_t>(0xfc | parsed->chromaFormatIdc));
    out.push_back(static_cast<std::uint8_t>(0xf8 | (parsed->bitDepthLuma - 8)));
    out.push_back(static_cast<std::uint8_t>(0xf8 | (parsed->bitDepthChroma - 8)));
    out.push_back(0);  // numOfSequenceParameterSetExt
  }
  return out;
}

}  // namespace vistrel::h264

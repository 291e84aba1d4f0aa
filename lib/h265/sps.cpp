/*
 * Parses H.265 sequence and picture parameter sets and formats the codec string. ParseSPS drops
 * the two-byte header, unescapes the payload and reads it in bitstream order, handing the profile,
 * reference picture sets and VUI to helpers that share one reader; a helper that consumes a wrong
 * number of bits would garble what follows. Helpers that can refuse a set return a status, while
 * the skipping ones mark the reader failed and leave the report to their caller. ParsePPS reads
 * just far enough to reach the two flags that describe parallel decoding.
 */
#include "lib/h265/sps.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "lib/h264/bit_reader.h"
#include "lib/h265/nal.h"

namespace vistrel::h265 {
namespace {

using h264::BitReader;
using Kind = ParameterSetError::Kind;

// Gives errors a uniform text, such as "invalid SPS: truncated", and attaches the kind so that
// callers can tell causes apart without matching strings.
tl::unexpected<base::Error> fail(Kind kind, std::string_view what, std::string_view reason) {
  return base::Fail(base::WithDetail<ParameterSetError>(fmt::format("invalid {}: {}", what, reason), kind));
}

// Marks the reader failed, for limits checked in the middle of a loop.
void poison(BitReader& r) { r.SkipBits(~std::size_t{0}); }

// Fills the general profile and level and steps over those of the sub-layers. The arrays of eight
// are large enough because ParseSPS has already limited maxSubLayersMinus1 to 6.
base::Status readPTL(BitReader& r, unsigned maxSubLayersMinus1, ProfileTierLevel& p) {
  p.ProfileSpace = static_cast<std::uint8_t>(r.ReadBits(2));
  p.HighTier = r.ReadFlag();
  p.ProfileIDC = static_cast<std::uint8_t>(r.ReadBits(5));
  p.CompatibilityFlags = r.ReadBits(32);
  for (auto& b : p.ConstraintFlags) b = static_cast<std::uint8_t>(r.ReadBits(8));
  p.LevelIDC = static_cast<std::uint8_t>(r.ReadBits(8));
  // §7.3.3: the presence flags of all sub-layers come first, padded to 16
  // bits, then each present sub-layer's 88 bits of profile and 8 of level.
  bool profilePresent[8] = {}, levelPresent[8] = {};
  for (unsigned i = 0; i < maxSubLayersMinus1; ++i) {
    profilePresent[i] = r.ReadFlag();
    levelPresent[i] = r.ReadFlag();
  }
  // For a value of 2, four flag bits were read and 2 * (8 - 2) = 12 padding bits complete the 16.
  // With no extra sub-layer there is no padding either.
  if (maxSubLayersMinus1 > 0) r.SkipBits(2 * (8 - maxSubLayersMinus1));
  for (unsigned i = 0; i < maxSubLayersMinus1; ++i) {
    // The 88 bits mirror the general part above: 2 + 1 + 5 for space, tier and profile, 32
    // compatibility flags and 48 constraint bits.
    if (profilePresent[i]) r.SkipBits(88);
    if (levelPresent[i]) r.SkipBits(8);
  }
  if (r.Failed()) return fail(Kind::Truncated, "SPS", "truncated in profile_tier_level");
  return {};
}

void skipScalingListData(BitReader& r) {
  // §7.3.4
  for (unsigned sizeId = 0; sizeId < 4 && !r.Failed(); ++sizeId) {
    // The largest size has matrices 0 and 3 only, hence the step of 3.
    for (unsigned matrixId = 0; matrixId < 6 && !r.Failed(); matrixId += sizeId == 3 ? 3 : 1) {
      if (!r.ReadFlag()) {  // scaling_list_pred_mode_flag
        r.ReadUE();         // scaling_list_pred_matrix_id_delta
        continue;
      }
      // Gives 16 coefficients for sizeId 0 and 64 for the others, as larger matrices are sent
      // subsampled.
      const unsigned coefNum = std::min(64u, 1u << (4 + (sizeId << 1)));
      if (sizeId > 1) r.ReadSE();  // scaling_list_dc_coef_minus8
      for (unsigned i = 0; i < coefNum && !r.Failed(); ++i) r.ReadSE();
    }
  }
}

// A short-term reference picture set as far as later sets predicted from
// it need: the picture order count deltas of its pictures (§7.4.8).
struct RefPicSet {
  std::vector<std::int32_t> negative;  // DeltaPocS0, closest first
  std::vector<std::int32_t> positive;  // DeltaPocS1, closest first
  std::size_t count() const { return negative.size() + positive.size(); }
};

// st_ref_pic_set(idx) of an SPS (§7.3.7), where a set can only be predicted
// from the one just before it.
base::Status readRefPicSet(BitReader& r, std::size_t idx, std::vector<RefPicSet>& sets) {
  RefPicSet out;
  // The first set has no predecessor, so its flag is absent and must not be read; the short
  // circuit also keeps idx - 1 from wrapping.
  if (idx != 0 && r.ReadFlag()) {  // inter_ref_pic_set_prediction_flag
    const bool negativeSign = r.ReadFlag();
    const std::uint32_t absDeltaMinus1 = r.ReadUE();
    if (absDeltaMinus1 > 32767) return fail(Kind::OutOfRange, "SPS", "abs_delta_rps_minus1 above 2^15 - 1");
    const std::int32_t deltaRps = (negativeSign ? -1 : 1) * static_cast<std::int32_t>(absDeltaMinus1 + 1);
    // The reference stays valid because sets grows only at the end of this function, after its
    // last use.
    const RefPicSet& ref = sets[idx - 1];
    // use_delta_flag[j] for each of the reference set's pictures, in the
    // order S0 then S1, and last for deltaRps itself; absent means 1.
    std::vector<bool> use(ref.count() + 1);
    for (std::size_t j = 0; j <= ref.count(); ++j) {
      const bool used = r.ReadFlag();
      // The second flag is sent only when the first is 0. Reading it unconditionally would
      // misalign what follows.
      use[j] = used || r.ReadFlag();
    }
    if (r.Failed()) return fail(Kind::Truncated, "SPS", "truncated in st_ref_pic_set");
    const std::size_t nNeg = ref.negative.size();
    // Builds the negative list closest first: shifted positives from back to front, then deltaRps
    // itself, then shifted negatives. From negative {-1, -3}, positive {2} and deltaRps -4, with
    // every use flag set, come -2, -4, -5, -7. A delta of exactly 0 would be the current picture
    // and goes into neither list.
    for (std::size_t j = ref.positive.size(); j-- > 0;) {
      const std::int32_t d = ref.positive[j] + deltaRps;
      if (d < 0 && use[nNeg + j]) out.negative.push_back(d);
    }
    if (deltaRps < 0 && use[ref.count()]) out.negative.push_back(deltaRps);
    for (std::size_t j = 0; j < nNeg; ++j) {
      const std::int32_t d = ref.negative[j] + deltaRps;
      if (d < 0 && use[j]) out.negative.push_back(d);
    }
    // The mirror image for the positive list: negatives from back to front, then deltaRps, then
    // positives. Negative {-1, -3} with deltaRps 2 yields 1 from the first and 2 from deltaRps,
    // while -3 becomes -1 and belongs to the other list.
    for (std::size_t j = nNeg; j-- > 0;) {
      const std::int32_t d = ref.negative[j] + deltaRps;
      if (d > 0 && use[j]) out.positive.push_back(d);
    }
    if (deltaRps > 0 && use[ref.count()]) out.positive.push_back(deltaRps);
    for (std::size_t j = 0; j < ref.positive.size(); ++j) {
      const std::int32_t d = ref.positive[j] + deltaRps;
      if (d > 0 && use[nNeg + j]) out.positive.push_back(d);
    }
  } else {
    const std::uint32_t nNeg = r.ReadUE();
    const std::uint32_t nPos = r.ReadUE();
    // Each count is tested on its own first, because the sum of two huge 32-bit values could wrap
    // to a small number.
    if (!r.Failed() && (nNeg > 16 || nPos > 16 || nNeg + nPos > 16)) {
      return fail(Kind::OutOfRange, "SPS", "more than 16 pictures in a reference picture set");
    }
    std::int32_t poc = 0;
    for (std::uint32_t i = 0; i < nNeg && !r.Failed(); ++i) {
      // Deltas are sent as distances from the previous picture, minus one. The clamp keeps 16
      // steps of at most 32768 well inside 32 bits.
      poc -= static_cast<std::int32_t>(std::min<std::uint32_t>(r.ReadUE(), 32767) + 1);
      r.SkipBits(1);  // used_by_curr_pic_s0_flag
      out.negative.push_back(poc);
    }
    poc = 0;
    for (std::uint32_t i = 0; i < nPos && !r.Failed(); ++i) {
      poc += static_cast<std::int32_t>(std::min<std::uint32_t>(r.ReadUE(), 32767) + 1);
      r.SkipBits(1);
      out.positive.push_back(poc);
    }
  }
  if (r.Failed()) return fail(Kind::Truncated, "SPS", "truncated in st_ref_pic_set");
  // Prediction can add deltaRps to all pictures of the reference set, turning 16 into 17, so the
  // limit is checked again on the result.
  if (out.count() > 16) return fail(Kind::OutOfRange, "SPS", "more than 16 pictures in a reference picture set");
  sets.push_back(std::move(out));
  return {};
}

void skipSubLayerHRD(BitReader& r, std::uint32_t cpbCount, bool subPic) {
  for (std::uint32_t j = 0; j < cpbCount && !r.Failed(); ++j) {
    r.ReadUE();  // bit_rate_value_minus1
    r.ReadUE();  // cpb_size_value_minus1
    if (subPic) {
      r.ReadUE();
      r.ReadUE();
    }
    r.SkipBits(1);  // cbr_flag
  }
}

// hrd_parameters(1, maxSubLayersMinus1), §E.2.2.
void skipHRD(BitReader& r, unsigned maxSubLayersMinus1) {
  // Consumes the HRD block without keeping anything. The sub-picture fields exist only if the NAL
  // or VCL parameters do, and subPic also decides how many values each buffer entry holds later.
  const bool nal = r.ReadFlag();
  const bool vcl = r.ReadFlag();
  bool subPic = false;
  if (nal || vcl) {
    subPic = r.ReadFlag();
    if (subPic) r.SkipBits(8 + 5 + 1 + 5);
    r.SkipBits(8);  // bit_rate_scale, cpb_size_scale
    if (subPic) r.SkipBits(4);
    r.SkipBits(15);  // three delay/length fields of 5 bits
  }
  for (unsigned i = 0; i <= maxSubLayersMinus1 && !r.Failed(); ++i) {
    const bool fixedGeneral = r.ReadFlag();
    // A rate fixed in general is also fixed within the sequence, so the second flag is sent only
    // if the first is 0.
    const bool fixedWithinCVS = fixedGeneral || r.ReadFlag();
    bool lowDelay = false;
    if (fixedWithinCVS) r.ReadUE();  // elemental_duration_in_tc_minus1
    else lowDelay = r.ReadFlag();
    // With low delay the count is not sent and one buffer is implied.
    std::uint32_t cpbCount = 1;
    if (!lowDelay) {
      cpbCount = r.ReadUE() + 1;
      // The failed reader ends the caller's parse; going on with a bad count would just consume
      // unrelated bits.
      if (cpbCount > 32) return poison(r);
    }
    if (nal) skipSubLayerHRD(r, cpbCount, subPic);
    if (vcl) skipSubLayerHRD(r, cpbCount, subPic);
  }
}

base::Status readVUI(BitReader& r, SPS& s) {
  // §E.2.1
  if (r.ReadFlag() && r.ReadBits(8) == 255) r.SkipBits(32);  // aspect ratio, Extended_SAR
  if (r.ReadFlag()) r.SkipBits(1);                            // overscan
  if (r.ReadFlag()) {                                         // video_signal_type_present_flag
    r.SkipBits(4);
    if (r.ReadFlag()) r.SkipBits(24);  // colour description
  }
  if (r.ReadFlag()) {  // chroma_loc_info_present_flag
    r.ReadUE();
    r.ReadUE();
  }
  r.SkipBits(3);       // neutral_chroma_indication, field_seq, frame_field_info_present
  if (r.ReadFlag()) {  // default_display_window_flag
    for (int i = 0; i < 4; ++i) r.ReadUE();
  }
  s.TimingInfoPresent = r.ReadFlag();
  if (s.TimingInfoPresent) {
    s.NumUnitsInTick = r.ReadBits(32);
    s.TimeScale = r.ReadBits(32);
    if (r.ReadFlag()) r.ReadUE();  // vui_num_ticks_poc_diff_one_minus1
    // Depends on ParseSPS having set MaxSubLayers, at least 1, before it reads the VUI; otherwise
    // the subtraction would wrap.
    if (r.ReadFlag()) skipHRD(r, s.MaxSubLayers - 1u);
  }
  if (r.ReadFlag()) {  // bitstream_restriction_flag
    r.SkipBits(3);
    s.MinSpatialSegmentationIDC = r.ReadUE();
    for (int i = 0; i < 4; ++i) r.ReadUE();
    // The limit matches the 12 bits that HEVCDecoderConfig has for this value.
    if (!r.Failed() && s.MinSpatialSegmentationIDC > 4095) {
      return fail(Kind::OutOfRange, "SPS", "min_spatial_segmentation_idc above 4095");
    }
  }
  if (r.Failed()) return fail(Kind::Truncated, "SPS", "truncated in VUI");
  return {};
}

}  // namespace

std::string SPS::Codec() const {
  // ISO/IEC 14496-15 Annex E: profile space as a letter (none for 0), the
  // 32 compatibility flags in reverse bit order as hex without leading
  // zeros, tier letter and level, then each constraint byte in hex.
  static constexpr const char* kSpace[] = {"", "A", "B", "C"};
  std::uint32_t reversed = 0;
  // Bit i moves to bit 31 - i, so 0x60000000 becomes 6. Profile 1, main tier, level 93 and a first
  // constraint byte of B0 followed by zeros then give hvc1.1.6.L93.B0.
  for (int i = 0; i < 32; ++i) reversed |= ((PTL.CompatibilityFlags >> i) & 1u) << (31 - i);
  std::string s = fmt::format("hvc1.{}{}.{:X}.{}{}", kSpace[PTL.ProfileSpace & 3], PTL.ProfileIDC, reversed,
                              PTL.HighTier ? 'H' : 'L', PTL.LevelIDC);
  // Only trailing zero bytes are dropped; a zero between nonzero bytes is kept, or the later ones
  // would change position.
  std::size_t n = PTL.ConstraintFlags.size();
  while (n > 0 && PTL.ConstraintFlags[n - 1] == 0) --n;
  for (std::size_t i = 0; i < n; ++i) s += fmt::format(".{:02X}", PTL.ConstraintFlags[i]);
  return s;
}

base::Result<SPS> ParseSPS(std::span<const std::uint8_t> nalu) {
  const auto header = ReadHeader(nalu);
  if (!header || header->Type != NALUType::SPS) {
    return fail(Kind::WrongType, "SPS", "not a sequence parameter set");
  }
  // Layers above the base use another syntax (F.7.3.2.2.1); HLS carries the
  // base layer only.
  if (header->LayerID != 0) return fail(Kind::Unsupported, "SPS", "not of the base layer");
  // ReadHeader accepts no unit shorter than two bytes, so the header can be cut off without a
  // further size check.
  const std::vector<std::uint8_t> rbsp = h264::UnescapeRBSP(nalu.subspan(2));
  BitReader r(rbsp);
  SPS s;
  s.VPSID = static_cast<std::uint8_t>(r.ReadBits(4));
  const unsigned maxSubLayersMinus1 = r.ReadBits(3);
  s.TemporalIDNesting = r.ReadFlag();
  if (r.Failed()) return fail(Kind::Truncated, "SPS", "truncated");
  // Three bits can hold 7, which the syntax does not allow.
  if (maxSubLayersMinus1 > 6) return fail(Kind::OutOfRange, "SPS", "sps_max_sub_layers_minus1 above 6");
  s.MaxSubLayers = static_cast<std::uint8_t>(maxSubLayersMinus1 + 1);
  if (auto st = readPTL(r, maxSubLayersMinus1, s.PTL); !st) return tl::unexpected(st.error());

  s.ID = r.ReadUE();
  s.ChromaFormatIDC = r.ReadUE();
  if (r.Failed()) return fail(Kind::Truncated, "SPS", "truncated");
  if (s.ID > 15) return fail(Kind::OutOfRange, "SPS", "sps_seq_parameter_set_id above 15");
  if (s.ChromaFormatIDC > 3) return fail(Kind::OutOfRange, "SPS", "chroma_format_idc above 3");
  if (s.ChromaFormatIDC == 3) s.SeparateColourPlane = r.ReadFlag();
  s.CodedWidth = r.ReadUE();
  s.CodedHeight = r.ReadUE();
  std::uint32_t winLeft = 0, winRight = 0, winTop = 0, winBottom = 0;
  if (r.ReadFlag()) {  // conformance_window_flag
    winLeft = r.ReadUE();
    winRight = r.ReadUE();
    winTop = r.ReadUE();
    winBottom = r.ReadUE();
  }
  const std::uint32_t depthLumaMinus8 = r.ReadUE();
  const std::uint32_t depthChromaMinus8 = r.ReadUE();
  const std::uint32_t log2PocLsbMinus4 = r.ReadUE();
  if (r.Failed()) return fail(Kind::Truncated, "SPS", "truncated");
  // Level 6.2 allows 35,651,584 luma samples: 8192 by 4320 at most in
  // practice, and no side may exceed sqrt(8 * MaxLumaPs) = 16888.
  if (s.CodedWidth == 0 || s.CodedHeight == 0 || s.CodedWidth > 16888 || s.CodedHeight > 16888) {
    return fail(Kind::OutOfRange, "SPS", "picture size out of range");
  }
  // §7.4.3.2.1: offsets count in chroma samples; ChromaArrayType 0
  // (monochrome or separate planes) counts in luma samples.
  const std::uint32_t chromaArrayType = s.SeparateColourPlane ? 0 : s.ChromaFormatIDC;
  const std::uint64_t subWidthC = chromaArrayType == 1 || chromaArrayType == 2 ? 2 : 1;
  const std::uint64_t subHeightC = chromaArrayType == 1 ? 2 : 1;
  // The sums are formed in 64 bits so that large offsets cannot wrap. In 4:2:0 a coded height of
  // 1088 with a bottom offset of 4 loses 2 * 4 lines and gives 1080.
  const std::uint64_t cropW = subWidthC * (std::uint64_t{winLeft} + winRight);
  const std::uint64_t cropH = subHeightC * (std::uint64_t{winTop} + winBottom);
  if (cropW >= s.CodedWidth || cropH >= s.CodedHeight) {
    return fail(Kind::OutOfRange, "SPS", "conformance window exceeds the picture");
  }
  s.Width = static_cast<std::uint32_t>(s.CodedWidth - cropW);
  s.Height = static_cast<std::uint32_t>(s.CodedHeight - cropH);
  if (depthLumaMinus8 > 8 || depthChromaMinus8 > 8) return fail(Kind::OutOfRange, "SPS", "bit depth above 16");
  s.BitDepthLuma = depthLumaMinus8 + 8;
  s.BitDepthChroma = depthChromaMinus8 + 8;
  if (log2PocLsbMinus4 > 12) return fail(Kind::OutOfRange, "SPS", "log2_max_pic_order_cnt_lsb above 16");
  s.Log2MaxPicOrderCntLsb = log2PocLsbMinus4 + 4;

  // Without per-sub-layer values only the highest sub-layer's are sent and
  // stand for all.
  const bool orderingPerSubLayer = r.ReadFlag();
  // Starting at the last index makes this a single pass when one set of values stands for all
  // sub-layers.
  for (unsigned i = orderingPerSubLayer ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; ++i) {
    const std::uint32_t decBufMinus1 = r.ReadUE();
    const std::uint32_t reorder = r.ReadUE();
    r.ReadUE();  // sps_max_latency_increase_plus1
    if (r.Failed()) return fail(Kind::Truncated, "SPS", "truncated");
    // §7.4.3.2.1: MaxDpbSize is at most 16; reorder never exceeds the buffer.
    if (decBufMinus1 > 15 || reorder > decBufMinus1) {
      return fail(Kind::OutOfRange, "SPS", "sps_max_dec_pic_buffering or sps_max_num_reorder_pics out of range");
    }
    // Later passes overwrite earlier ones, leaving the values of the highest sub-layer, which
    // apply when the whole stream is decoded.
    s.MaxDecPicBuffering = decBufMinus1 + 1;
    s.MaxNumReorderPics = reorder;
  }

  const std::uint32_t log2MinCbMinus3 = r.ReadUE();
  const std::uint32_t log2DiffCb = r.ReadUE();
  r.ReadUE();  // log2_min_luma_transform_block_size_minus2
  r.ReadUE();  // log2_diff_max_min_luma_transform_block_size
  r.ReadUE();  // max_transform_hierarchy_depth_inter
  r.ReadUE();  // max_transform_hierarchy_depth_intra
  if (!r.Failed() && (log2MinCbMinus3 > 3 || log2DiffCb > 3)) {
    return fail(Kind::OutOfRange, "SPS", "coding block size out of range");
  }
  // The second flag is present only if the first is set, and the lists only if both are.
  if (r.ReadFlag() && r.ReadFlag()) skipScalingListData(r);  // scaling_list_enabled, sps_scaling_list_data_present
  r.SkipBits(2);                                             // amp_enabled, sample_adaptive_offset_enabled
  if (r.ReadFlag()) {                                        // pcm_enabled_flag
    r.SkipBits(8);
    r.ReadUE();
    r.ReadUE();
    r.SkipBits(1);
  }
  const std::uint32_t numRefPicSets = r.ReadUE();
  if (r.Failed()) return fail(Kind::Truncated, "SPS", "truncated");
  // The bound comes before the reserve and the loop, so a corrupt count cannot cause a large
  // allocation.
  if (numRefPicSets > 64) return fail(Kind::OutOfRange, "SPS", "num_short_term_ref_pic_sets above 64");
  std::vector<RefPicSet> sets;
  sets.reserve(numRefPicSets);
  for (std::uint32_t i = 0; i < numRefPicSets; ++i) {
    // The sets are decoded rather than skipped because a predicted set has as many flag entries as
    // its predecessor has pictures, plus one.
    if (auto st = readRefPicSet(r, i, sets); !st) return tl::unexpected(st.error());
  }
  if (r.ReadFlag()) {  // long_term_ref_pics_present_flag
    const std::uint32_t n = r.ReadUE();
    if (!r.Failed() && n > 32) return fail(Kind::OutOfRange, "SPS", "num_long_term_ref_pics_sps above 32");
    // Each entry is a picture order count of Log2MaxPicOrderCntLsb bits and one flag: 9 bits when
    // that field is 8.
    for (std::uint32_t i = 0; i < n && !r.Failed(); ++i) r.SkipBits(s.Log2MaxPicOrderCntLsb + 1);
  }
  r.SkipBits(2);  // sps_temporal_mvp_enabled, strong_intra_smoothing_enabled
  if (r.ReadFlag()) {  // vui_parameters_present_flag
    if (auto st = readVUI(r, s); !st) return tl::unexpected(st.error());
  }
  if (r.Failed()) return fail(Kind::Truncated, "SPS", "truncated");
  // Comes after the Failed() test, so that zeros from a cut-off set are not taken for values the
  // stream really carries.
  if (s.TimingInfoPresent && (s.NumUnitsInTick == 0 || s.TimeScale == 0)) {
    return fail(Kind::OutOfRange, "SPS", "zero in timing information");
  }
  return s;
}

// Succeeds only if the reads reach the tile and entropy coding flags; later fields are left
// unread. A valid header guarantees two bytes, so size() - 2 in the prefix length cannot wrap.
base::Result<PPS> ParsePPS(std::span<const std::uint8_t> nalu) {
  const auto header = ReadHeader(nalu);
  if (!header || header->Type != NALUType::PPS) return fail(Kind::WrongType, "PPS", "not a picture parameter set");
  // The fields we read lie in the first bytes; unescaping a prefix is enough.
  const std::vector<std::uint8_t> rbsp = h264::UnescapeRBSP(nalu.subspan(2, std::min<std::size_t>(nalu.size() - 2, 64)));
  BitReader r(rbsp);
  PPS p;
  p.ID = r.ReadUE();
  p.SPSID = r.ReadUE();
  if (!r.Failed() && (p.ID > 63 || p.SPSID > 15)) return fail(Kind::OutOfRange, "PPS", "id out of range");
  r.SkipBits(1 + 1 + 3 + 1 + 1);  // dependent slices, output flag, extra bits, sign hiding, cabac init
  r.ReadUE();                     // num_ref_idx_l0_default_active_minus1
  r.ReadUE();                     // num_ref_idx_l1_default_active_minus1
  r.ReadSE();                     // init_qp_minus26
  r.SkipBits(2);                  // constrained_intra_pred, transform_skip_enabled
  if (r.ReadFlag()) r.ReadUE();   // cu_qp_delta_enabled_flag, diff_cu_qp_delta_depth
  r.ReadSE();                     // pps_cb_qp_offset
  r.ReadSE();                     // pps_cr_qp_offset
  r.SkipBits(4);  // slice chroma qp offsets, weighted pred, weighted bipred, transquant bypass
  // HEVCDecoderConfig derives its parallelism hint from these two flags, so the fields above must
  // be consumed exactly.
  p.TilesEnabled = r.ReadFlag();
  p.EntropyCodingSync = r.ReadFlag();
  if (r.Failed()) return fail(Kind::Truncated, "PPS", "truncated");
  return p;
}

}  // namespace vistrel::h265

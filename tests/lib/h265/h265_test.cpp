#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/h265/decoder_config.h"
#include "lib/h265/nal.h"
#include "lib/h265/sps.h"

namespace vistrel::h265 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = ParameterSetError::Kind;

Bytes hex(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::optional<Kind> kindOf(const base::Error& e) {
  if (auto* d = e.Find<ParameterSetError>()) return d->What;
  return std::nullopt;
}

// Parameter sets written by libx265 through ffmpeg from testsrc2, with the
// first 23 bytes of the hvcC box ffmpeg wrote for each when muxing the
// stream into MP4 (the arrays follow them).
struct Stream {
  const char* name;
  const char* vps;
  const char* sps;
  const char* pps;
  const char* hvcCHead;
};
const char* const kPPS = "4401c172b46240";
const Stream kStreams[] = {
    // 1280x720, default settings: B-frames, pyramid.
    {"720p", "40010c01ffff01600000030090000003000003005d959809",
     "42010101600000030090000003000003005da00280802d165959a4932bc05a020000030002000003003210", kPPS,
     "0101600000009000000000005df000fcfdf8f800000f03"},
    // 1920x1080 with min-cu-size 16: coded 1920x1088, cropped by the conformance window.
    {"1080p", "40010c01ffff016000000300900000030000030078959809",
     "420101016000000300900000030000030078a003c0801107cb965664e4caf0168080000003008000000c84", kPPS,
     "01016000000090000000000078f000fcfdf8f800000f03"},
    // 640x360 yuv420p10le: Main 10.
    {"main10", "40010c01ffff02200000030090000003000003003f959809",
     "42010102200000030090000003000003003fa005020169365959a4932bc05a020000030002000003003210", kPPS,
     "0102200000009000000000003ff000fcfdfafa00000f03"},
    // 250x142 yuv444p: range extensions profile, constraint flags in two
    // bytes, conformance window counted in luma samples.
    {"444", "40010c01ffff0408000003009e0800000300003c959809",
     "4201010408000003009e0800000300003c90010101239ef2cacd24995e02d0100000030010000003019080", "4401c172860c4624",
     "0104080000009e08000000003cf000fcfff8f800000f03"},
    // 320x240 with temporal layers: two sub-layers, not nested.
    {"sublayers", "40010c02ffff01600000030090000003000003003c00009594aca048",
     "42010201600000030090000003000003003c0000a00a080f1659594acb24995e02d0100000030010000003019080", kPPS,
     "0101600000009000000000003cf000fcfdf8f800001303"},
    // 426x240 at 30000/1001 without B-frames, with HRD parameters, sample
    // aspect ratio and colour description in the VUI.
    {"hrd", "40010c01ffff01600000030090000003000003003c928090",
     "42010101600000030090000003000003003ca00d880f1c9e592a4932bc15a80808082000007d20000ea60c039acbc001e848003d0910",
     kPPS, "0101600000009000000000003cf000fcfdf8f800000f03"},
};

TEST(H265NALHeader, FieldsAndKinds) {
  struct Case {
    Bytes bytes;
    std::optional<NALUType> type;
    std::uint8_t layer, tid;
    bool irap, rasl;
  };
  const Case cases[] = {
      {{0x40, 0x01}, NALUType::VPS, 0, 0, false, false},
      {{0x26, 0x01}, NALUType::IdrWRadl, 0, 0, true, false},
      {{0x2a, 0x01}, NALUType::Cra, 0, 0, true, false},
      {{0x20, 0x01}, NALUType::BlaWLp, 0, 0, true, false},
      {{0x2e, 0x01}, std::optional<NALUType>(static_cast<NALUType>(23)), 0, 0, true, false},  // reserved IRAP
      {{0x10, 0x02}, NALUType::RaslN, 0, 1, false, true},
      {{0x13, 0xfb}, NALUType::RaslR, 63, 2, false, true},  // highest layer id, bit split over both bytes
      {{0x0e, 0x03}, NALUType::RadlR, 0, 2, false, false},
      {{0x4e, 0x01}, NALUType::PrefixSEI, 0, 0, false, false},
      {{0x40}, std::nullopt},        // too short
      {{0xc0, 0x01}, std::nullopt},  // forbidden_zero_bit
      {{0x40, 0x00}, std::nullopt},  // nuh_temporal_id_plus1 zero
  };
  for (const auto& c : cases) {
    auto h = ReadHeader(c.bytes);
    ASSERT_EQ(h.has_value(), c.type.has_value()) << int(c.bytes[0]);
    if (!h) continue;
    EXPECT_EQ(h->Type, *c.type);
    EXPECT_EQ(h->LayerID, c.layer);
    EXPECT_EQ(h->TemporalID, c.tid);
    EXPECT_EQ(IsIRAP(h->Type), c.irap);
    EXPECT_EQ(IsRASL(h->Type), c.rasl);
  }
}

TEST(H265SPS, ReadsRealEncoderSets) {
  struct Want {
    std::string codec;
    std::uint32_t width, height, codedWidth, codedHeight, chroma, depth, reorder, subLayers;
    bool nested;
    std::uint32_t unitsInTick, timeScale;
  };
  const Want wants[] = {
      {"hvc1.1.6.L93.90", 1280, 720, 1280, 720, 1, 8, 2, 1, true, 1, 25},
      {"hvc1.1.6.L120.90", 1920, 1080, 1920, 1088, 1, 8, 2, 1, true, 1, 25},
      {"hvc1.2.4.L63.90", 640, 360, 640, 360, 1, 10, 2, 1, true, 1, 25},
      {"hvc1.4.10.L60.9E.08", 250, 142, 256, 144, 3, 8, 2, 1, true, 1, 25},
      {"hvc1.1.6.L60.90", 320, 240, 320, 240, 1, 8, 2, 2, false, 1, 25},
      {"hvc1.1.6.L60.90", 426, 240, 432, 240, 1, 8, 0, 1, true, 1001, 30000},
  };
  static_assert(std::size(wants) == std::size(kStreams));
  for (std::size_t i = 0; i < std::size(wants); ++i) {
    const Want& w = wants[i];
    SCOPED_TRACE(kStreams[i].name);
    auto s = ParseSPS(hex(kStreams[i].sps));
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->Codec(), w.codec);
    EXPECT_EQ(s->Width, w.width);
    EXPECT_EQ(s->Height, w.height);
    EXPECT_EQ(s->CodedWidth, w.codedWidth);
    EXPECT_EQ(s->CodedHeight, w.codedHeight);
    EXPECT_EQ(s->ChromaFormatIDC, w.chroma);
    EXPECT_EQ(s->BitDepthLuma, w.depth);
    EXPECT_EQ(s->BitDepthChroma, w.depth);
    EXPECT_EQ(s->MaxNumReorderPics, w.reorder);
    EXPECT_EQ(s->MaxSubLayers, w.subLayers);
    EXPECT_EQ(s->TemporalIDNesting, w.nested);
    // The timing sits at the end of the VUI: reading it right means every
    // field before it was walked correctly.
    EXPECT_TRUE(s->TimingInfoPresent);
    EXPECT_EQ(s->NumUnitsInTick, w.unitsInTick);
    EXPECT_EQ(s->TimeScale, w.timeScale);
  }
}

TEST(H265SPS, SkipsSubLayerProfileAndLevel) {
  // The two-sub-layer set with sub_layer_profile_present_flag and
  // sub_layer_level_present_flag set for sub-layer 0, followed by its 11
  // bytes of profile and one of level.
  std::string text = kStreams[4].sps;
  const std::string plain = "003c0000a00a", withSubLayer = "003cc000a1a2a3a4a5a6a7a8a9aaab5aa00a";
  text.replace(text.find(plain), plain.size(), withSubLayer);
  auto s = ParseSPS(hex(text));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->PTL.LevelIDC, 60);
  EXPECT_EQ(s->Width, 320u);
  EXPECT_EQ(s->Height, 240u);
  EXPECT_EQ(s->TimeScale, 25u);
}

// Writes syntax elements most significant bit first, for sets no encoder
// at hand writes.
class BitWriter {
 public:
  BitWriter& bits(std::uint64_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) bits_.push_back((v >> i) & 1);
    return *this;
  }
  BitWriter& ue(std::uint32_t v) {
    const std::uint64_t x = std::uint64_t{v} + 1;
    unsigned len = 0;
    while ((x >> len) > 1) ++len;
    return bits(0, len).bits(x, len + 1);
  }
  // The NAL unit: rbsp_trailing_bits, then emulation prevention.
  Bytes nalu(std::initializer_list<std::uint8_t> header) {
    bits(1, 1);
    while (bits_.size() % 8) bits_.push_back(0);
    Bytes out(header);
    int zeros = 0;
    for (std::size_t i = 0; i < bits_.size(); i += 8) {
      std::uint8_t b = 0;
      for (std::size_t k = 0; k < 8; ++k) b = static_cast<std::uint8_t>((b << 1) | bits_[i + k]);
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      out.push_back(b);
    }
    return out;
  }

 private:
  std::vector<bool> bits_;
};

// Reference picture sets predicted from the one before them (no encoder at
// hand writes these): how many flags each prediction reads depends on the
// number of pictures in the set it predicts from, so miscounting one
// misreads everything after it. The VUI at the end is the witness.
TEST(H265SPS, ReadsPredictedReferencePictureSets) {
  BitWriter w;
  w.bits(0, 4).bits(0, 3).bits(1, 1);                       // VPS id, one sub-layer, nested
  w.bits(1, 8).bits(0x60000000, 32).bits(0x90, 8).bits(0, 40).bits(93, 8);  // profile_tier_level
  w.ue(0).ue(1).ue(64).ue(64).bits(0, 1);                   // id, 4:2:0, 64x64, no window
  w.ue(0).ue(0).ue(4);                                      // 8-bit, log2_max_pic_order_cnt_lsb 8
  w.bits(1, 1).ue(4).ue(2).ue(0);                           // ordering info
  w.ue(0).ue(2).ue(0).ue(3).ue(0).ue(0);                    // block sizes
  w.bits(0, 4);                                             // scaling lists, AMP, SAO, PCM off
  w.ue(4);
  // Set 0: S0 {-1, -3}, S1 {+2}.
  w.ue(2).ue(1).ue(0).bits(1, 1).ue(1).bits(1, 1).ue(0).bits(1, 1);
  // Set 1 from set 0 with deltaRps +1, every flag used: S0 {-2}, S1 {+1, +3}.
  w.bits(1, 1).bits(0, 1).ue(0).bits(0b1111, 4);
  // Set 2 from set 1 with deltaRps -1, the first picture neither used nor
  // kept: S0 {-1}, S1 {+2}, two pictures.
  w.bits(1, 1).bits(1, 1).ue(0).bits(0b00, 2).bits(0b111, 3);
  // Set 3 from set 2: three flags.
  w.bits(1, 1).bits(0, 1).ue(0).bits(0b111, 3);
  w.bits(0, 1).bits(0b11, 2);                               // no long-term pictures; TMVP, smoothing
  w.bits(1, 1).bits(0, 8);                                  // VUI: nothing up to the display window
  w.bits(1, 1).bits(1001, 32).bits(60000, 32).bits(0, 2);   // timing, no POC proportionality, no HRD
  w.bits(1, 1).bits(0b011, 3).ue(7).ue(2).ue(1).ue(15).ue(15);  // bitstream restriction
  w.bits(0, 1);                                             // no extensions
  const Bytes sps = w.nalu({0x42, 0x01});

  auto s = ParseSPS(sps);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Width, 64u);
  EXPECT_EQ(s->MaxNumReorderPics, 2u);
  EXPECT_EQ(s->NumUnitsInTick, 1001u);
  EXPECT_EQ(s->TimeScale, 60000u);
  EXPECT_EQ(s->MinSpatialSegmentationIDC, 7u);

  // A nonzero min_spatial_segmentation_idc makes the record name the
  // parallelism: x265 sets entropy_coding_sync_enabled_flag.
  auto rec = HEVCDecoderConfig(hex(kStreams[0].vps), sps, hex(kPPS));
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ((*rec)[13], 0xf0);
  EXPECT_EQ((*rec)[14], 7);
  EXPECT_EQ((*rec)[15], 0xfc | 3);
}

TEST(H265SPS, RefusesTruncationsAndBadInputByKind) {
  for (const auto& st : kStreams) {
    const Bytes full = hex(st.sps);
    // The final byte holds the stop bit and the extension flags, which the
    // reader does not need; a cut anywhere before it loses fields.
    for (std::size_t n = 0; n + 1 < full.size(); ++n) {
      // A copy of exactly n bytes lets the address sanitizer catch over-reads.
      Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      auto s = ParseSPS(cut);
      ASSERT_FALSE(s) << st.name << " cut to " << n;
      EXPECT_EQ(kindOf(s.error()), n < 2 ? Kind::WrongType : Kind::Truncated) << st.name << " cut to " << n;
    }
  }
  struct Case {
    std::string sps;
    Kind kind;
  };
  const std::string sps720 = kStreams[0].sps;
  const Case cases[] = {
      {kPPS, Kind::WrongType},
      {"4209" + sps720.substr(4), Kind::Unsupported},          // nuh_layer_id 1
      {"42010f" + sps720.substr(6), Kind::OutOfRange},         // sps_max_sub_layers_minus1 7
      // sps_seq_parameter_set_id 16 (ue 000010001) in place of 0, then chroma_format_idc 1.
      {sps720.substr(0, 36) + "08a0", Kind::OutOfRange},
      // chroma_format_idc 4 (ue 00101).
      {sps720.substr(0, 36) + "94", Kind::OutOfRange},
  };
  for (const auto& c : cases) {
    auto s = ParseSPS(hex(c.sps));
    ASSERT_FALSE(s) << c.sps;
    EXPECT_EQ(kindOf(s.error()), c.kind) << c.sps << ": " << s.error().Message();
  }
}

TEST(H265SPS, CodecStringForms) {
  struct Case {
    std::uint8_t space;
    bool high;
    std::uint8_t idc;
    std::uint32_t compat;
    std::array<std::uint8_t, 6> constraint;
    std::uint8_t level;
    std::string want;
  };
  const Case cases[] = {
      {0, false, 1, 0x60000000, {0xb0}, 93, "hvc1.1.6.L93.B0"},
      {0, true, 2, 0x20000000, {0xb0}, 153, "hvc1.2.4.H153.B0"},
      {1, false, 1, 0x60000000, {0x90}, 120, "hvc1.A1.6.L120.90"},
      {3, false, 1, 0x60000000, {0x90}, 120, "hvc1.C1.6.L120.90"},
      // Zero bytes inside are written; only trailing ones are dropped.
      {0, false, 4, 0x08000000, {0x9e, 0x00, 0x08, 0, 0, 0}, 60, "hvc1.4.10.L60.9E.00.08"},
      {0, false, 4, 0x08000000, {0, 0, 0, 0, 0, 1}, 60, "hvc1.4.10.L60.00.00.00.00.00.01"},
      {0, false, 1, 0, {}, 30, "hvc1.1.0.L30"},
      // Flag 0 is the top bit of the field and the lowest once reversed.
      {0, false, 1, 0x80000001, {}, 30, "hvc1.1.80000001.L30"},
      {0, false, 1, 0xc0000000, {}, 30, "hvc1.1.3.L30"},
  };
  for (const auto& c : cases) {
    SPS s;
    s.PTL = {c.space, c.high, c.idc, c.compat, c.constraint, c.level};
    EXPECT_EQ(s.Codec(), c.want);
  }
}

TEST(HEVCConfig, MatchesWhatFfmpegWrites) {
  for (const auto& st : kStreams) {
    SCOPED_TRACE(st.name);
    const Bytes vps = hex(st.vps), sps = hex(st.sps), pps = hex(st.pps);
    auto rec = HEVCDecoderConfig(vps, sps, pps);
    ASSERT_TRUE(rec) << rec.error().Message();
    Bytes want = hex(st.hvcCHead);
    for (const Bytes* set : {&vps, &sps, &pps}) {
      want.insert(want.end(), {static_cast<std::uint8_t>(0x80 | ((*set)[0] >> 1)), 0, 1, 0,
                               static_cast<std::uint8_t>(set->size())});
      want.insert(want.end(), set->begin(), set->end());
    }
    EXPECT_EQ(*rec, want);
  }
}

TEST(HEVCConfig, RefusesSetsOfTheWrongKind) {
  const Bytes vps = hex(kStreams[0].vps), sps = hex(kStreams[0].sps), pps = hex(kPPS);
  const Bytes truncatedSPS(sps.begin(), sps.begin() + 20);
  struct Case {
    const Bytes &v, &s, &p;
    Kind kind;
  };
  const Case cases[] = {
      {sps, sps, pps, Kind::WrongType},
      {vps, pps, pps, Kind::WrongType},
      {vps, sps, vps, Kind::WrongType},
      {vps, truncatedSPS, pps, Kind::Truncated},
  };
  for (const auto& c : cases) {
    auto rec = HEVCDecoderConfig(c.v, c.s, c.p);
    ASSERT_FALSE(rec);
    EXPECT_EQ(kindOf(rec.error()), c.kind) << rec.error().Message();
  }
}

}  // namespace
}  // namespace vistrel::h265

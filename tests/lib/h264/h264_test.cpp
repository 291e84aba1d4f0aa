#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/h264/annexb.h"
#include "lib/h264/bit_reader.h"
#include "lib/h264/nal.h"
#include "lib/h264/sps.h"

namespace vistrel::h264 {
namespace {

std::vector<std::uint8_t> hex(std::string_view s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Parameter sets written by x264: high profile 320x240 with VUI timing at
// 30 fps; high profile 1920x1080 (1088 coded, cropped) with B-frames;
// constrained baseline 176x144 at 25 fps.
const std::string kHigh240 = "6764000dacb40a0fd80880000003008000001e478a1550";
const std::string kHigh1080 = "67640028acd940780227e5c044000003000400000300f23c60c658";
const std::string kBase144 = "6742c00bd902c4ec0440000003004000000c83c50a92";
const std::string kPPS = "68ef0fcb";

TEST(BitReader, ExpGolombAndStickyFailure) {
  // 1 | 010 | 011 | 00100 | 00101 -> ue 0,1,2,3 then se(4) = -2.
  const std::vector<std::uint8_t> bytes = {0b10100110, 0b01000010, 0b10000000};
  BitReader r(bytes);
  EXPECT_EQ(r.ReadUE(), 0u);
  EXPECT_EQ(r.ReadUE(), 1u);
  EXPECT_EQ(r.ReadUE(), 2u);
  EXPECT_EQ(r.ReadUE(), 3u);
  EXPECT_EQ(r.ReadSE(), -2);
  EXPECT_FALSE(r.Failed());
  EXPECT_EQ(r.ReadBits(8), 0u);  // only 7 bits remain
  EXPECT_TRUE(r.Failed());
  EXPECT_EQ(r.ReadBits(1), 0u);
  EXPECT_TRUE(r.Failed());

  const std::vector<std::uint8_t> zeros(8, 0);  // a code longer than 32 bits
  BitReader z(zeros);
  z.ReadUE();
  EXPECT_TRUE(z.Failed());
}

TEST(BitReader, UnescapeRemovesEmulationPrevention) {
  EXPECT_EQ(UnescapeRBSP(hex("0000030100000300")), hex("000001000000"));
  EXPECT_EQ(UnescapeRBSP(hex("000003")), hex("0000"));
  EXPECT_EQ(UnescapeRBSP(hex("0003000003")), hex("00030000"));
}

TEST(SPS, ParsesFieldsOfRealEncoders) {
  struct Case {
    std::string sps;
    std::string codec;
    std::uint32_t width, height;
    std::optional<double> fps;
    std::uint32_t pocType, reorder;
  };
  const Case cases[] = {
      {kHigh240, "avc1.64000d", 320, 240, 30.0, 2, 0},
      {kHigh1080, "avc1.640028", 1920, 1080, 30.0, 0, 2},
      {kBase144, "avc1.42c00b", 176, 144, 25.0, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sps);
    auto s = ParseSPS(hex(c.sps));
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->Codec(), c.codec);
    EXPECT_EQ(s->width, c.width);
    EXPECT_EQ(s->height, c.height);
    EXPECT_EQ(s->FrameRate(), c.fps);
    EXPECT_EQ(s->picOrderCntType, c.pocType);
    EXPECT_EQ(s->ReorderDepth(), c.reorder);
  }
}

TEST(SPS, RefusesEveryTruncationAndBadInput) {
  for (const auto& text : {kHigh240, kHigh1080, kBase144}) {
    const auto full = hex(text);
    // The last byte holds only the stop bit and the final flags, so a set cut
    // anywhere before it has lost fields.
    for (std::size_t n = 0; n + 1 < full.size(); ++n) {
      // A copy of exactly n bytes lets the address sanitizer catch over-reads.
      std::vector<std::uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_FALSE(ParseSPS(cut)) << text << " cut to " << n;
    }
  }
  EXPECT_EQ(ParseSPS(hex(kPPS)).error().Message(), "invalid SPS: not a sequence parameter set");
  // pic_order_cnt_type 3 (ue 00100) after profile, level, id 0 and log2_max_frame_num.
  EXPECT_EQ(ParseSPS(hex("674200" "1e" "c8" "80")).error().Message(),
            "invalid SPS: pic_order_cnt_type above 2");
}

TEST(AVCConfig, RecordCarriesParameterSets) {
  const auto sps = hex(kHigh240), pps = hex(kPPS);
  auto rec = AVCDecoderConfig(sps, pps);
  ASSERT_TRUE(rec);
  std::vector<std::uint8_t> want = {1, 0x64, 0x00, 0x0d, 0xff, 0xe1, 0, static_cast<std::uint8_t>(sps.size())};
  want.insert(want.end(), sps.begin(), sps.end());
  want.insert(want.end(), {1, 0, 4});
  want.insert(want.end(), pps.begin(), pps.end());
  want.insert(want.end(), {0xfd, 0xf8, 0xf8, 0});  // 4:2:0, 8-bit, no extensions
  EXPECT_EQ(*rec, want);

  auto base = AVCDecoderConfig(hex(kBase144), pps);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->size(), 6 + 2 + hex(kBase144).size() + 3 + pps.size());  // no high-profile tail
  EXPECT_FALSE(AVCDecoderConfig(sps, sps));
}

TEST(AnnexB, SplitsAndTypes) {
  const auto s = hex("000000016742" "0000016801" "00000165aa00");
  auto units = SplitAnnexB(s);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(TypeOf(units[0]), NALUType::SPS);
  EXPECT_EQ(TypeOf(units[1]), NALUType::PPS);
  EXPECT_EQ(TypeOf(units[2]), NALUType::IDR);
  EXPECT_EQ(units[2].size(), 2u);
  EXPECT_TRUE(IsSlice(TypeOf(units[2])));
}

}  // namespace
}  // namespace vistrel::h264

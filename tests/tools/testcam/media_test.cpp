/*
 * Checks how H.264 NAL units are grouped into access units, how a unit is turned into RTP
 * payloads, how a payload is framed for an RTSP connection, and the Base64 helpers. Inputs are
 * short made-up byte strings, not real video. The packet tests take the output apart by hand and
 * compare it with the bytes that went in.
 */
#include "tools/testcam/media.h"

#include <gtest/gtest.h>

namespace vistrel::testcam {
namespace {

using Nal = std::vector<std::uint8_t>;

std::vector<Bytes> views(const std::vector<Nal>& nals) {
  return {nals.begin(), nals.end()};
}

// Each NAL is tagged by its second byte so groups can be compared by tag.
TEST(GroupAccessUnits, CutsAtFirstSliceAndAtNonVCLAfterSlice) {
  struct Case {
    const char* name;
    std::vector<Nal> nals;
    std::vector<std::size_t> sizes;
  };
  // In a slice the byte after the header starts with first_mb_in_slice as an Exp-Golomb code: 0x80
  // reads as 0, a new picture, while 0x40 reads as 1 and 0x20 as 3, so they continue one. The
  // expected numbers count NALs per unit, in order.
  const std::vector<Case> cases = {
      {"parameter sets join the IDR", {{0x67, 1}, {0x68, 2}, {0x65, 0x80}, {0x41, 0x80}}, {3, 1}},
      {"second slice of a picture stays", {{0x65, 0x80}, {0x65, 0x40}, {0x41, 0x80}, {0x41, 0x20}}, {2, 2}},
      {"AUD after slice begins a unit", {{0x09, 0x10}, {0x41, 0x80}, {0x09, 0x10}, {0x41, 0x80}}, {2, 2}},
      {"SEI after slice begins a unit", {{0x41, 0x80}, {0x06, 0x05}, {0x41, 0x80}}, {1, 2}},
      {"leading SEI before any slice stays", {{0x06, 0x05}, {0x67, 1}, {0x68, 2}, {0x65, 0x80}}, {4}},
      {"empty NAL ignored", {{}, {0x41, 0x80}, {0x41, 0x80}}, {1, 1}},
  };
  for (const auto& c : cases) {
    auto units = GroupAccessUnits(views(c.nals));
    std::vector<std::size_t> sizes;
    for (const auto& u : units) sizes.push_back(u.size());
    EXPECT_EQ(sizes, c.sizes) << c.name;
  }
}

// Needs size >= 1 because the header is always written. The filler repeats only every 256 bytes,
// so fragments of 1398 bytes joined in the wrong order would not match.
Nal makeNal(std::uint8_t header, std::size_t size) {
  Nal n(size);
  n[0] = header;
  for (std::size_t i = 1; i < size; ++i) n[i] = static_cast<std::uint8_t>(i * 7);
  return n;
}

TEST(PacketizeAccessUnit, FragmentsLargeUnitsSoTheyReassemble) {
  // `small` is exactly 1400 bytes, the largest NAL that still goes out whole.
  const Nal sps = makeNal(0x67, 20), pps = makeNal(0x68, 5), idr = makeNal(0x65, 3000), small = makeNal(0x41, 1400);
  const std::vector<Nal> nals{sps, pps, idr, small};
  const AccessUnit au(nals.begin(), nals.end());
  auto out = PacketizeAccessUnit(au, {});
  // The fragments carry 1398, 1398 and 203 bytes. This has to be an ASSERT, since out[5] is read
  // below.
  ASSERT_EQ(out.size(), 2u + 3u + 1u);  // 2999 bytes after the header in 1398-byte fragments
  EXPECT_EQ(out[0], sps);
  EXPECT_EQ(out[1], pps);
  EXPECT_EQ(out[5], small);
  // The NAL header is split over two bytes: 0x7c gives the top bits 0x60, the FU header gives type
  // 5, together 0x65.
  Nal joined{static_cast<std::uint8_t>((out[2][0] & 0xe0) | (out[2][1] & 0x1f))};
  for (std::size_t i = 2; i < 5; ++i) {
    const auto& p = out[i];
    ASSERT_LE(p.size(), 1400u);
    EXPECT_EQ(p[0], 0x60 | 28) << "FU indicator keeps NRI";
    EXPECT_EQ(p[1] & 0x80, i == 2 ? 0x80 : 0) << "start bit only on the first";
    EXPECT_EQ(p[1] & 0x40, i == 4 ? 0x40 : 0) << "end bit only on the last";
    joined.insert(joined.end(), p.begin() + 2, p.end());
  }
  EXPECT_EQ(joined, idr);
}

TEST(PacketizeAccessUnit, StapAJoinsParameterSets) {
  // The PPS has NRI 2 and the SPS NRI 3, so copying the last header would show up below.
  const Nal sps = makeNal(0x67, 20), pps = makeNal(0x48, 5), idr = makeNal(0x65, 100);
  const std::vector<Nal> nals{sps, pps, idr};
  auto out = PacketizeAccessUnit(AccessUnit(nals.begin(), nals.end()), {1400, true});
  ASSERT_EQ(out.size(), 2u);
  const auto& stap = out[0];
  EXPECT_EQ(stap[0], 0x60 | 24) << "highest NRI of the parts";
  // 1 + 2 + 20 + 2 + 5 = 30 bytes, with the second length at offset 23.
  ASSERT_EQ(stap.size(), 1u + 2 + sps.size() + 2 + pps.size());
  EXPECT_EQ((stap[1] << 8) | stap[2], 20);
  EXPECT_EQ(Nal(stap.begin() + 3, stap.begin() + 23), sps);
  EXPECT_EQ((stap[23] << 8) | stap[24], 5);
  EXPECT_EQ(Nal(stap.begin() + 25, stap.end()), pps);
  EXPECT_EQ(out[1], idr);
}

TEST(AppendInterleaved, WritesFrameAndRTPHeader) {
  std::string out;
  const std::uint8_t payload[] = {0xaa, 0xbb};
  AppendInterleaved(out, 2, {97, true, 0xfffe, 0xfffffff0u, 0x01020304}, payload);
  // The length is explicit because the text holds a zero byte. The frame length 0x000e is 14: 12
  // header bytes plus 2 of payload. 0xe1 is the marker bit over payload type 97.
  const std::string want("$\x02\x00\x0e\x80\xe1\xff\xfe\xff\xff\xff\xf0\x01\x02\x03\x04\xaa\xbb", 18);
  EXPECT_EQ(out, want);
}

TEST(Base64, RoundTripsAndRefusesJunk) {
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\x67\x64\x00\x1f", 4)}) {
    auto enc = Base64({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    auto dec = DecodeBase64(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, s);
  }
  // A fixed text pins the alphabet, which a round trip through two matching mistakes would not.
  EXPECT_EQ(Base64(std::vector<std::uint8_t>{'u', 's', 'e', 'r', ':', 'p'}), "dXNlcjpw");
  EXPECT_FALSE(DecodeBase64("abc"));
  EXPECT_FALSE(DecodeBase64("ab!d"));
}

}  // namespace
}  // namespace vistrel::testcam

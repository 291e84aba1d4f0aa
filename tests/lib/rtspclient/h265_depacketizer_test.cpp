/*
 * The H.265 depacketizer gets hand-built packets of each kind it accepts or refuses, and the NAL
 * units, timestamps and error texts it gives back are compared exactly. State carries over from
 * packet to packet, so a scenario feeds one Feeder in order and unrelated cases get their own. The
 * decoder is told at construction whether payloads carry decoding order numbers, which changes
 * their layout. The last test covers the SDP side, where that setting and the parameter sets are
 * read from the format parameters.
 */
#include "lib/rtspclient/h265_depacketizer.h"

#include <gtest/gtest.h>

#include "lib/rtspclient/rtp.h"
#include "lib/rtspclient/sdp.h"

namespace vistrel::rtspclient {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Pkt {
  std::uint16_t seq;
  std::uint32_t ts;
  bool marker;
  Bytes payload;
};

// Feeds packets and collects what comes out.
struct Feeder {
  H265Depacketizer d;
  std::vector<AccessUnit> out;
  std::vector<std::string> errors;
  // With 0 the payloads hold no decoding order numbers; above 0 the decoder expects them, so the
  // same bytes would be read differently.
  explicit Feeder(std::uint32_t maxDonDiff = 0) : d(maxDonDiff) {}
  void feed(const Pkt& p) {
    RTPPacket pkt;
    pkt.SequenceNumber = p.seq;
    pkt.Timestamp = p.ts;
    pkt.Marker = p.marker;
    pkt.Payload = p.payload;
    // Units are moved out as they close, and one call may deliver more than one: a new timestamp
    // and a marker can each close a unit.
    auto st = d.Decode(pkt, [&](AccessUnit&& au) { out.push_back(std::move(au)); });
    if (!st) errors.push_back(st.error().Message());
  }
  void feed(const std::vector<Pkt>& ps) {
    for (const auto& p : ps) feed(p);
  }
};

// Payload headers (type << 1, then layer 0 and TID 0) and the NAL units they make.
constexpr std::uint8_t kVPS = 0x40, kSPS = 0x42, kPPS = 0x44, kSEI = 0x4e, kIDR = 0x26, kTrail = 0x02;
// These are kinds of packet, not of NAL unit: shifted right by one they are 48, 49 and 50. They
// wrap other units and must not appear as headers in the output.
constexpr std::uint8_t kAP = 0x60, kFU = 0x62, kPACI = 0x64;

TEST(H265Depacketizer, EveryPacketTypeIntoOneUnit) {
  Feeder f;
  // In a PACI packet the wrapped type sits where a payload header has its own, and the size of the
  // PHES spans the low bit of that byte and the top four of the next: 0x4e, 0x20 means type 39
  // with 2 bytes to skip. The unit's second header byte is taken from the PACI header, which gives
  // kSEI, 1. A wrapped fragment continues the one already open.
  f.feed({
      {1, 100, false, {kVPS, 1, 0xa}},                                    // single NAL unit
      {2, 100, false, {kAP, 1, 0, 3, kSPS, 1, 0xb, 0, 2, kPPS, 1}},       // aggregation: SPS, PPS
      {3, 100, false, {kPACI, 1, kSEI, 0x20, 0xee, 0xee, 0xc}},           // PACI with 2 bytes of PHES around an SEI
      {4, 100, false, {kFU, 1, 0x80 | 19, 0xd1}},                         // FU start, IDR_W_RADL
      {5, 100, false, {kPACI, 1, kFU, 0x00, 0x13, 0xd2}},                 // the middle fragment inside PACI
      {6, 100, true, {kFU, 1, 0x40 | 19, 0xd3}},                          // FU end and marker
  });
  ASSERT_TRUE(f.errors.empty()) << f.errors[0];
  ASSERT_EQ(f.out.size(), 1u);
  EXPECT_EQ(f.out[0].Timestamp, 100u);
  EXPECT_EQ(f.out[0].NALUs, (std::vector<Bytes>{{kVPS, 1, 0xa},
                                                 {kSPS, 1, 0xb},
                                                 {kPPS, 1},
                                                 {kSEI, 1, 0xc},
                                                 {kIDR, 1, 0xd1, 0xd2, 0xd3}}));
}

TEST(H265Depacketizer, FragmentKeepsLayerAndTemporalID) {
  Feeder f;
  // nuh_layer_id 32 (its top bit in the first byte) and TID 2 come from the payload header.
  f.feed({{1, 1, false, {kFU | 1, 0x03, 0x80 | 1, 0xaa}}, {2, 1, true, {kFU | 1, 0x03, 0x40 | 1, 0xbb}}});
  ASSERT_EQ(f.out.size(), 1u) << (f.errors.empty() ? "" : f.errors[0]);
  // FuType 1 shifted left is 0x02, and the low bit of 0x63 makes it 0x03. The second byte is
  // copied from the payload header unchanged.
  EXPECT_EQ(f.out[0].NALUs, (std::vector<Bytes>{{0x03, 0x03, 0xaa, 0xbb}}));
}

TEST(H265Depacketizer, LostOrReorderedFragmentCostsOnlyItsNALUnit) {
  struct Case {
    const char* name;
    std::vector<Pkt> packets;
    std::vector<Bytes> want;
  };
  const Bytes t1 = {kTrail, 1, 1}, t2 = {kTrail, 1, 2}, t9 = {kTrail, 1, 9};
  // In each case the broken fragment vanishes while the whole units around it survive. In "end
  // never came" a complete unit arrives with a fragment still open: the fragment is dropped, the
  // unit kept, and the late end finds nothing to finish. In "type changed" no number is missing;
  // the end says type 2 where the start said 1.
  const Case cases[] = {
      {"lost",
       {{10, 5, false, t1}, {11, 5, false, {kFU, 1, 0x81, 0xaa}}, {13, 5, false, {kFU, 1, 0x41, 0xcc}},  // 12 lost
        {14, 5, true, t2}},
       {t1, t2}},
      {"reordered",
       {{10, 5, false, t1}, {11, 5, false, {kFU, 1, 0x81, 0xaa}}, {13, 5, false, {kFU, 1, 0x41, 0xcc}},  // before 12
        {12, 5, false, {kFU, 1, 0x01, 0xbb}}, {14, 5, true, t2}},
       {t1, t2}},
      {"end never came",
       {{10, 5, false, t1}, {11, 5, false, {kFU, 1, 0x81, 0xaa}}, {12, 5, false, t9},
        {13, 5, false, {kFU, 1, 0x41, 0xcc}}, {14, 5, true, t2}},
       {t1, t9, t2}},
      {"type changed",
       {{10, 5, false, t1}, {11, 5, false, {kFU, 1, 0x81, 0xaa}}, {12, 5, false, {kFU, 1, 0x41 + 1, 0xcc}},
        {13, 5, true, t2}},
       {t1, t2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feeder f;
    f.feed(c.packets);
    // Just the presence of an error is checked, since a case may report one for more than one
    // packet.
    EXPECT_FALSE(f.errors.empty());
    ASSERT_EQ(f.out.size(), 1u);
    EXPECT_EQ(f.out[0].NALUs, c.want);
  }
}

TEST(H265Depacketizer, TimestampAndMarkerCloseUnits) {
  Feeder f;
  f.feed({{1, 3000, false, {kIDR, 1, 1}}, {2, 3000, false, {kIDR, 1, 2}}, {3, 6000, true, {kTrail, 1, 3}}});
  ASSERT_EQ(f.out.size(), 2u);
  EXPECT_EQ(f.out[0].Timestamp, 3000u);
  EXPECT_EQ(f.out[0].NALUs.size(), 2u);
  EXPECT_EQ(f.out[1].Timestamp, 6000u);

  Feeder every;  // a camera marking every NAL unit: the picture that shows it is cut short
  // The second packet at 100 shows that markers do not end pictures here. From then on a new
  // timestamp does, so both slices at 200 come out together when 300 arrives, and 300 stays open.
  every.feed({{1, 100, true, {kVPS, 1}}, {2, 100, true, {kIDR, 1, 3}}, {3, 200, true, {kTrail, 1, 4}},
              {4, 200, true, {kTrail, 1, 5}}, {5, 300, true, {kTrail, 1, 6}}});
  ASSERT_EQ(every.out.size(), 2u);
  EXPECT_EQ(every.out[1].NALUs, (std::vector<Bytes>{{kTrail, 1, 4}, {kTrail, 1, 5}}));
}

TEST(H265Depacketizer, RefusedPackets) {
  struct Case {
    Bytes payload;
    std::string err;
  };
  // The type is the first byte shifted right by one: 0x66 is 51 and 0x7e is 63. A unit inside an
  // aggregation needs at least its two header bytes, a TID field that is not zero and a type that
  // is not itself a packet type, which is why kFU is refused there. In the PACI case 0x30
  // announces 3 bytes where 2 follow.
  const Case cases[] = {
      {{}, "empty RTP payload"},
      {{kTrail}, "invalid payload header (too short)"},
      {{0x82, 1, 1}, "invalid payload header (forbidden bit set)"},
      {{kTrail, 0, 1}, "invalid payload header (TID 0)"},
      {{0x66, 1, 1}, "packet type not supported (51)"},
      {{0x7e, 1, 1}, "packet type not supported (63)"},
      {{kAP, 1}, "invalid aggregation packet (no NAL units)"},
      {{kAP, 1, 0}, "invalid aggregation packet (invalid size)"},
      {{kAP, 1, 0, 5, kTrail, 1}, "invalid aggregation packet (invalid size)"},
      {{kAP, 1, 0, 1, kTrail}, "invalid aggregation packet (invalid size)"},  // shorter than a NAL header
      {{kAP, 1, 0, 2, kTrail, 0}, "invalid aggregation packet (invalid NAL unit header)"},
      {{kAP, 1, 0, 3, kFU, 1, 0x81}, "invalid aggregation packet (invalid NAL unit header)"},
      {{kFU, 1}, "invalid FU packet (too short)"},
      {{kFU, 1, 0xc1, 1}, "invalid FU packet (start and end bit both set)"},
      {{kFU, 1, 0x80 | 48, 1}, "invalid FU packet (FuType 48)"},
      {{kFU, 1, 0x01, 1}, "received a non-starting fragment without any previous starting fragment"},
      {{kPACI, 1, kTrail}, "invalid PACI packet (too short)"},
      {{kPACI, 1, kTrail, 0x30, 1, 2}, "invalid PACI packet (too short)"},  // 3 bytes of PHES announced
      {{kPACI, 1, kPACI, 0x00, 1}, "invalid PACI packet (PACI within PACI)"},
  };
  for (const auto& c : cases) {
    Feeder f;
    // With the marker set, a payload taken by mistake would be emitted at once.
    f.feed({1, 1, true, c.payload});
    ASSERT_EQ(f.errors.size(), 1u) << c.err;
    EXPECT_EQ(f.errors[0], c.err);
    EXPECT_TRUE(f.out.empty());
  }
}

TEST(H265Depacketizer, SizeLimitsDiscardTheUnit) {
  Feeder f;
  // The 51st unit passes the limit. The marker packet that follows shares its timestamp, so it
  // ends the discarded picture without emitting it.
  for (std::uint16_t i = 0; i < 51; ++i) f.feed({i, 1, false, {kTrail, 1, std::uint8_t(i)}});
  f.feed({51, 1, true, {kTrail, 1}});
  EXPECT_TRUE(f.out.empty());
  EXPECT_EQ(f.errors.front(), "NAL unit count exceeds maximum allowed (50)");
  f.feed({52, 2, true, {kTrail, 1}});  // the next unit is unaffected
  ASSERT_EQ(f.out.size(), 1u);

  Feeder big;  // one fragmented NAL unit past the limit
  Bytes chunk(1 << 20, 0x11);
  chunk[0] = kFU;
  chunk[1] = 1;
  for (std::uint16_t i = 0; i < 9; ++i) {
    // The first chunk carries the start bit, the last the end bit, and all of them FuType 1, so
    // the nine form a single NAL unit.
    chunk[2] = static_cast<std::uint8_t>((i == 0 ? 0x80 : i == 8 ? 0x40 : 0) | 1);
    big.feed({i, 7, i == 8, chunk});
  }
  EXPECT_TRUE(big.out.empty());
  // Each chunk adds its size less 3 header bytes, and the rebuilt NAL header adds 2: 9 * 1048573 +
  // 2 = 9437159. After eight chunks the unit has 8388586 bytes, just under the limit, so the ninth
  // is the one refused.
  EXPECT_EQ(big.errors.front(), "NAL unit size (9437159) is too big, maximum is 8388608");
}

TEST(H265Depacketizer, SplitsAnnexBPayloads) {
  Feeder f;
  // Start codes have to be found before the payload header is judged: the second packet begins 0,
  // 0, which as a header would be refused for TID 0.
  f.feed({{1, 1, false, {kVPS, 1, 0, 0, 0, 1, kSPS, 1, 2}},  // joined after the first unit
          {2, 1, true, {0, 0, 0, 1, kPPS, 1, 3, 0, 0, 1, kIDR, 1, 4}}});  // a start code first
  ASSERT_TRUE(f.errors.empty()) << f.errors[0];
  ASSERT_EQ(f.out.size(), 1u);
  EXPECT_EQ(f.out[0].NALUs, (std::vector<Bytes>{{kVPS, 1}, {kSPS, 1, 2}, {kPPS, 1, 3}, {kIDR, 1, 4}}));
}

// With sprop-max-don-diff above 0 every packet carries decoding order
// numbers: DONL before a single unit, an aggregation's first unit and a
// first fragment; DOND (the difference minus one) before an aggregation's
// other units.
TEST(H265Depacketizer, DecodingOrderNumbers) {
  Feeder f(2);
  // The aggregation starts at 0xfffe, 65534; its second unit has a difference of 1, and 65534 + 1
  // + 1 wraps to 0. Output follows the numbers across the wrap, not arrival: 65534, 65535, 0, 1,
  // 2. Only the first fragment of the SPS has a number, and no number is left in the units' bytes.
  f.feed({
      {1, 100, false, {kAP, 1, 0xff, 0xfe, 0, 2, kVPS, 1, 1, 0, 2, kPPS, 1}},  // DON 65534, 0 (wrapped)
      {2, 100, false, {kIDR, 1, 0x00, 0x02, 0xc}},                             // DON 2, sent early
      {3, 100, false, {kFU, 1, 0x80 | 33, 0xff, 0xff, 0xa}},                   // SPS, DON 65535
      {4, 100, false, {kFU, 1, 0x40 | 33, 0xb}},
      {5, 100, true, {kSEI, 1, 0x00, 0x01, 0xd}},                              // DON 1
  });
  ASSERT_TRUE(f.errors.empty()) << f.errors[0];
  ASSERT_EQ(f.out.size(), 1u);
  EXPECT_EQ(f.out[0].NALUs,
            (std::vector<Bytes>{{kVPS, 1}, {kSPS, 1, 0xa, 0xb}, {kPPS, 1}, {kSEI, 1, 0xd}, {kIDR, 1, 0xc}}));

  // A unit of an access unit already emitted cannot be put back.
  f.feed({{6, 200, false, {kTrail, 1, 0x00, 0x04, 1}}, {7, 200, false, {kTrail, 1, 0x00, 0x01, 2}},
          {8, 200, true, {kTrail, 1, 0x00, 0x05, 3}}});
  // Number 1 lies before 2, which already went out with the first access unit. Only that NAL unit
  // is lost; 4 and 5 still make up the second one.
  ASSERT_EQ(f.errors, std::vector<std::string>{"NAL unit arrived after its access unit was emitted (DON 1)"});
  ASSERT_EQ(f.out.size(), 2u);
  EXPECT_EQ(f.out[1].NALUs, (std::vector<Bytes>{{kTrail, 1, 1}, {kTrail, 1, 3}}));

  struct Case {
    Bytes payload;
    std::string err;
  };
  // Each payload stops inside a number or right after one. In the third the first unit is
  // complete, and the single byte behind it is a difference with no size to follow.
  const Case refused[] = {
      {{kTrail, 1, 0}, "invalid single NAL unit packet (no DONL)"},
      {{kAP, 1, 0}, "invalid aggregation packet (no DONL)"},
      {{kAP, 1, 0, 0, 0, 2, kTrail, 1, 0}, "invalid aggregation packet (invalid size)"},  // DOND, no size
      {{kFU, 1, 0x81, 0}, "invalid FU packet (no DONL)"},
  };
  for (const auto& c : refused) {
    Feeder g(1);
    g.feed({1, 1, true, c.payload});
    ASSERT_EQ(g.errors.size(), 1u) << c.err;
    EXPECT_EQ(g.errors[0], c.err);
  }
}

std::string b64(const Bytes& b) { return EncodeBase64(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())); }

TEST(H265FormatParameters, ParameterSetsAndDONFromFmtp) {
  // 1280x720 from libx265.
  const Bytes vps = {0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00,
                     0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x5d, 0x95, 0x98, 0x09};
  const Bytes sps = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00, 0x00,
                     0x03, 0x00, 0x5d, 0xa0, 0x02, 0x80, 0x80, 0x2d, 0x16, 0x59, 0x59, 0xa4, 0x93, 0x2b, 0xc0,
                     0x5a, 0x02, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00, 0x00, 0x03, 0x00, 0x32, 0x10};
  const Bytes pps = {0x44, 0x01, 0xc1, 0x72, 0xb4, 0x62, 0x40};
  // The header says SPS but the content breaks off, so the reader has to pass over it and go on to
  // the next entry in the list.
  const Bytes badSPS = {0x42, 0x01, 0x01};
  Bytes withStartCode = {0, 0, 0, 1};
  withStartCode.insert(withStartCode.end(), pps.begin(), pps.end());
  std::string unpadded = b64(vps);
  while (unpadded.ends_with('=')) unpadded.pop_back();

  using FMTP = std::vector<std::pair<std::string, std::string>>;
  // sets tells whether all three parameter sets are expected; if not, all must be empty.
  struct Case {
    const char* name;
    FMTP fmtp;
    bool sets;
    std::uint32_t maxDonDiff;
  };
  // The second case shows that a set is sorted by its own NAL type and not by the parameter it
  // came under: the PPS is listed in sprop-sps and the SPS in SPROP-PPS, whose capitals do not
  // matter. The start code before the PPS is removed.
  const Case cases[] = {
      {"plain", {{"sprop-vps", b64(vps)}, {"sprop-sps", b64(sps)}, {"sprop-pps", b64(pps)}}, true, 0},
      {"unpadded, start code, set under another name, broken SPS first",
       {{"sprop-vps", unpadded}, {"sprop-sps", b64(badSPS) + "," + b64(withStartCode)}, {"SPROP-PPS", b64(sps)}},
       true, 0},
      {"no PPS", {{"sprop-vps", b64(vps)}, {"sprop-sps", b64(sps)}, {"sprop-pps", "!!"}}, false, 0},
      {"only DON", {{"sprop-max-don-diff", "32767"}}, false, 32767},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ReadH265FormatParameters(c.fmtp);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->MaxDonDiff, c.maxDonDiff);
    if (c.sets) {
      EXPECT_EQ(p->VPS, vps);
      EXPECT_EQ(p->SPS, sps);
      EXPECT_EQ(p->PPS, pps);
    } else {
      // It is all or nothing: a usable VPS and SPS are not reported when the PPS cannot be read,
      // and this is no error.
      EXPECT_TRUE(p->VPS.empty() && p->SPS.empty() && p->PPS.empty());
    }
  }
  // 32767, accepted above, is the largest value allowed. Unlike an unreadable parameter set, a bad
  // number here fails the whole call.
  for (const char* bad : {"32768", "-1", "x", "", "2 3"}) {
    auto p = ReadH265FormatParameters(FMTP{{"sprop-max-don-diff", bad}});
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().Message(), std::string("invalid sprop-max-don-diff (") + bad + ")");
  }
}

}  // namespace
}  // namespace vistrel::rtspclient

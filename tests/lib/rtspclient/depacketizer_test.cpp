/*
 * Hand-built RTP packets go through the H.264 depacketizer, and the access units and error texts
 * that come out are compared exactly. The decoder carries an open unit, an open fragment and what
 * it learned about markers from one packet to the next, so packet order matters within a scenario
 * and each scenario starts with a new Feeder. The later tests check the time side: how 32-bit RTP
 * timestamps become a continuous 64-bit tick count and then nanoseconds, and how the RTP header
 * itself is parsed.
 */
#include "lib/rtspclient/h264_depacketizer.h"

#include <gtest/gtest.h>

#include "lib/rtspclient/rtp.h"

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
  H264Depacketizer d;
  std::vector<AccessUnit> out;
  std::vector<std::string> errors;
  void feed(const Pkt& p) {
    RTPPacket pkt;
    pkt.SequenceNumber = p.seq;
    pkt.Timestamp = p.ts;
    pkt.Marker = p.marker;
    pkt.Payload = p.payload;
    // One packet can call back twice: a new timestamp closes the unit before it, and the packet's
    // own marker then closes the unit it belongs to. A refused packet leaves its message in
    // errors, and feeding goes on.
    auto st = d.Decode(pkt, [&](AccessUnit&& au) { out.push_back(std::move(au)); });
    if (!st) errors.push_back(st.error().Message());
  }
};

TEST(H264Depacketizer, SingleStapAndFragmentsMakeOneUnit) {
  Feeder f;
  f.feed({1, 100, false, {0x67, 1, 2}});                                // SPS, single
  f.feed({2, 100, false, {0x18, 0, 2, 0x68, 3, 0, 1, 0x06}});          // STAP-A: PPS, SEI
  f.feed({3, 100, false, {0x7c, 0x85, 0xaa}});                          // FU-A start, IDR nri=3
  f.feed({4, 100, false, {0x7c, 0x05, 0xbb}});
  f.feed({5, 100, true, {0x7c, 0x45, 0xcc}});                           // FU-A end + marker
  ASSERT_TRUE(f.errors.empty()) << f.errors[0];
  ASSERT_EQ(f.out.size(), 1u);
  EXPECT_EQ(f.out[0].Timestamp, 100u);
  // The fragmented unit's header is rebuilt from two bytes: the top three bits of 0x7c (0x60) and
  // the low five bits of the fragment header 0x85 (5) give 0x65. The fragment headers themselves
  // do not appear in the result, and neither do the two-byte sizes inside the STAP-A.
  EXPECT_EQ(f.out[0].NALUs, (std::vector<Bytes>{{0x67, 1, 2}, {0x68, 3}, {0x06}, {0x65, 0xaa, 0xbb, 0xcc}}));
}

TEST(H264Depacketizer, LostFragmentCostsOnlyItsNALUnit) {
  Feeder f;
  f.feed({10, 5, false, {0x61, 1}});
  f.feed({11, 5, false, {0x7c, 0x85, 0xaa}});
  f.feed({13, 5, false, {0x7c, 0x45, 0xcc}});  // 12 lost
  f.feed({14, 5, true, {0x61, 2}});
  // The gap is noticed at packet 13, which drops the open fragment with one error. The access unit
  // stays open, so the whole NAL units before and after the loss still go out together.
  ASSERT_EQ(f.errors, std::vector<std::string>{"discarding frame since a RTP packet is missing"});
  ASSERT_EQ(f.out.size(), 1u);
  EXPECT_EQ(f.out[0].NALUs, (std::vector<Bytes>{{0x61, 1}, {0x61, 2}}));
}

TEST(H264Depacketizer, TimestampChangeClosesUnitWithItsOwnTime) {
  Feeder f;
  f.feed({1, 3000, false, {0x65, 1}});
  f.feed({2, 3000, false, {0x65, 2}});
  f.feed({3, 6000, true, {0x41, 3}});  // closes 3000, then ends 6000 itself
  ASSERT_EQ(f.out.size(), 2u);
  // The closed unit keeps the timestamp of its own packets, not that of the packet that closed it.
  EXPECT_EQ(f.out[0].Timestamp, 3000u);
  EXPECT_EQ(f.out[0].NALUs.size(), 2u);
  EXPECT_EQ(f.out[1].Timestamp, 6000u);
  EXPECT_EQ(f.out[1].NALUs, (std::vector<Bytes>{{0x41, 3}}));
}

TEST(H264Depacketizer, RefusedPackets) {
  struct Case {
    Bytes payload;
    std::string err;
  };
  // The packet type is the low five bits of the first byte, so 0x19 is 25 and 0x1c is 28. The
  // STAP-A cases break the size field in different ways: 0, 5 announces five bytes where one is
  // left, and a lone 0 is half a size.
  const Case cases[] = {
      {{}, "empty RTP payload"},
      {{0x19, 0, 1, 0}, "packet type not supported (STAP-B)"},
      {{0x1a, 0}, "packet type not supported (MTAP-16)"},
      {{0x1b, 0}, "packet type not supported (MTAP-24)"},
      {{0x1d, 0x80}, "packet type not supported (FU-B)"},
      {{0x00}, "packet type not supported (0)"},
      {{0x1c}, "invalid FU-A packet (too short)"},
      {{0x1c, 0xc5, 1}, "invalid FU-A packet (start and end bit both set)"},
      {{0x1c, 0x05, 1}, "received a non-starting fragment without any previous starting fragment"},
      {{0x18, 0, 5, 1}, "invalid STAP-A packet (invalid size)"},
      {{0x18, 0}, "invalid STAP-A packet (invalid size)"},
      {{0x18}, "invalid STAP-A packet (no NAL units)"},
  };
  for (const auto& c : cases) {
    Feeder f;
    // The marker is set so that a payload accepted by mistake would come out at once and fail the
    // check on out.
    f.feed({1, 1, true, c.payload});
    ASSERT_EQ(f.errors.size(), 1u);
    EXPECT_EQ(f.errors[0], c.err);
    EXPECT_TRUE(f.out.empty());
  }
}

TEST(H264Depacketizer, SizeLimitsDiscardTheUnit) {
  Feeder f;
  // Numbers 0 to 50 make 51 units, one more than the limit. The packet after them has the same
  // timestamp and the marker, and must not bring out the remains of the discarded picture.
  for (std::uint16_t i = 0; i < 51; ++i) f.feed({i, 1, false, {0x61, std::uint8_t(i)}});
  f.feed({51, 1, true, {0x61}});
  EXPECT_TRUE(f.out.empty());
  EXPECT_EQ(f.errors.front(), "NAL unit count exceeds maximum allowed (50)");
  // The next unit is unaffected.
  f.feed({52, 2, true, {0x61}});
  ASSERT_EQ(f.out.size(), 1u);

  Feeder big;
  Bytes chunk(1 << 20, 0x11);
  chunk[0] = 0x61;
  // Eight chunks of 1 MiB make exactly 8388608 bytes, which is still allowed; the ninth brings the
  // sum to 9437184. The filler 0x11 cannot be mistaken for a start code, so no chunk is split.
  for (std::uint16_t i = 0; i < 9; ++i) big.feed({i, 7, i == 8, chunk});
  EXPECT_TRUE(big.out.empty());
  EXPECT_EQ(big.errors.front(), "access unit size (9437184) is too big, maximum is 8388608");
}

TEST(H264Depacketizer, SplitsAnnexBPayloads) {
  Feeder f;
  // The zero that opens a four-byte start code belongs to the code: the first unit must end as
  // 0x67, 1 with no zero left behind it.
  f.feed({1, 1, false, {0x67, 1, 0, 0, 0, 1, 0x68, 2}});
  f.feed({2, 1, false, {0x65, 3, 0, 0, 1, 0x65, 4}});  // three-byte start code, split too
  f.feed({3, 1, true, {0, 0, 0, 1, 0x65, 5}});        // a start code first: no packet type 0
  ASSERT_EQ(f.out.size(), 1u) << (f.errors.empty() ? "" : f.errors.front());
  EXPECT_EQ(f.out[0].NALUs, (std::vector<Bytes>{{0x67, 1}, {0x68, 2}, {0x65, 3}, {0x65, 4}, {0x65, 5}}));

  Feeder zero;  // a zero first byte without a start code is still refused
  zero.feed({1, 1, true, {0, 0x65, 1}});
  EXPECT_TRUE(zero.out.empty());
}

// Cameras that set the marker on every slice (or NAL unit) of a picture:
// once a packet shows up with the timestamp of a unit a marker closed, only
// a new timestamp closes a unit. The picture that shows it is cut short.
TEST(H264Depacketizer, JoinsSlicesThatEachCarryTheMarker) {
  Feeder f;
  f.feed({1, 100, true, {0x67, 1}});
  f.feed({2, 100, true, {0x68, 2}});  // same picture: the camera marks every unit
  f.feed({3, 100, true, {0x65, 3}});
  f.feed({4, 200, true, {0x41, 4}});
  f.feed({5, 200, true, {0x41, 5}});
  // Its timestamp closes the picture at 200. Its own marker no longer closes anything, so the
  // picture at 300 is still open and only two units have come out.
  f.feed({6, 300, true, {0x41, 6}});
  ASSERT_EQ(f.out.size(), 2u);
  EXPECT_EQ(f.out[0].NALUs, (std::vector<Bytes>{{0x67, 1}}));
  EXPECT_EQ(f.out[0].Timestamp, 100u);
  EXPECT_EQ(f.out[1].NALUs, (std::vector<Bytes>{{0x41, 4}, {0x41, 5}}));
  EXPECT_EQ(f.out[1].Timestamp, 200u);

  Feeder right;  // one marker per picture: every unit goes out at its marker
  right.feed({1, 100, false, {0x67, 1}});
  right.feed({2, 100, true, {0x65, 3}});
  right.feed({3, 200, true, {0x41, 4}});
  EXPECT_EQ(right.out.size(), 2u);
}

// Arrival times and timestamps of successive access units, and what the
// timeline makes of them.
TEST(MediaTimeline, FollowsTheCameraClockAndBridgesItsJumps) {
  // ts is what the camera sends, atMs when it arrives, and ticks the 64-bit position expected on
  // the timeline.
  struct Step {
    std::uint32_t ts;
    int atMs;
    std::int64_t ticks;
    bool jump;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Ticks run at 90 kHz, so 33 ms of arrival time is 2970 ticks. After a jump the timeline goes on
  // by the arrival time and then follows the camera's steps again: 903000 becomes 905970, and the
  // next step from 5000 to 8000 adds 3000. A step back of 6000 ticks, about 67 ms, is followed as
  // it is; one of 898000, about 10 s, is a jump.
  const Case cases[] = {
      {"steady", {{1000, 0, 1000, false}, {4000, 33, 4000, false}, {7000, 66, 7000, false}}},
      {"wrap is no jump", {{0xffffff00u, 0, 0xffffff00ll, false}, {0x00000b00u, 33, 0x100000b00ll, false}}},
      {"B-frames step back a little",
       {{9000, 0, 9000, false}, {18000, 33, 18000, false}, {12000, 66, 12000, false}, {15000, 100, 15000, false}}},
      {"encoder restart steps back",
       {{900000, 0, 900000, false}, {903000, 33, 903000, false}, {5000, 66, 903000 + 2970, true},
        {8000, 100, 903000 + 2970 + 3000, false}}},
      {"leap ahead the arrivals do not explain",
       {{1000, 0, 1000, false}, {1000 + 90000 * 60, 33, 1000 + 2970, true}}},
      {"a long pause in arrivals explains a long step",
       {{1000, 0, 1000, false}, {1000 + 90000 * 60, 60000, 1000 + 90000 * 60, false}}},
      {"restart just after the wrap point",
       {{0x00000100u, 0, 0x100, false}, {0xfff00000u, 33, 0x100 + 2970, true}}},
  };
  for (const auto& c : cases) {
    MediaTimeline t;
    // Arrival times are passed in, so a pause of a minute costs the test no waiting.
    const auto t0 = MediaTimeline::Clock::time_point();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      auto got = t.Next(s.ts, t0 + std::chrono::milliseconds(s.atMs));
      EXPECT_EQ(got.Ticks, s.ticks) << c.name << " step " << i;
      EXPECT_EQ(got.Discontinuity, s.jump) << c.name << " step " << i;
    }
  }
}

TEST(RTP, ParsesHeaderAndRefusesTruncated) {
  Bytes p = {0xb0, 0xe0, 0x12, 0x34, 0, 0, 0, 9, 0, 0, 0, 1,  // padding+ext, marker, pt 96
             0xbe, 0xde, 0, 1, 1, 2, 3, 4,                     // one extension word
             0x65, 0x01, 0, 2};                                // payload + 2 padding bytes
  auto r = ParseRTP(p);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Marker);
  EXPECT_EQ(r->PayloadType, 96);
  EXPECT_EQ(r->SequenceNumber, 0x1234);
  EXPECT_EQ(r->Timestamp, 9u);
  EXPECT_EQ(Bytes(r->Payload.begin(), r->Payload.end()), (Bytes{0x65, 0x01}));
  // The loop ends before the prefix of 22 bytes: that one ends in 0x01, a valid padding count of
  // one, and no longer shows that it was cut. At 21 bytes the last byte is 0x65, a padding count
  // far larger than what is there.
  for (std::size_t n = 0; n < p.size() - 2; ++n) {
    EXPECT_FALSE(ParseRTP(std::span(p).first(n))) << n;
  }
}

TEST(RTP, TimestampsToNanosecondsAcrossTheWrap) {
  struct Case {
    std::uint64_t ticks;
    std::int64_t ns;
  };
  // Fractions are cut off, not rounded: 3003 ticks are 33366666.67 ns. In the last case ticks
  // times 1000000000 is about 1.7e20, which does not fit in 64 bits, so the conversion cannot
  // simply multiply first.
  const Case cases[] = {{0, 0},
                        {1, 11111},
                        {3003, 33366666},
                        {90000, 1000000000},
                        {4294967295u, 47721858833333},
                        {(1ull << 32) * 40, 1908874353777777}};  // ~22 days
  for (const auto& c : cases) EXPECT_EQ(TicksToNanoseconds(c.ticks), c.ns) << c.ticks;

  TimestampUnwrapper u;
  EXPECT_EQ(u.Unwrap(0xfffff000u), 0xfffff000u);
  EXPECT_EQ(u.Unwrap(0x00000100u), 0x100000100ull);  // wrapped
  EXPECT_EQ(u.Unwrap(0xffffff00u), 0xffffff00ull);   // late packet from before the wrap
  EXPECT_EQ(u.Unwrap(0x00001000u), 0x100001000ull);
  // Three steps, each under half the 32-bit range, lead up to the second wrap. Without them 0x10
  // after 0x1000 would be a small step back, not a new round.
  for (int i = 0; i < 3; ++i) u.Unwrap(std::uint32_t(0x40000000u * (i + 1)));
  EXPECT_EQ(u.Unwrap(0x10u), 0x200000010ull);
}

}  // namespace
}  // namespace vistrel::rtspclient

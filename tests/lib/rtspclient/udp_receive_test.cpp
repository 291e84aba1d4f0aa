#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/rtspclient/rtcp.h"
#include "lib/rtspclient/reorder.h"

namespace vistrel::rtspclient {
namespace {

using namespace std::chrono_literals;

struct Arrival {
  std::uint16_t seq;
  int atMs;
};

// Delivered sequence numbers, read back from the bytes that came out (so a
// mixed-up buffer shows), with "L<n>" where n packets were given up.
std::string replay(const std::vector<Arrival>& arrivals) {
  ReorderBuffer rb(16, 50ms);
  std::string out;
  const auto t0 = ReorderBuffer::Clock::time_point();
  for (const auto& a : arrivals) {
    auto buf = rb.Spare();
    buf[0] = std::uint8_t(a.seq >> 8);
    buf[1] = std::uint8_t(a.seq);
    rb.Push(
        a.seq, 2, t0 + std::chrono::milliseconds(a.atMs),
        [&](std::span<const std::uint8_t> b) {
          ASSERT_EQ(b.size(), 2u);
          out += std::to_string((b[0] << 8) | b[1]) + " ";
        },
        [&](std::uint64_t n) { out += "L" + std::to_string(n) + " "; });
  }
  if (!out.empty()) out.pop_back();
  return out;
}

TEST(ReorderBuffer, PutsPacketsBackInOrderAndCountsWhatNeverCame) {
  std::vector<Arrival> fill = {{1, 0}};
  std::string fillWant = "1 L1";
  for (std::uint16_t s = 3; s <= 66; ++s) {
    fill.push_back({s, 0});
    fillWant += " " + std::to_string(s);
  }
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    std::string want;
  };
  const Case cases[] = {
      {"in order", {{1, 0}, {2, 0}, {3, 0}}, "1 2 3"},
      {"swapped pair", {{1, 0}, {3, 0}, {2, 0}, {4, 0}}, "1 2 3 4"},
      {"two places late", {{1, 0}, {3, 0}, {4, 0}, {2, 0}, {5, 0}}, "1 2 3 4 5"},
      {"duplicates", {{1, 0}, {2, 0}, {2, 0}, {4, 0}, {4, 0}, {3, 0}}, "1 2 3 4"},
      {"gap given up after the hold", {{1, 0}, {3, 10}, {4, 60}, {2, 70}, {5, 80}}, "1 L1 3 4 5"},
      {"wider gap", {{1, 0}, {5, 0}, {6, 100}}, "1 L3 5 6"},
      {"sequence wrap", {{65534, 0}, {65535, 0}, {1, 0}, {0, 0}, {2, 0}}, "65534 65535 0 1 2"},
      {"far ahead", {{1, 0}, {200, 0}}, "1 L198 200"},
      {"far ahead of held packets", {{1, 0}, {3, 0}, {200, 0}}, "1 L1 3 L196 200"},
      {"sender starts over", {{1000, 0}, {1002, 0}, {10, 0}, {11, 0}}, "1000 L1 1002 10 11"},
      {"ring full", fill, fillWant},
  };
  for (const auto& c : cases) EXPECT_EQ(replay(c.arrivals), c.want) << c.name;
}

TEST(ReceiverReport, StatisticsAndWireFormat) {
  ReceiverStats st;
  // Seq 0 never arrives; the wrap is counted in the extended highest seq.
  for (std::uint16_t seq : {65534, 65535, 1}) st.OnPacket(0xAABBCCDD, seq, 1000u * seq, 1000u * seq + 7);
  auto b = st.TakeBlock();
  EXPECT_EQ(b.SSRC, 0xAABBCCDDu);
  EXPECT_EQ(b.HighestSeq, 0x10001u);
  EXPECT_EQ(b.CumulativeLost, 1);
  EXPECT_EQ(b.FractionLost, 64);  // 1 of 4, in 1/256
  EXPECT_EQ(b.Jitter, 0u);        // constant transit
  st.OnPacket(0xAABBCCDD, 2, 2000, 2007);
  b = st.TakeBlock();
  EXPECT_EQ(b.FractionLost, 0);
  EXPECT_EQ(b.CumulativeLost, 1);

  b.LSR = 0x01020304;
  b.DLSR = 0x00010000;
  auto rr = BuildReceiverReport(0x11223344, b);
  const std::vector<std::uint8_t> want = {0x81, 201,  0x00, 0x07, 0x11, 0x22, 0x33, 0x44,  // header, sender
                                          0xAA, 0xBB, 0xCC, 0xDD, 0x00, 0x00, 0x00, 0x01,  // source, lost
                                          0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,  // highest, jitter
                                          0x01, 0x02, 0x03, 0x04, 0x00, 0x01, 0x00, 0x00};
  EXPECT_EQ(std::vector<std::uint8_t>(rr.View().begin(), rr.View().end()), want);

  auto empty = BuildReceiverReport(0x11223344, std::nullopt);
  const std::vector<std::uint8_t> wantEmpty = {0x80, 201, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(std::vector<std::uint8_t>(empty.View().begin(), empty.View().end()), wantEmpty);
}

TEST(ReceiverReport, SenderReportTimeFromCompoundDatagrams) {
  const std::vector<std::uint8_t> rr = {0x80, 201, 0x00, 0x01, 1, 2, 3, 4};
  const std::vector<std::uint8_t> sr = {0x80, 200, 0x00, 0x06, 1, 2, 3, 4,  // header, SSRC
                                        0xDE, 0xAD, 0xBE, 0xEF, 0xCA, 0xFE, 0xF0, 0x0D,  // NTP
                                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  auto join = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
    std::optional<std::uint32_t> want;
  };
  auto badVersion = sr;
  badVersion[0] = 0x40;
  auto shortSR = sr;
  shortSR[3] = 0x03;  // 16 bytes: no room for the NTP time's low half
  const Case cases[] = {
      {"sender report", sr, 0xBEEFCAFE},
      {"after a receiver report", join(rr, sr), 0xBEEFCAFE},
      {"receiver report only", rr, std::nullopt},
      {"length past the end", std::vector<std::uint8_t>(sr.begin(), sr.end() - 4), std::nullopt},
      {"not version 2", badVersion, std::nullopt},
      {"too short for its time", std::vector<std::uint8_t>(shortSR.begin(), shortSR.begin() + 16), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(FindSenderReportTime(c.datagram), c.want) << c.name;

  // The whole report, for placing streams on one timeline.
  auto withTime = sr;
  withTime[16] = 0x12, withTime[17] = 0x34, withTime[18] = 0x56, withTime[19] = 0x78;
  EXPECT_EQ(FindSenderReport(join(rr, withTime)), (SenderReport{0x01020304, 0xDEADBEEFCAFEF00Dull, 0x12345678}));
  EXPECT_EQ(FindSenderReport(rr), std::nullopt);
}

}  // namespace
}  // namespace vistrel::rtspclient

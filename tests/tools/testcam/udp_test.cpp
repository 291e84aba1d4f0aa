/*
 * Checks the UDP and Transport parts of the test camera against literal expected output: packet
 * order after shaping, RTP and sender report bytes, the count of receiver reports, and the choice
 * of a transport. PacketShaper is driven as a stream, because it keeps state between pushes, while
 * BuildRtp, BuildSenderReport, CountReceiverReports and ChooseTransport are called as plain
 * functions on one input at a time. Most tests walk a table of cases and name the failing one in
 * the message, so a new rule needs a row and no new code.
 */
#include "tools/testcam/udp.h"

#include <gtest/gtest.h>

#include "tools/testcam/camera.h"

namespace vistrel::testcam {
namespace {

TEST(PacketShaper, DropsAndDelaysByCount) {
  struct Case {
    const char* name;
    int drop, reorder;
    std::vector<int> sent;  // packets 1..12 as they leave
  };
  // A packet still held back after the twelfth push never shows up in the list. With reorder 2,
  // packet 12 waits for a thirteenth, so that row ends in 11, 10 and has eleven entries.
  const std::vector<Case> cases = {
      {"untouched", 0, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"every third dropped", 3, 0, {1, 2, 4, 5, 7, 8, 10, 11}},
      {"pairs swapped", 0, 2, {1, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10}},
      {"every fifth two late", 0, 5, {1, 2, 3, 4, 6, 7, 5, 8, 9, 11, 12, 10}},
      // 3 is dropped while 2 waits, so 2 leaves when 4 takes its place.
      {"drop inside a delay", 3, 2, {1, 2, 5, 4, 7, 8, 11, 10}},
  };
  for (const auto& c : cases) {
    PacketShaper s(c.drop, c.reorder);
    std::vector<Datagram> out;
    // The one-byte payload is the packet's number, so the order of the output can be read back
    // from the first byte. The same shaper and output vector serve all twelve pushes.
    for (int i = 1; i <= 12; ++i) s.Push(Datagram{static_cast<std::uint8_t>(i)}, out);
    std::vector<int> got;
    for (const auto& d : out) got.push_back(d.at(0));
    EXPECT_EQ(got, c.sent) << c.name;
  }
}

// The second byte, 0xe1, is the marker bit 0x80 plus payload type 97 (0x61). The plain packet has
// 17 bytes: a 12-byte header and 5 of payload.
TEST(BuildRtp, HeaderAndPaddingExtension) {
  RtpHeader h{97, true, 0xabcd, 0x01020304, 0xdeadbeef};
  const std::vector<std::uint8_t> payload{0x65, 1, 2, 3, 4};
  const Datagram plain = BuildRtp(h, payload);
  EXPECT_EQ(plain, (Datagram{0x80, 0xe1, 0xab, 0xcd, 1, 2, 3, 4, 0xde, 0xad, 0xbe, 0xef, 0x65, 1, 2, 3, 4}));

  // An extension adds 4 bytes plus whole 32-bit words, so sizes go 21, 25, 29 and so on. Asking
  // for 18 or 21 must give 21 with zero words, and 1500 must give 1501 with 370 words.
  for (std::size_t padTo : {std::size_t{18}, std::size_t{21}, std::size_t{1500}}) {
    const Datagram d = BuildRtp(h, payload, padTo);
    SCOPED_TRACE(padTo);
    EXPECT_GE(d.size(), padTo);
    EXPECT_LT(d.size(), padTo + 4);
    EXPECT_EQ(d[0], 0x90) << "X bit";
    const std::size_t words = d[14] << 8 | d[15];
    EXPECT_EQ(d.size(), 12 + 4 + 4 * words + payload.size()) << "extension length covers the padding exactly";
    EXPECT_EQ(Datagram(d.end() - 5, d.end()), Datagram(payload.begin(), payload.end()));
  }
  EXPECT_EQ(BuildRtp(h, payload, plain.size()), plain) << "already large enough";
}

// The length field of an RTCP packet counts 32-bit words minus one: the 28-byte sender report
// carries 6, and the 32-byte report with one block carries 7.
TEST(RTCP, SenderReportAndReceiverReportCount) {
  const Datagram sr = BuildSenderReport({0x11223344, 0xe0000000'80000000ULL, 90000, 7, 1000});
  EXPECT_EQ(sr, (Datagram{0x80, 200, 0, 6, 0x11, 0x22, 0x33, 0x44, 0xe0, 0, 0, 0, 0x80, 0, 0, 0, 0, 1, 0x5f, 0x90,
                          0, 0, 0, 7, 0, 0, 0x03, 0xe8}));

  const Datagram emptyRR{0x80, 201, 0, 1, 1, 2, 3, 4};
  const Datagram sdes{0x81, 202, 0, 2, 1, 2, 3, 4, 1, 1, 'x', 0};
  const Datagram rrWithBlock{0x81, 201, 0, 7, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0,
                             0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  auto join = [](std::vector<Datagram> parts) {
    Datagram d;
    for (const auto& p : parts) d.insert(d.end(), p.begin(), p.end());
    return d;
  };
  // The count is of receiver report packets, not of the blocks inside, so a report without blocks
  // still counts. Zero means valid RTCP without such a report; nullopt means the datagram is not
  // RTCP, and one broken tail spoils the compound before it.
  const std::vector<std::pair<Datagram, std::optional<int>>> cases = {
      {emptyRR, 1},
      {join({rrWithBlock, sdes}), 1},
      {join({sr, sdes}), 0},
      {join({emptyRR, emptyRR}), 2},
      {Datagram{0x80, 96, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},  // an RTP punch on the wrong port
      {Datagram{0x40, 201, 0, 1, 1, 2, 3, 4}, std::nullopt},  // version 1
      {Datagram(emptyRR.begin(), emptyRR.end() - 1), std::nullopt},
      {join({emptyRR, Datagram{0x80, 201}}), std::nullopt},
      {Datagram{}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(CountReceiverReports(cases[i].first), cases[i].second) << "case " << i;
  }
}

TEST(ChooseTransport, FirstServedSpecOfTheList) {
  struct Case {
    const char* header;
    bool udp;
    std::optional<TransportChoice> want;
  };
  // A lone client_port implies RTCP on the next port, which is why 65535 is refused. An offer that
  // cannot be served is passed over, so a later one in the list may still win.
  const std::vector<Case> cases = {
      {"RTP/AVP/TCP;unicast;interleaved=2-3", true, TransportChoice{true, 2}},
      {"RTP/AVP/TCP", true, TransportChoice{true, std::nullopt}},
      {"RTP/AVP;unicast;client_port=5000-5001", true, TransportChoice{false, std::nullopt, 5000, 5001}},
      {"rtp/avp/udp;unicast;client_port=6000", true, TransportChoice{false, std::nullopt, 6000, 6001}},
      {"RTP/AVP;unicast;client_port=5000-5001", false, std::nullopt},
      {"RTP/AVP;unicast;client_port=5000-5001,RTP/AVP/TCP;interleaved=4-5", false, TransportChoice{true, 4}},
      {"RTP/AVP;multicast;client_port=5000-5001, RTP/AVP;unicast;client_port=7000-7003", true,
       TransportChoice{false, std::nullopt, 7000, 7003}},
      {"RTP/AVP;unicast", true, std::nullopt},
      {"RTP/AVP;unicast;client_port=65535", true, std::nullopt},
      {"RTP/AVP;unicast;client_port=0-1", true, std::nullopt},
      {"RTP/AVP;unicast;client_port=70000-70001", true, std::nullopt},
      {"RTP/SAVP;unicast;client_port=5000-5001", true, std::nullopt},
      {"", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const auto got = ChooseTransport(c.header, c.udp);
    // ASSERT ends the test here on a mismatch; past this line both optionals are filled or both
    // are empty, so the field checks can dereference them.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->tcp, c.want->tcp);
    EXPECT_EQ(got->channel, c.want->channel);
    EXPECT_EQ(got->clientRTP, c.want->clientRTP);
    EXPECT_EQ(got->clientRTCP, c.want->clientRTCP);
  }
}

}  // namespace
}  // namespace vistrel::testcam

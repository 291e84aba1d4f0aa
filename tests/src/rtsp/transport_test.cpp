#include "src/rtsp/transport.h"

#include <gtest/gtest.h>

namespace vistrel::rtsp {
namespace {

TEST(ParseTransport, FoldsCaseAndDefaultsToTCP) {
  struct Case {
    std::string_view in;
    TransportType want;
  } cases[] = {
      {"tcp", TransportTCP},   {"TCP", TransportTCP},  {"udp", TransportUDP},
      {"UDP", TransportUDP},   {"Udp", TransportUDP},  {"auto", TransportAuto},
      {"AUTO", TransportAuto}, {"", TransportTCP},     {" udp", TransportTCP},
      {"udp ", TransportTCP},  {"quic", TransportTCP}, {"autox", TransportTCP},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTransport(c.in), c.want) << '"' << c.in << '"';
}

TEST(ParseTransport, RoundTripsItsWords) {
  for (auto t : {TransportTCP, TransportUDP, TransportAuto}) EXPECT_EQ(ParseTransport(ToString(t)), t);
  EXPECT_EQ(ToString(TransportAuto), "auto");
}

}  // namespace
}  // namespace vistrel::rtsp

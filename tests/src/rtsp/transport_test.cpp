#include "src/rtsp/transport.h"

#include <gtest/gtest.h>

namespace vistrel::rtsp {
namespace {

// The fallback for other words is the settings' to choose, so here they
// are none of the three.
TEST(ParseTransport, FoldsCaseAndKnowsOnlyItsWords) {
  constexpr std::optional<TransportType> none;
  struct Case {
    std::string_view in;
    std::optional<TransportType> want;
  } cases[] = {
      {"tcp", TransportTCP},   {"TCP", TransportTCP}, {"udp", TransportUDP},
      {"UDP", TransportUDP},   {"Udp", TransportUDP}, {"auto", TransportAuto},
      {"AUTO", TransportAuto}, {"", none},            {" udp", none},
      {"udp ", none},          {"quic", none},        {"autox", none},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTransport(c.in), c.want) << '"' << c.in << '"';
}

TEST(ParseTransport, RoundTripsItsWords) {
  for (auto t : {TransportTCP, TransportUDP, TransportAuto}) EXPECT_EQ(ParseTransport(ToString(t)), t);
  EXPECT_EQ(ToString(TransportAuto), "auto");
}

}  // namespace
}  // namespace vistrel::rtsp

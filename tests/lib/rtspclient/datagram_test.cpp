#include "lib/rtspclient/datagram.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace vistrel::rtspclient {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

// A datagram read long after it landed keeps the time it landed, with its
// sender and, when the buffer cuts it short, its true size. The kernel
// starts stamping a moment after it is asked to, so a few tries are allowed.
TEST(Datagram, ReadLateKeepsItsArrival) {
  asio::io_context ioc;
  const udp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  udp::socket rx(ioc, loopback), tx(ioc, loopback);
  ASSERT_TRUE(EnableArrivalStamps(rx.native_handle()));
  std::array<std::uint8_t, 8> buf{};
  EXPECT_EQ(ReceiveStamped(rx.native_handle(), buf).Error, asio::error::would_block);

  using Clock = std::chrono::steady_clock;
  Datagram got;
  Clock::time_point before, after, read;
  for (int attempt = 0; attempt < 20; ++attempt) {
    before = Clock::now();
    tx.send_to(asio::buffer(std::string(20, 'x')), rx.local_endpoint());
    after = Clock::now();
    std::this_thread::sleep_for(300ms);
    got = ReceiveStamped(rx.native_handle(), buf);
    read = Clock::now();
    ASSERT_FALSE(got.Error) << got.Error.message();
    if (read - got.Arrival >= 200ms) break;
  }
  EXPECT_EQ(got.Size, 20u);
  EXPECT_EQ(got.From, tx.local_endpoint());
  EXPECT_GE(got.Arrival, before - 100ms);
  EXPECT_LE(got.Arrival, after + 100ms);
  EXPECT_GE(read - got.Arrival, 200ms);
}

}  // namespace
}  // namespace vistrel::rtspclient

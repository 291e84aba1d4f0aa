#pragma once
// Receiving one UDP datagram with the time the kernel took it in, so that a
// socket read late still tells when each of its datagrams arrived.

#include <chrono>
#include <cstdint>
#include <span>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

namespace vistrel::rtspclient {

// Asks the kernel to stamp each datagram of `fd` as it arrives; false
// where it will not, and each datagram then counts as arriving when read.
// The kernel turns its stamping on a moment later: a datagram that lands
// before then is stamped when read.
bool EnableArrivalStamps(int fd);

struct Datagram {
  boost::system::error_code Error;  // would_block when none is waiting
  std::size_t Size = 0;             // as sent: more than the buffer when cut short
  boost::asio::ip::udp::endpoint From;
  std::chrono::steady_clock::time_point Arrival;
};

// Takes one datagram of `fd` into `into` without waiting.
Datagram ReceiveStamped(int fd, std::span<std::uint8_t> into);

}  // namespace vistrel::rtspclient

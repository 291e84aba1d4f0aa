#include "lib/rtspclient/datagram.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace vistrel::rtspclient {

bool EnableArrivalStamps(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

namespace {

// The kernel stamps on the wall clock, which may be stepped; a stamp is
// moved onto the steady clock by its age, and one that is in the future
// or implausibly old (the wall clock moved meanwhile) is not believed.
constexpr auto kMaxAge = std::chrono::seconds(10);

std::chrono::steady_clock::time_point arrivalOf(msghdr& msg, std::chrono::steady_clock::time_point now) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp{};
    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const auto age = std::chrono::seconds(wall.tv_sec - stamp.tv_sec) +
                     std::chrono::nanoseconds(wall.tv_nsec - stamp.tv_nsec);
    if (age < std::chrono::nanoseconds::zero() || age > kMaxAge) return now;
    return now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
  }
  return now;
}

}  // namespace

Datagram ReceiveStamped(int fd, std::span<std::uint8_t> into) {
  Datagram d;
  iovec iov{into.data(), into.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr msg{};
  msg.msg_name = d.From.data();
  msg.msg_namelen = static_cast<socklen_t>(d.From.capacity());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0) {
    d.Error = boost::system::error_code(errno, boost::system::system_category());
    return d;
  }
  d.From.resize(std::min<std::size_t>(msg.msg_namelen, d.From.capacity()));
  d.Size = static_cast<std::size_t>(n);
  d.Arrival = arrivalOf(msg, std::chrono::steady_clock::now());
  return d;
}

}  // namespace vistrel::rtspclient

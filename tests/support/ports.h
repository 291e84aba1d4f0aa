#pragma once
// Loopback ports for tests that need a camera address nothing answers on,
// or one that a camera can leave and come back to.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>

namespace vistrel::testsupport {

// A loopback TCP port that nothing listens on (bound once, then released).
inline std::uint16_t closedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A loopback TCP port for a camera that goes away and comes back on it.
// bind(0) and every outgoing connection draw their ports from the kernel's
// ephemeral range, so while the camera is away a connection of any test
// running beside may take its port, and the camera cannot come back. This
// one is picked at random outside that range and found free.
inline std::uint16_t restartablePort() {
  int low = 32768, high = 60999;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768, high = 60999;
    std::fclose(f);
  }
  // Below the range where it leaves room, else above it.
  const int from = low > 11000 ? 10000 : high + 1, to = low > 11000 ? low - 1 : 65535;
  if (from > to) return closedPort();
  std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> port(from, to);
  for (int i = 0; i < 200; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    // As the camera binds: a closed connection's TIME_WAIT does not hold the port.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port(pick)));
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (free) return ntohs(a.sin_port);
  }
  return closedPort();
}

}  // namespace vistrel::testsupport

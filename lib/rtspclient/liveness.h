#pragma once
// Whether a playing session still hears from its camera (pure). Over TCP
// anything on the connection counts; over UDP also any datagram from the
// camera. Until a first datagram, the automatic transport choice only asks
// whether UDP gets through at all, and asks for TCP when it does not.

#include <chrono>

#include "lib/base/duration.h"
#include "lib/rtspclient/transport_header.h"

namespace vistrel::rtspclient {

// The automatic choice gives UDP this long after PLAY to bring a first packet.
inline constexpr auto kUDPProbe = std::chrono::seconds(3);

struct LivenessFacts {
  using Clock = std::chrono::steady_clock;
  Protocol Transport = Protocol::TCP;
  bool Automatic = false;       // the caller left the transport to us
  bool AnyUDPPacket = false;
  Clock::time_point PlayAt;     // when PLAY was sent
  Clock::time_point LastFrame;  // last bytes read on the RTSP connection
  Clock::time_point LastUDPPacket;
};

enum class Liveness { Alive, SwitchToTCP, TCPTimeout, UDPTimeout };

Liveness CheckLiveness(const LivenessFacts& f, LivenessFacts::Clock::time_point now, base::Duration readTimeout);

}  // namespace vistrel::rtspclient

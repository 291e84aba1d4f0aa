/*
 * Judges liveness from timestamps the caller supplies, reading no clock itself.
 */
#include "lib/rtspclient/liveness.h"

#include <algorithm>

namespace vistrel::rtspclient {

Liveness CheckLiveness(const LivenessFacts& f, LivenessFacts::Clock::time_point now, base::Duration readTimeout) {
  if (f.Transport == Protocol::TCP) return now - f.LastFrame >= readTimeout ? Liveness::TCPTimeout : Liveness::Alive;
  // Bytes on the RTSP connection do not count here, and readTimeout plays no part until a datagram
  // arrives.
  if (f.Automatic && !f.AnyUDPPacket) return now - f.PlayAt >= kUDPProbe ? Liveness::SwitchToTCP : Liveness::Alive;
  return now - std::max(f.LastFrame, f.LastUDPPacket) >= readTimeout ? Liveness::UDPTimeout : Liveness::Alive;
}

}  // namespace vistrel::rtspclient

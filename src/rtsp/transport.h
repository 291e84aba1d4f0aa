#pragma once
// How RTP reaches us from the camera.

#include <string_view>

namespace vistrel::rtsp {

enum class TransportType {
  TCP,   // "tcp": interleaved in the RTSP connection
  UDP,   // "udp": UDP unicast
  Auto,  // "auto": left to the client, UDP first with fallback to TCP
};

inline constexpr TransportType TransportTCP = TransportType::TCP;
inline constexpr TransportType TransportUDP = TransportType::UDP;
inline constexpr TransportType TransportAuto = TransportType::Auto;

// "tcp", "udp" or "auto".
std::string_view ToString(TransportType t);

// Case-insensitive; anything but exactly "tcp", "udp" or "auto" (blanks
// included) gives TCP, the choice that works through NAT and firewalls.
TransportType ParseTransport(std::string_view word);

}  // namespace vistrel::rtsp

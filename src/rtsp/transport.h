#pragma once
// How RTP reaches us from the camera.

#include <optional>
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

// Case-insensitive "tcp", "udp" or "auto"; anything else (blanks included)
// is none of them, and the caller decides the fallback.
std::optional<TransportType> ParseTransport(std::string_view word);

}  // namespace vistrel::rtsp

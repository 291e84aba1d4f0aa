#include "src/rtsp/transport.h"

#include <string>

namespace vistrel::rtsp {

std::string_view ToString(TransportType t) {
  switch (t) {
    case TransportType::UDP: return "udp";
    case TransportType::Auto: return "auto";
    case TransportType::TCP: break;
  }
  return "tcp";
}

TransportType ParseTransport(std::string_view word) {
  std::string lower(word);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "udp") return TransportUDP;
  if (lower == "auto") return TransportAuto;
  return TransportTCP;
}

}  // namespace vistrel::rtsp

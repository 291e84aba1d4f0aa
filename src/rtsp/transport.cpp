/*
 * Maps transports to words and back; ParseTransport compares with what ToString returns, so each
 * spelling is written once.
 */
#include "src/rtsp/transport.h"

#include "lib/base/strings.h"

namespace vistrel::rtsp {

std::string_view ToString(TransportType t) {
  switch (t) {
    case TransportType::UDP: return "udp";
    case TransportType::Auto: return "auto";
    case TransportType::TCP: break;
  }
  return "tcp";
}

std::optional<TransportType> ParseTransport(std::string_view word) {
  // A transport absent from this list cannot be parsed, even if ToString has a word for it.
  for (auto t : {TransportTCP, TransportUDP, TransportAuto}) {
    if (base::EqualFold(word, ToString(t))) return t;
  }
  return std::nullopt;
}

}  // namespace vistrel::rtsp

#pragma once
// The Transport header of SETUP and its reply (RFC 2326 §12.39), for both
// interleaved TCP and UDP unicast.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vistrel::rtspclient {

enum class Protocol { TCP, UDP };

struct TransportSpec {
  Protocol Proto = Protocol::TCP;
  std::pair<int, int> Interleaved{0, 1};   // TCP
  std::pair<int, int> ClientPorts{0, 0};   // UDP
  std::optional<std::pair<int, int>> ServerPorts;  // UDP, from the reply

  std::string Header() const;
};

// Reads a reply's Transport value; nullopt when it names no RTP profile.
std::optional<TransportSpec> ParseTransportHeader(std::string_view value);

// Session id and timeout from a Session header ("id;timeout=60").
struct SessionHeader {
  std::string ID;
  int TimeoutSeconds = 0;
};
SessionHeader ParseSessionHeader(std::string_view value);

}  // namespace vistrel::rtspclient

/*
 * Builds the Transport header of a request from a TransportSpec, and reads a reply's Transport and
 * Session values back into structs. Both readers walk the semicolon-separated parts as views into
 * the caller's text and skip parameters they do not know. An unreadable number does not fail the
 * whole header.
 */
#include "lib/rtspclient/transport_header.h"

#include <charconv>

#include <fmt/format.h>

#include "lib/base/strings.h"

namespace vistrel::rtspclient {
namespace {

// Each number must fill its side of the dash: "6970-6971" gives {6970, 6971}, while "6970-", "12x"
// and an empty string give nullopt. A lone "6970" is taken as the first of a pair, so it also
// gives {6970, 6971}.
std::optional<std::pair<int, int>> parseRange(std::string_view v) {
  int a = 0, b = 0;
  std::size_t dash = v.find('-');
  std::string_view first = v.substr(0, dash);
  auto [p, ec] = std::from_chars(first.data(), first.data() + first.size(), a);
  if (ec != std::errc() || p != first.data() + first.size()) return std::nullopt;
  if (dash == std::string_view::npos) return std::pair{a, a + 1};
  std::string_view second = v.substr(dash + 1);
  auto [q, ec2] = std::from_chars(second.data(), second.data() + second.size(), b);
  if (ec2 != std::errc() || q != second.data() + second.size()) return std::nullopt;
  return std::pair{a, b};
}

}  // namespace

std::string TransportSpec::Header() const {
  if (Proto == Protocol::TCP) {
    return fmt::format("RTP/AVP/TCP;unicast;interleaved={}-{}", Interleaved.first, Interleaved.second);
  }
  return fmt::format("RTP/AVP;unicast;client_port={}-{}", ClientPorts.first, ClientPorts.second);
}

std::optional<TransportSpec> ParseTransportHeader(std::string_view value) {
  // A reply names one transport; take the first of a list.
  value = value.substr(0, value.find(','));
  std::optional<TransportSpec> out;
  bool first = true;
  while (!value.empty()) {
    std::size_t semi = value.find(';');
    std::string_view part = base::Trim(value.substr(0, semi));
    // Without the npos case, semi + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    value.remove_prefix(semi == std::string_view::npos ? value.size() : semi + 1);
    if (first) {
      first = false;
      if (!part.starts_with("RTP/AVP")) return std::nullopt;
      out.emplace();
      out->Proto = part.ends_with("/TCP") ? Protocol::TCP : Protocol::UDP;
      continue;
    }
    std::size_t eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    std::string_view arg = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (key == "interleaved") {
      // An unreadable or absent range keeps the default channels 0 and 1.
      if (auto r = parseRange(arg)) out->Interleaved = *r;
      // Some cameras answer a TCP request with interleaved channels but a UDP profile.
      out->Proto = Protocol::TCP;
    } else if (key == "client_port") {
      if (auto r = parseRange(arg)) out->ClientPorts = *r;
    } else if (key == "server_port") {
      // Left empty when unreadable, so the caller can tell that no ports were announced.
      out->ServerPorts = parseRange(arg);
    }
  }
  return out;
}

SessionHeader ParseSessionHeader(std::string_view value) {
  SessionHeader out;
  std::size_t semi = value.find(';');
  out.ID = std::string(base::Trim(value.substr(0, semi)));
  while (semi != std::string_view::npos) {
    value.remove_prefix(semi + 1);
    // Found before the checks below, so that their continue still moves on to the next part.
    semi = value.find(';');
    // RFC 2326 §12.37 writes "timeout=60"; cameras also write "Timeout=60"
    // or put spaces around the "=".
    std::string_view part = base::Trim(value.substr(0, semi));
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos || !base::EqualFold(base::Trim(part.substr(0, eq)), "timeout")) continue;
    std::string_view n = base::Trim(part.substr(eq + 1));
    int seconds = 0;
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), seconds);
    // Zero, negative, overflowing or trailing text such as "60s" leaves the earlier value,
    // initially 0.
    if (ec == std::errc() && end == n.data() + n.size() && seconds > 0) out.TimeoutSeconds = seconds;
  }
  return out;
}

}  // namespace vistrel::rtspclient

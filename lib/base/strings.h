#pragma once
// ASCII helpers for protocol tokens (header names, encoding names, flag
// words), which compare without regard to case and must not depend on the C
// locale, and the few string cuts every parser here needs. Each exists once.

#include <string>
#include <string_view>

namespace vistrel::base {

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string AsciiLowerString(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Blanks of a header or attribute line; callers that also drop line ends
// say so with `cut`.
inline constexpr std::string_view kBlanks = " \t";

constexpr std::string_view TrimLeft(std::string_view s, std::string_view cut = kBlanks) {
  while (!s.empty() && cut.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return s;
}
constexpr std::string_view TrimRight(std::string_view s, std::string_view cut = kBlanks) {
  while (!s.empty() && cut.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}
constexpr std::string_view Trim(std::string_view s, std::string_view cut = kBlanks) {
  return TrimRight(TrimLeft(s, cut), cut);
}

struct HostPort {
  std::string_view Host;  // without IPv6 brackets
  std::string_view Port;  // digits or not: callers judge it
  bool HasPort = false;   // a ':' separated a port, even an empty one
};

// Splits "host:port" at the last ':' that is not inside IPv6 brackets, and
// takes the brackets off the host: "[::1]:554" gives "::1" and "554",
// "[::1]" gives "::1" and no port. An unbracketed IPv6 literal splits at its
// last ':', which is how a joined "::1:554" comes apart.
constexpr HostPort SplitHostPort(std::string_view s) {
  HostPort out{s, {}, false};
  const auto colon = s.rfind(':');
  if (colon != std::string_view::npos && s.find(']', colon) == std::string_view::npos) {
    out.Host = s.substr(0, colon);
    out.Port = s.substr(colon + 1);
    out.HasPort = true;
  }
  if (out.Host.size() >= 2 && out.Host.front() == '[' && out.Host.back() == ']') {
    out.Host = out.Host.substr(1, out.Host.size() - 2);
  }
  return out;
}

}  // namespace vistrel::base

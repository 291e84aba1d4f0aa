#pragma once
// Helpers shared by the AAC tests: hex fixtures and the typed detail an
// error carries.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/aac/config.h"
#include "lib/aac/errors.h"

namespace vistrel::aac::testing {

inline std::vector<std::uint8_t> Hex(std::string_view s) { return ParseHex(s).value(); }

inline std::string ToHex(std::span<const std::uint8_t> b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

enum class Kind { Unsupported, Malformed, FragmentLost, Other };

inline Kind KindOf(const base::Error& e) {
  if (e.Find<aac::Unsupported>()) return Kind::Unsupported;
  if (e.Find<aac::Malformed>()) return Kind::Malformed;
  if (e.Find<aac::FragmentLost>()) return Kind::FragmentLost;
  return Kind::Other;
}

}  // namespace vistrel::aac::testing

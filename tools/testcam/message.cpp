/*
 * Cuts the bytes of an RTSP connection into messages and interleaved frames. ParseNext looks at
 * the front of the buffer and keeps no state between calls: while an item is incomplete it returns
 * kNeedMore with consumed at 0, and the caller tries again from the same start with more bytes.
 * After a whole item the caller drops consumed bytes and calls again, as further items may already
 * be waiting.
 */
#include "tools/testcam/message.h"

#include <cctype>
#include <charconv>

#include "lib/base/strings.h"

namespace vistrel::testcam {
namespace {

std::string_view trim(std::string_view s) { return base::TrimRight(base::TrimLeft(s), " \t\r"); }

Parsed bad(std::string why) {
  Parsed p;
  p.kind = Parsed::kBad;
  p.error = std::move(why);
  return p;
}

bool parseStartLine(std::string_view line, Message& m) {
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  auto sp2 = line.find(' ', sp1 + 1);
  // A response starts with the version while a request ends with it, so the prefix decides. The
  // reason phrase may be missing: "RTSP/1.0 200" is accepted.
  if (line.substr(0, 5) == "RTSP/") {
    m.response = true;
    std::string_view code = line.substr(sp1 + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp1 - 1);
    if (code.size() != 3) return false;
    auto [ptr, ec] = std::from_chars(code.data(), code.data() + code.size(), m.status);
    if (ec != std::errc() || ptr != code.data() + code.size()) return false;
    if (sp2 != std::string_view::npos) m.reason = std::string(line.substr(sp2 + 1));
    return true;
  }
  // All text behind the second space must be the version, so a URI with a space in it fails here.
  if (sp2 == std::string_view::npos || line.substr(sp2 + 1) != "RTSP/1.0") return false;
  m.method = std::string(line.substr(0, sp1));
  m.uri = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  if (m.method.empty() || m.uri.empty()) return false;
  for (char c : m.method) {
    // The cast matters because isupper is undefined for negative char values. The underscore
    // admits GET_PARAMETER.
    if (!std::isupper(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) { return base::EqualFold(a, b); }

// The result is a view into this message's headers and ends with them.
std::optional<std::string_view> Message::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Rebuilt from the parsed fields, so lines end in LF and header names and values appear trimmed;
// the body is left out.
std::string Message::Head() const {
  std::string out = response ? "RTSP/1.0 " + std::to_string(status) + " " + reason : method + " " + uri + " RTSP/1.0";
  out += '\n';
  for (const auto& [k, v] : headers) out += k + ": " + v + "\n";
  return out;
}

Parsed ParseNext(std::string_view buf, const ParseLimits& limits) {
  if (buf.empty()) return {};
  if (buf[0] == '$') {
    // RFC 2326 §10.12: '$', channel, 16-bit big-endian length, data.
    if (buf.size() < 4) return {};
    // The casts stop bytes from 0x80 up from being sign-extended. Length bytes 0x00 0x1c mean 28
    // data bytes and consumed 32; the data itself stays in buf, from offset 4.
    const std::size_t len = (static_cast<std::uint8_t>(buf[2]) << 8) | static_cast<std::uint8_t>(buf[3]);
    if (buf.size() < 4 + len) return {};
    Parsed p;
    p.kind = Parsed::kFrame;
    p.channel = static_cast<std::uint8_t>(buf[1]);
    p.consumed = 4 + len;
    return p;
  }
  Parsed p;
  std::size_t pos = 0;
  bool first = true;
  for (;;) {
    const auto eol = buf.find('\n', pos);
    if (eol == std::string_view::npos) {
      // Without this limit a peer that never sends a line end would make the buffer grow for ever.
      if (buf.size() > limits.maxHead) return bad("message head too large");
      return {};
    }
    // eol counts from the start of buf, so the limit covers the whole head and not one line.
    if (eol > limits.maxHead) return bad("message head too large");
    std::string_view line = buf.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = eol + 1;
    if (first) {
      if (!parseStartLine(line, p.message)) return bad("malformed start line");
      first = false;
      continue;
    }
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return bad("malformed header line");
    p.message.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  std::size_t bodyLen = 0;
  if (auto cl = p.message.Header("Content-Length")) {
    // bodyLen is unsigned, so from_chars refuses a minus sign, and it reports overflow through ec.
    // Without the header the body is empty.
    auto v = trim(*cl);
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), bodyLen);
    if (v.empty() || ec != std::errc() || ptr != v.data() + v.size()) return bad("malformed Content-Length");
    if (bodyLen > limits.maxBody) return bad("body too large");
  }
  // pos never passes the end of buf, so this subtraction cannot wrap.
  if (buf.size() - pos < bodyLen) return {};
  p.message.body = std::string(buf.substr(pos, bodyLen));
  p.kind = Parsed::kMessage;
  p.consumed = pos + bodyLen;
  return p;
}

}  // namespace vistrel::testcam

/*
 * Turns received bytes into one RTSP message or interleaved frame at a time, and requests and
 * responses back into wire text. ParseMessage keeps no state between calls: it splits off the
 * header lines, makes a Request or Response from the start line, adds the fields, then takes the
 * body that Content-Length announces. Until the whole message is there it returns nullopt, and the
 * caller passes the same bytes again with more behind them.
 */
#include "lib/rtspclient/message.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "lib/rtspclient/errors.h"

namespace vistrel::rtspclient {
namespace {

void writeHeaders(std::string& out, const Headers& h, const std::string& body) {
  for (const auto& [name, value] : h.Fields()) {
    // The length is written from the body itself below, so a Content-Length already among the
    // fields is dropped here; with an empty body it is kept as given.
    if (!body.empty() && base::EqualFold(name, "Content-Length")) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!body.empty()) out += fmt::format("Content-Length: {}\r\n", body.size());
  out += "\r\n";
  out += body;
}

base::Result<int> parseStatusCode(std::string_view s) {
  int code = 0;
  // from_chars alone would take "2" or "-20", so exactly three digits are required first; its own
  // result then needs no check.
  if (s.size() != 3 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return base::Fail(fmt::format("invalid status code {}", base::Quote(s)));
  }
  std::from_chars(s.data(), s.data() + s.size(), code);
  return code;
}

}  // namespace

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string_view name, std::string value) {
  // The new field goes to the end, not to the place of the one it replaces.
  std::erase_if(fields_, [&](const auto& f) { return base::EqualFold(f.first, name); });
  fields_.emplace_back(std::string(name), std::move(value));
}

// The view points into the stored value and must not be used after the fields change.
std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (base::EqualFold(f.first, name)) return std::string_view(f.second);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::GetAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (base::EqualFold(f.first, name)) out.emplace_back(f.second);
  }
  return out;
}

std::string Request::Serialize() const {
  std::string out = Method + " " + URI + " RTSP/1.0\r\n";
  writeHeaders(out, Header, Body);
  return out;
}

std::string Response::Serialize() const {
  std::string out = fmt::format("RTSP/1.0 {} {}\r\n", StatusCode, Reason);
  writeHeaders(out, Header, Body);
  return out;
}

base::Result<std::optional<Parsed>> ParseMessage(std::span<const std::uint8_t> in) {
  // Some cameras end an interleaved frame or a reply with an extra line end;
  // it belongs to nothing and is taken with the message that follows.
  std::size_t blank = 0;
  while (blank < in.size() && (in[blank] == '\r' || in[blank] == '\n')) ++blank;
  if (blank > 0) {
    // The recursion is one level deep, as the rest starts with no line end. Blank bytes are
    // counted only along with a complete message; on their own they give nullopt and stay in the
    // buffer.
    auto r = ParseMessage(in.subspan(blank));
    if (r && *r) (*r)->Consumed += blank;
    return r;
  }
  if (in.empty()) return std::nullopt;

  // RFC 2326 §10.12: '$', channel, 16-bit length, then that many bytes.
  if (in[0] == '$') {
    if (in.size() < 4) return std::nullopt;
    // Big-endian: bytes 0x01 0x02 give 258, so the frame takes 262 bytes with its 4-byte head.
    std::size_t len = (std::size_t(in[2]) << 8) | in[3];
    if (in.size() < 4 + len) return std::nullopt;
    return Parsed{InterleavedFrame{in[1], in.subspan(4, len)}, 4 + len};
  }

  // Find the blank line that ends the header section; lines may end in CRLF
  // or a bare LF, since some cameras write the latter.
  std::string_view text(reinterpret_cast<const char*>(in.data()), std::min(in.size(), kMaxHeaderBytes));
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  std::optional<std::size_t> headerEnd;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    if (line.empty()) {
      if (lines.empty()) continue;  // stray line ends between messages
      headerEnd = pos;
      break;
    }
    lines.push_back(line);
    // The extra one is the start line; folded continuation lines count towards the limit too.
    if (lines.size() > kMaxHeaderFields + 1) return base::Fail("too many header fields");
  }
  if (!headerEnd) {
    // Below the limit the blank line may still arrive; at the limit, further bytes would not be
    // searched.
    if (in.size() >= kMaxHeaderBytes) return base::Fail("header section is too long");
    return std::nullopt;
  }

  // Start line.
  std::string_view first = lines.front();
  Message msg;
  Headers* headers = nullptr;
  std::string* body = nullptr;
  if (first.starts_with("RTSP/")) {
    std::size_t sp = first.find(' ');
    if (sp == std::string_view::npos) return base::Fail(fmt::format("invalid status line {}", base::Quote(first)));
    std::string_view rest = first.substr(sp + 1);
    std::size_t sp2 = rest.find(' ');
    // For "RTSP/1.0 200 OK", rest is "200 OK" and sp2 is 3. Without a reason sp2 is npos, so
    // substr takes all of rest and Reason stays empty.
    auto code = parseStatusCode(rest.substr(0, sp2));
    if (!code) return base::Fail(code.error());
    Response r;
    r.StatusCode = *code;
    if (sp2 != std::string_view::npos) r.Reason = std::string(base::Trim(rest.substr(sp2 + 1)));
    msg = std::move(r);
    // Taken after the move, so that both pointers reach into msg, which the header and body steps
    // below fill for either kind.
    headers = &std::get<Response>(msg).Header;
    body = &std::get<Response>(msg).Body;
  } else {
    std::size_t sp = first.find(' ');
    std::size_t sp2 = sp == std::string_view::npos ? sp : first.find(' ', sp + 1);
    if (sp == 0 || sp2 == std::string_view::npos || !first.substr(sp2 + 1).starts_with("RTSP/")) {
      std::string refusal = fmt::format("invalid request line {}", base::Quote(first));
      // A status line of HTTP is the one mistake worth naming: the URL's port
      // is a web server's.
      if (first.starts_with("HTTP/")) return base::Fail(base::WithDetail<HTTPAnswer>(std::move(refusal)));
      return base::Fail(std::move(refusal));
    }
    Request r;
    r.Method = std::string(first.substr(0, sp));
    r.URI = std::string(first.substr(sp + 1, sp2 - sp - 1));
    msg = std::move(r);
    headers = &std::get<Request>(msg).Header;
    body = &std::get<Request>(msg).Body;
  }

  // Header fields, with obsolete line folding joined to the previous value.
  std::vector<std::pair<std::string, std::string>> fields;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // front() is valid here, as an empty line would have ended the header section above.
    if (line.front() == ' ' || line.front() == '\t') {
      if (fields.empty()) return base::Fail(fmt::format("invalid header {}", base::Quote(line)));
      fields.back().second += ' ';
      fields.back().second += base::Trim(line);
      continue;
    }
    std::size_t colon = line.find(':');
    // Trim shortens a name with space around it, so "CSeq : 1" is refused.
    if (colon == std::string_view::npos || colon == 0 || base::Trim(line.substr(0, colon)).size() != colon) {
      return base::Fail(fmt::format("invalid header {}", base::Quote(line)));
    }
    fields.emplace_back(std::string(line.substr(0, colon)), std::string(base::Trim(line.substr(colon + 1))));
  }
  for (auto& [name, value] : fields) headers->Add(std::move(name), std::move(value));

  std::size_t bodyLen = 0;
  if (auto cl = headers->Get("Content-Length")) {
    std::string_view v = *cl;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), bodyLen);
    if (v.empty() || ec != std::errc() || p != v.data() + v.size()) {
      return base::Fail(fmt::format("invalid Content-Length {}", base::Quote(v)));
    }
    if (bodyLen > kMaxBodyBytes) return base::Fail(fmt::format("Content-Length {} is too big", bodyLen));
  }
  // headerEnd lies within the input, so the subtraction cannot wrap. A body still on its way
  // consumes nothing, and the headers are parsed again next time.
  if (in.size() - *headerEnd < bodyLen) return std::nullopt;
  body->assign(reinterpret_cast<const char*>(in.data()) + *headerEnd, bodyLen);
  return Parsed{std::move(msg), *headerEnd + bodyLen};
}

}  // namespace vistrel::rtspclient

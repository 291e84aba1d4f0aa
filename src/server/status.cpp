#include "src/server/status.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace vistrel::server {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one (RFC 3629 §4: no overlongs, no surrogates, nothing past
// U+10FFFF).
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

// By hand: neither Boost.JSON nor {fmt} keeps "<", ">", "&", U+2028 and
// U+2029 out of the text or mends broken UTF-8 the way the player expects.
std::string JSONString(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        // Kept out of the text so that the record is safe to embed in HTML.
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    std::string_view seq = s.substr(i, n);
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

// By hand: Boost.JSON 1.81 writes 12.5 as 1.25E1, and {fmt}'s shortest
// form turns to an exponent at other magnitudes than JSON readers expect.
base::Result<std::string> JSONNumber(double v) {
  if (!std::isfinite(v)) return base::Fail("json: unsupported value: " + std::to_string(v));
  char buf[64];
  double a = std::fabs(v);
  // Plain notation in the usual range, exponent notation for the very small
  // and the very large; both the shortest text that reads back the same.
  bool plain = a == 0 || (a >= 1e-6 && a < 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string out(buf, r.ptr);
  if (!plain) {
    // "5e-07" -> "5e-7"
    auto e = out.find('e');
    if (e != std::string::npos && out.size() > e + 3 && out[e + 2] == '0') {
      out.erase(e + 2, 1);
    }
  }
  return out;
}

base::Result<std::string> RFC3339Local(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  // The connect time is the same for every status request of an attempt:
  // the calendar part is worked out once per thread and second, not under
  // the C library's time-zone lock on every request.
  struct Calendar {
    long long secs = 0;
    bool valid = false;
    bool ok = false;
    std::string date;    // "2025-03-14T09:26:53"
    std::string offset;  // "Z" or "+01:00"
  };
  thread_local Calendar cal;
  if (!cal.valid || cal.secs != secs) {
    cal = Calendar{secs, true, false, {}, {}};
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (localtime_r(&tt, &tm) == nullptr) return base::Fail("time out of range");
    long year = tm.tm_year + 1900L;
    if (year < 0 || year > 9999) return base::Fail("Time.MarshalJSON: year outside of range [0,9999]");
    cal.date = fmt::format("{:%Y-%m-%dT%H:%M:%S}", tm);
    // {fmt}'s %z has no colon and no "Z" for UTC.
    long off = tm.tm_gmtoff;
    if (off == 0) {
      cal.offset.assign(1, 'Z');
    } else {
      cal.offset = fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', std::labs(off) / 3600,
                               (std::labs(off) / 60) % 60);
    }
    cal.ok = true;
  }
  if (!cal.ok) return base::Fail("time out of range");
  std::string out = cal.date;
  // {fmt} 9 writes a time point without its sub-seconds: the nine digits,
  // trailing zeros dropped, are added here.
  if (frac != 0) {
    std::string f = fmt::format(".{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += cal.offset;
  return out;
}

base::Result<std::string> EncodeStatus(const Status& s) {
  auto uptime = JSONNumber(s.UptimeSeconds);
  if (!uptime) return base::Fail(uptime.error());
  std::string connectedAt;
  if (s.ConnectedAt) {
    auto at = RFC3339Local(*s.ConnectedAt);
    if (!at) return base::Fail(at.error());
    connectedAt = fmt::format(",\"connected_at\":\"{}\"", *at);
  }
  // Fields beyond the original record come after bytes_served, so that a
  // reader of the original order is not disturbed.
  std::string inUse;
  if (s.TransportInUse) inUse = ",\"transport_in_use\":" + JSONString(*s.TransportInUse);
  if (s.AudioCodec) inUse += ",\"audio_codec\":" + JSONString(*s.AudioCodec);
  if (s.AudioMissing) inUse += ",\"audio_missing\":true";
  return fmt::format(
      "{{\"state\":{},\"connected\":{},\"rtsp_url\":{},\"transport\":{}{},\"uptime_seconds\":{},"
      "\"reconnect_count\":{},\"last_error\":{},\"segments_served\":{},\"bytes_served\":{}{}}}\n",
      JSONString(s.State), s.Connected, JSONString(s.RTSPURL), JSONString(s.Transport), connectedAt,
      *uptime, s.ReconnectCount, s.LastError ? JSONString(*s.LastError) : "null", s.SegmentsServed,
      s.BytesServed, inUse);
}

}  // namespace vistrel::server

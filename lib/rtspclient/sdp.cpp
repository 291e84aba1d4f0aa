/*
 * Turns the text of a session description into media, formats and control attributes, and converts
 * between Base64 text and bytes. ParseSDP walks the text once: an "m" line opens a media with its
 * formats, and the attribute lines after it fill in that media until the next one opens. Only when
 * the text is used up does classify pick each format's codec, since it needs the rtpmap and fmtp
 * values together. For H.264 it also reads the packetization mode and hands the parameter sets to
 * readParameterSets, which decodes them with DecodeBase64. A malformed line or number mostly fails
 * the whole parse, while unusable parameter sets are dropped quietly.
 */
#include "lib/rtspclient/sdp.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "lib/h264/sps.h"

namespace vistrel::rtspclient {
namespace {

// Description lines may end in CR LF.
std::string_view trim(std::string_view s) { return base::TrimRight(base::TrimLeft(s), " \t\r"); }

// True only when the whole text is one number that fits T, so empty text, a leading space,
// trailing characters and overflow are refused. `out` may be written even on false: "12x" stores
// 12 first, so a caller that carries on after a failure must set its own value.
template <class T>
bool parseUint(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Splits on spaces, a run of them counting as one separator, so no field is empty. The fields are
// views into `s` and last only as long as its text.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

base::Error invalid(std::string reason) { return base::Error("invalid SDP: " + reason); }

// Compares numbers, not text, and gives the first match if a payload type is listed twice. The
// pointer goes into m.Formats and is good only until that vector grows.
Format* findFormat(Media& m, std::string_view ptText) {
  unsigned pt = 0;
  if (!parseUint(ptText, pt)) return nullptr;
  for (auto& f : m.Formats) {
    if (f.PayloadType == pt) return &f;
  }
  return nullptr;
}

// RFC 6184 §8.1: sprop-parameter-sets lists parameter set NAL units, each
// in Base64. Cameras list them in any order, leave out the padding, or add
// entries that are no use; the first SPS that parses and the first PPS are
// taken by their NAL type and everything else is passed over. Nothing here
// fails the description: a stream that repeats its parameter sets in-band
// plays without them.
void readParameterSets(std::string_view value, Format& f) {
  std::vector<std::uint8_t> sps, pps;
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    auto bytes = DecodeBase64(trim(value.substr(0, comma)));
    // Step past the entry before looking at the result, so that the `continue` for an undecodable
    // one still moves on and the loop ends.
    value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
    if (!bytes) continue;
    // Some cameras keep the Annex-B start code in front of the unit.
    for (std::size_t zeros : {3, 2}) {
      // The size test keeps at least one byte behind the start code: 00 00 01 67 becomes 67, while
      // a bare 00 00 01 is left alone.
      if (bytes->size() > zeros + 1 && std::all_of(bytes->begin(), bytes->begin() + zeros, [](auto b) { return b == 0; }) &&
          (*bytes)[zeros] == 1) {
        bytes->erase(bytes->begin(), bytes->begin() + zeros + 1);
        break;
      }
    }
    if (bytes->empty()) continue;
    // The low five bits of the first byte are the NAL type: 0x67 gives 7 (SPS), 0x68 gives 8
    // (PPS).
    const int type = (*bytes)[0] & 0x1f;
    if (type == 7 && sps.empty() && h264::ParseSPS(*bytes).has_value()) sps = std::move(*bytes);
    else if (type == 8 && pps.empty()) pps = std::move(*bytes);
  }
  // Stored as a pair or not at all, so a format doesn't end up with one set lacking the other.
  if (!sps.empty() && !pps.empty()) {
    f.SPS = std::move(sps);
    f.PPS = std::move(pps);
  }
}

// RFC 6184 §8.1 and RFC 7798 §7.1: what makes a format one of ours.
base::Status classify(Format& f) {
  // Without a readable rtpmap clock the rate is still 0, so such a format stays Codec::Other.
  if (f.ClockRate != 90000) return {};
  if (base::EqualFold(f.EncodingName, "H264") && (f.PayloadType == 35 || f.PayloadType >= 96)) {
    f.Kind = Codec::H264;
  } else if (base::EqualFold(f.EncodingName, "H265") && f.PayloadType >= 96) {
    f.Kind = Codec::H265;
    return {};
  } else {
    return {};
  }
  // Keys were lower-cased by ParseSDP, so plain comparison is enough here.
  for (const auto& [key, value] : f.FMTP) {
    if (key == "packetization-mode") {
      if (!parseUint(value, f.PacketizationMode)) {
        return base::Fail(invalid(fmt::format("invalid packetization-mode ({})", value)));
      }
    } else if (key == "sprop-parameter-sets") {
      readParameterSets(value, f);
    }
  }
  return {};
}

}  // namespace

base::Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // RFC 4648 §3.2: padding may be left out when the length is known, as it
  // is here; cameras often do. One character over a multiple of four can
  // hold no whole byte.
  std::string padded;
  // A length of 6 gets two '=' and a length of 7 gets one; text that has some '=' but the wrong
  // length is refused.
  if (s.size() % 4 != 0) {
    if (s.size() % 4 == 1 || s.find('=') != std::string_view::npos) {
      return base::Fail("illegal base64 data: length is not a multiple of 4");
    }
    padded = std::string(s) + std::string(4 - s.size() % 4, '=');
    // `padded` is declared outside this block because `s` views it for the rest of the function.
    s = padded;
  }
  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int pad = 0;
    // Padding counts only at the end of the last group; an '=' elsewhere reaches value() and fails
    // as an illegal character.
    if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
    std::uint32_t acc = 0;
    for (int k = 0; k < 4; ++k) {
      int v = k >= 4 - pad ? 0 : value(s[i + k]);
      if (v < 0) return base::Fail(fmt::format("illegal base64 data at input byte {}", i + k));
      // Four 6-bit values make 24 bits, padding counting as zero. "TWE=" gives 19, 22, 4, 0, so
      // acc is 0x4D6100 and, with pad 1, the bytes 4D 61 come out.
      acc = (acc << 6) | std::uint32_t(v);
    }
    out.push_back(std::uint8_t(acc >> 16));
    if (pad < 2) out.push_back(std::uint8_t(acc >> 8));
    if (pad < 1) out.push_back(std::uint8_t(acc));
  }
  return out;
}

std::string EncodeBase64(std::string_view s) {
  static constexpr char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 3) {
    // Going through uint8_t first keeps a byte of 0x80 or more from being sign-extended over the
    // other bits where char is signed.
    std::uint32_t acc = std::uint32_t(std::uint8_t(s[i])) << 16;
    if (i + 1 < s.size()) acc |= std::uint32_t(std::uint8_t(s[i + 1])) << 8;
    if (i + 2 < s.size()) acc |= std::uint8_t(s[i + 2]);
    out += tbl[(acc >> 18) & 63];
    out += tbl[(acc >> 12) & 63];
    // Missing input bytes become '=': the two bytes "Ma" encode to "TWE=", and empty input gives
    // empty text.
    out += i + 1 < s.size() ? tbl[(acc >> 6) & 63] : '=';
    out += i + 2 < s.size() ? tbl[acc & 63] : '=';
  }
  return out;
}

base::Result<SessionDescription> ParseSDP(std::string_view text) {
  SessionDescription sd;
  Media* media = nullptr;
  bool any = false;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // RFC 4566 §5: <type>=<value>, type a single letter.
    if (line.size() < 2 || line[1] != '=' || !((line[0] >= 'a' && line[0] <= 'z') || (line[0] >= 'A' && line[0] <= 'Z'))) {
      return base::Fail(invalid(fmt::format("invalid line {}", base::Quote(line))));
    }
    any = true;
    char type = line[0];
    std::string_view value = line.substr(2);
    if (type == 'm') {
      auto f = fields(value);
      if (f.size() < 4) return base::Fail(invalid(fmt::format("invalid media line {}", base::Quote(line))));
      Media m;
      m.Type = std::string(f[0]);
      // For other protocols the format fields aren't payload types, so they are skipped, but the
      // media is still added and keeps its place in the order.
      bool rtp = f[2].find("RTP/") != std::string_view::npos;
      for (std::size_t i = 3; i < f.size(); ++i) {
        unsigned pt = 0;
        if (!rtp) continue;
        // RTP has seven bits for the payload type, hence the limit of 127.
        if (!parseUint(f[i], pt) || pt > 127) {
          return base::Fail(invalid(fmt::format("invalid payload type {}", base::Quote(f[i]))));
        }
        Format fmt_;
        fmt_.PayloadType = std::uint8_t(pt);
        m.Formats.push_back(std::move(fmt_));
      }
      sd.Medias.push_back(std::move(m));
      // Taken anew after each push_back, which may move the earlier elements and leave an older
      // pointer dangling.
      media = &sd.Medias.back();
      continue;
    }
    if (type != 'a') continue;
    std::size_t colon = value.find(':');
    std::string_view name = value.substr(0, colon);
    std::string_view arg = colon == std::string_view::npos ? std::string_view() : trim(value.substr(colon + 1));
    // Before the first "m" line this sets the session's control, afterwards the current media's; a
    // repeated attribute replaces the earlier value.
    if (name == "control") {
      (media ? media->Control : sd.Control) = std::string(arg);
      continue;
    }
    if (!media || (name != "rtpmap" && name != "fmtp")) continue;
    std::size_t sp = arg.find(' ');
    Format* f = findFormat(*media, arg.substr(0, sp));
    if (!f || sp == std::string_view::npos) continue;  // attribute for a format not listed
    std::string_view rest = trim(arg.substr(sp + 1));
    if (name == "rtpmap") {
      // <encoding name>/<clock rate>[/<parameters>]
      std::size_t slash = rest.find('/');
      f->EncodingName = std::string(rest.substr(0, slash));
      f->HasRTPMap = true;
      if (slash != std::string_view::npos) {
        // "L16/44100/2" splits into clock "44100" and channels "2"; without a second slash
        // Channels keeps its default of 1.
        std::string_view clock = rest.substr(slash + 1);
        const std::size_t params = clock.find('/');
        std::string_view channels = params == std::string_view::npos ? std::string_view() : clock.substr(params + 1);
        clock = clock.substr(0, params);
        if (!parseUint(clock, f->ClockRate)) {
          return base::Fail(invalid(fmt::format("invalid clock rate {}", base::Quote(clock))));
        }
        // Unreadable channels leave the format unusable, not the description:
        // the picture must not fail over its sound.
        if (params != std::string_view::npos && !parseUint(channels, f->Channels)) f->Channels = 0;
      }
    } else {
      while (!rest.empty()) {
        std::size_t semi = rest.find(';');
        std::string_view kv = trim(rest.substr(0, semi));
        rest.remove_prefix(semi == std::string_view::npos ? rest.size() : semi + 1);
        if (kv.empty()) continue;
        // Only the first '=' separates key from value, so Base64 padding stays in the value. The
        // value also keeps its letter case, which Base64 depends on; a key without '=' gets an
        // empty value.
        std::size_t eq = kv.find('=');
        std::string key = base::AsciiLowerString(trim(kv.substr(0, eq)));
        f->FMTP.emplace_back(std::move(key), eq == std::string_view::npos ? "" : std::string(trim(kv.substr(eq + 1))));
      }
    }
  }
  if (!any) return base::Fail(invalid("empty description"));
  // Left until every line is read because an fmtp line may come before its rtpmap.
  for (auto& m : sd.Medias) {
    for (auto& f : m.Formats) {
      if (auto st = classify(f); !st) return base::Fail(st.error());
    }
  }
  return sd;
}

}  // namespace vistrel::rtspclient

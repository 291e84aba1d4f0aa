#include "src/cli/settings.h"

#include <charconv>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "src/cli/command.h"
#include "src/rtsp/auth.h"

namespace vistrel::cli {

namespace {

// What no retry can mend is refused before the camera is contacted: a
// scheme we do not speak, no host, a port outside 1..65535.
base::Status checkCameraURL(const base::URL& u) {
  if (u.scheme != "rtsp" && u.scheme != "rtsps") {
    return base::Fail(fmt::format("unsupported scheme: {} (the camera URL must start with rtsp:// or rtsps://)",
                                  u.scheme.empty() ? "(none)" : u.scheme));
  }
  if (u.Hostname().empty()) return base::Fail("the camera URL has no host");
  const base::HostPort hp = base::SplitHostPort(u.host);
  if (!hp.HasPort || hp.Port.empty()) return {};  // "host:" means the default port
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(hp.Port.data(), hp.Port.data() + hp.Port.size(), port);
  if (hp.Port.size() > 5 || ec != std::errc() || end != hp.Port.data() + hp.Port.size() || port == 0 ||
      port > 65535) {
    return base::Fail(fmt::format("invalid port \"{}\" in the camera URL (1 to 65535)", hp.Port));
  }
  return {};
}

// RFC 3986 §3.1: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then ":".
bool startsWithScheme(std::string_view text) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !alpha(text[0])) return false;
  for (char c : text.substr(1)) {
    if (c == ':') return true;
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

base::Result<base::URL> cameraURL(const BridgeFlags& f) {
  // The parser only checks that --rtsp was given; "--rtsp=" gets here.
  if (f.RTSPURL.empty()) return base::Fail("--rtsp flag is required");
  if (auto st = base::CheckPasswordDelimiters(f.RTSPURL); !st) return base::Fail(st.error());
  auto u = base::ParseURL(f.RTSPURL);
  if (!u) {
    // The parser's words are kept; the detail lets the hint say what is
    // missing ("192.168.1.10:554/stream" reads as a path with a colon).
    if (startsWithScheme(f.RTSPURL)) return base::Fail(u.error());
    return base::Fail(base::Error(u.error().Message(), u.error(), std::make_shared<MissingScheme>()));
  }
  rtsp::Credentials merged;
  if (u->hasUser) merged = {u->username, u->password};
  // The URL's own user information is checked before the flags replace any
  // of it, so a URL refused on its own stays refused.
  if (auto st = rtsp::CheckCredentials(merged); !st) return base::Fail(st.error());
  if (auto st = checkCameraURL(*u); !st) return base::Fail(st.error());
  if (!f.User.empty()) merged.Username = f.User;
  if (!f.Pass.empty()) merged.Password = f.Pass;
  // A line end in a flag's value would split the request it is sent in.
  if (auto st = rtsp::CheckCredentials(merged); !st) return base::Fail(st.error());
  if (merged.HasCredentials()) u->SetUser(merged.Username, merged.Password);
  return u;
}

}  // namespace

std::optional<std::string> Hint(const base::Error& err) {
  if (const auto* together = err.Find<FlagsTogether>()) {
    std::string names;
    for (std::size_t i = 0; i < together->Names.size(); ++i) {
      if (i > 0) names += i + 1 == together->Names.size() ? " and " : ", ";
      names += "--" + together->Names[i];
    }
    return names + " cannot be used together";
  }
  if (err.Find<MissingScheme>() != nullptr) {
    return std::string(
        "the camera URL must start with rtsp:// or rtsps://, for example rtsp://192.168.1.100:554/stream1");
  }
  return std::nullopt;
}

base::Result<ParsedSettings> NewSettings(const BridgeFlags& f) {
  auto camera = cameraURL(f);
  if (!camera) return base::Fail(camera.error());

  ParsedSettings out;
  Settings& s = out.Value;
  const Settings defaults;
  s.CleanURL = rtsp::CleanURL(*camera);
  s.Camera = std::move(*camera);

  if (auto t = rtsp::ParseTransport(f.Transport)) {
    s.Transport = *t;
  } else {
    out.Warnings.push_back(fmt::format("unknown transport {}, using {}", base::Quote(f.Transport),
                                       rtsp::ToString(defaults.Transport)));
  }
  if (auto l = log::ParseLevel(f.LogLevel)) {
    s.LogLevel = *l;
  } else {
    out.Warnings.push_back(fmt::format("unknown log level {}, using {}", base::Quote(f.LogLevel),
                                       log::LevelName(defaults.LogLevel)));
  }

  // A zero asks for the default; the flags have already refused what is
  // negative or too small to run with.
  s.Timeout = f.Timeout.count() == 0 ? defaults.Timeout : f.Timeout;
  s.SegmentDuration = f.SegmentDuration.count() == 0 ? defaults.SegmentDuration : f.SegmentDuration;
  s.PlaylistSize = f.PlaylistSize == 0 ? kPlaylistSizeForZero : f.PlaylistSize;
  s.Listen = f.Listen;
  s.Reconnect = f.Reconnect;
  s.ReconnectMax = f.ReconnectMax;
  s.NoANSI = f.NoANSI;
  s.LowLatency = f.LowLatency;
  s.Audio = f.Audio;
  s.H265 = f.H265;
  return out;
}

}  // namespace vistrel::cli

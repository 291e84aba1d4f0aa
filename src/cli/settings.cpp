#include "src/cli/settings.h"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "lib/base/quote.h"
#include "lib/base/strings.h"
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

base::Result<base::URL> cameraURL(const BridgeFlags& f) {
  // The parser only checks that --rtsp was given; "--rtsp=" gets here.
  if (f.RTSPURL.empty()) return base::Fail("--rtsp flag is required");
  if (auto st = base::CheckPasswordDelimiters(f.RTSPURL); !st) return base::Fail(st.error());
  auto u = base::ParseURL(f.RTSPURL);
  if (!u) return base::Fail(u.error());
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
  return out;
}

}  // namespace vistrel::cli

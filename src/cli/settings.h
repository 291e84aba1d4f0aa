#pragma once
// The program's settings, checked and defaulted once from the command line:
// what the bridge and the run control are built from. Nothing below this
// re-checks the camera URL or re-defaults a value.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/duration.h"
#include "lib/base/error.h"
#include "lib/base/url.h"
#include "src/cli/flags.h"
#include "src/log/logger.h"
#include "src/rtsp/transport.h"

namespace vistrel::cli {

struct Settings {
  // Parsed once; user information merged from the URL and --user/--pass
  // (flags win field by field) and checked. The only copy of the password.
  base::URL Camera;
  // Scheme, host with port, path and query: no credentials. For logs and
  // the status record.
  std::string CleanURL;
  rtsp::TransportType Transport = rtsp::TransportTCP;
  base::Duration Timeout = std::chrono::seconds(10);
  std::string Listen = ":8000";
  bool Reconnect = true;
  base::Duration ReconnectMax = std::chrono::seconds(30);
  base::Duration SegmentDuration = std::chrono::seconds(2);
  // The final value: a command-line 0 becomes kPlaylistSizeForZero here.
  std::int64_t PlaylistSize = 3;
  log::Level LogLevel = log::LevelInfo;
  bool NoANSI = false;
  bool LowLatency = false;
  // Set up the camera's sound beside the picture.
  bool Audio = true;
  // Take the camera's H.265 when it offers no H.264. Off by default: many
  // browsers cannot decode it, and a camera that can send H.264 is better
  // switched to it.
  bool H265 = false;
};

// "--playlist-size 0" has always asked for a longer window than the flag's
// default, the one the muxer kept before the settings decided it.
inline constexpr std::int64_t kPlaylistSizeForZero = 7;

struct ParsedSettings {
  Settings Value;
  // Lines to log once the log is set up (an unknown word and its fallback).
  std::vector<std::string> Warnings;
};

// The camera URL could not be read and starts with no scheme at all (as
// "192.168.1.10:554/stream" does), as the typed detail of that refusal.
struct MissingScheme : base::ErrorDetail {};

// What to do about a refused command line, as one line to log after the
// refusal, from the typed details of its chain; none when the refusal says
// enough by itself.
std::optional<std::string> Hint(const base::Error& err);

// Checks the camera URL (parse, password delimiters, scheme, host, port),
// merges and checks the credentials, and turns words and zeros into their
// values. Unknown transport and log-level words fall back to tcp and info
// with a warning each. Fails with the refusal's text, never showing the
// password.
base::Result<ParsedSettings> NewSettings(const BridgeFlags& flags);

}  // namespace vistrel::cli

#include "src/cli/flags.h"

#include <chrono>

#include "src/cli/command.h"

namespace vistrel::cli {

using namespace std::chrono_literals;

BridgeFlags DefaultBridgeFlags() {
  BridgeFlags f;
  f.Transport = "tcp";
  f.Timeout = 10s;
  f.Listen = ":8000";
  f.Reconnect = true;
  f.ReconnectMax = 30s;
  f.SegmentDuration = 2s;
  f.PlaylistSize = 3;
  f.LogLevel = "info";
  f.NoANSI = false;
  return f;
}

void BindBridgeFlags(Command& cmd, BridgeFlags& f) {
  cmd.StringVar(&f.RTSPURL, "rtsp", "RTSP URL (required)");
  cmd.StringVar(&f.User, "user", "RTSP username (if not in URL)");
  cmd.StringVar(&f.Pass, "pass", "RTSP password (if not in URL)");
  // Any word is accepted here; the transport and level words are judged
  // where they are used, so completion only suggests the known ones.
  cmd.StringVar(&f.Transport, "transport", "Transport: tcp, udp, auto").Completions = {
      "tcp", "udp", "auto"};
  cmd.DurationVar(&f.Timeout, "timeout", "RTSP connection timeout");
  cmd.StringVar(&f.Listen, "listen", "HTTP listen address");
  cmd.BoolVar(&f.Reconnect, "reconnect", "Enable auto-reconnect").Completions = {"true",
                                                                                 "false"};
  cmd.DurationVar(&f.ReconnectMax, "reconnect-max", "Max reconnect backoff delay");
  cmd.DurationVar(&f.SegmentDuration, "segment-duration", "HLS segment duration");
  cmd.Int64Var(&f.PlaylistSize, "playlist-size", "Number of segments in playlist");
  cmd.StringVar(&f.LogLevel, "log-level", "Log level: debug, info, warn, error").Completions = {
      "debug", "info", "warn", "error"};
  cmd.BoolVar(&f.NoANSI, "no-ansi", "Disable ANSI colors").Completions = {"true", "false"};
  cmd.MarkRequired("rtsp");
}

}  // namespace vistrel::cli

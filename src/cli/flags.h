#pragma once
// The program's settings as the command line gives them.

#include <cstdint>
#include <string>

#include "lib/base/duration.h"
#include "lib/base/error.h"

namespace vistrel::cli {

class Command;

struct BridgeFlags {
  std::string RTSPURL;
  std::string User;
  std::string Pass;
  std::string Transport;
  base::Duration Timeout{};
  std::string Listen;
  bool Reconnect = false;
  base::Duration ReconnectMax{};
  base::Duration SegmentDuration{};
  std::int64_t PlaylistSize = 0;
  std::string LogLevel;
  bool NoANSI = false;
  // Low-Latency HLS: short parts and blocking playlist reloads.
  bool LowLatency = false;
  bool Audio = false;
  bool H265 = false;
};

BridgeFlags DefaultBridgeFlags();

// Registers one flag per field on `cmd`, bound to `flags`, with the fields'
// current values as defaults, and declares --rtsp required. Values that
// cannot run a service (a back-off cap below 100ms, a playlist of one or two
// segments, negative durations) are refused as invalid arguments. A further
// flag, --pass-file, fills `Pass` from a file and excludes --pass.
void BindBridgeFlags(Command& cmd, BridgeFlags& flags);

// The first line of the file at `path`, without its line end. Fails when the
// file cannot be read (with the system error as detail) or the line is empty.
base::Result<std::string> readPasswordFile(const std::string& path);

}  // namespace vistrel::cli

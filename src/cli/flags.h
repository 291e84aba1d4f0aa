#pragma once
// The program's settings as the command line gives them.

#include <cstdint>
#include <string>

#include "lib/base/duration.h"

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
};

BridgeFlags DefaultBridgeFlags();

// Registers one flag per field on `cmd`, bound to `flags`, with the fields'
// current values as defaults, and declares --rtsp required.
void BindBridgeFlags(Command& cmd, BridgeFlags& flags);

}  // namespace vistrel::cli

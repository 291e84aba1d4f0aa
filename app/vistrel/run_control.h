#pragma once
// Run control: turns the parsed command line into a running bridge and the
// outcome into the process's exit code.

#include <cstdint>
#include <optional>
#include <string>

#include "lib/base/duration.h"
#include "lib/base/error.h"
#include "src/bridge/bridge.h"
#include "src/rtsp/auth.h"
#include "src/rtsp/transport.h"

namespace vistrel::app {

// What the bridge is built from, once the command line has been checked.
using RunSettings = bridge::Config;

// Checks the URL, makes credentials only from explicit flags and
// normalises the transport word.
base::Result<RunSettings> newRunSettings(const std::string& rtspURL, const std::string& user,
                                         const std::string& pass, const std::string& transport,
                                         base::Duration timeout, const std::string& listen,
                                         bool reconnect, base::Duration reconnectMax,
                                         base::Duration segmentDuration,
                                         std::int64_t playlistSize);

// The root command's run action, given the command line's fields in order.
base::Status runBridge(const std::string& rtspURL, const std::string& user,
                       const std::string& pass, const std::string& transport,
                       base::Duration timeout, const std::string& listen, bool reconnect,
                       base::Duration reconnectMax, base::Duration segmentDuration,
                       std::int64_t playlistSize, const std::string& logLevel, bool noANSI,
                       bool lowLatency = false);

// 0 without an error; 2 to 5 by the kind of source failure found anywhere
// in the chain; 1 otherwise.
int getExitCode(const std::optional<base::Error>& err);

}  // namespace vistrel::app

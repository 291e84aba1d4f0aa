#pragma once
// Run control: turns the parsed command line into a running bridge on the
// program's one control loop, and the outcome into the process's exit code.

#include "lib/base/error.h"
#include "src/cli/flags.h"
#include "src/server/metrics.h"

namespace vistrel::app {

// The root command's run action: settles the flags into settings, runs the
// bridge until a signal or a failure it does not retry, and ends the process
// at once with that failure's exit code (the failure kinds' table in
// src/rtsp/errors.h). `build` names the program in its metrics.
base::Status runBridge(const cli::BridgeFlags& flags, const server::BuildInfo& build = {});

}  // namespace vistrel::app

#pragma once
// Run control: turns the parsed command line into a running bridge on the
// program's one control loop, and the outcome into the process's exit code.

#include <optional>

#include "lib/base/error.h"
#include "src/cli/flags.h"

namespace vistrel::app {

// The root command's run action: settles the flags into settings, runs the
// bridge until a signal or a failure it does not retry, and ends the process
// at once with that failure's exit code.
base::Status runBridge(const cli::BridgeFlags& flags);

// 0 without an error; 2 to 5 by the kind of source failure found anywhere
// in the chain; 1 otherwise.
int getExitCode(const std::optional<base::Error>& err);

}  // namespace vistrel::app

#pragma once
// Durations are signed 64-bit nanosecond counts. Parsing follows the command
// line's syntax (a signed sequence of decimals with units ns, us, µs, ms, s,
// m, h; a bare 0); Format gives the compact text form (1.5s, 2m0s, 500ms).

#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace vistrel::base {

using Duration = std::chrono::nanoseconds;

Result<Duration> ParseDuration(std::string_view text);
std::string FormatDuration(Duration d);

}  // namespace vistrel::base

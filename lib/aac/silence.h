#pragma once
// A silent AAC frame, to stand in for frames lost on the way so that the
// track keeps its length and the frames after a loss keep their times.

#include <cstdint>
#include <vector>

#include "lib/aac/config.h"
#include "lib/base/error.h"

namespace vistrel::aac {

// One raw_data_block for `config` that decodes to silence: the channel
// element of a mono or stereo stream with no scale factor band coded, then
// the end element. Other channel layouts and SBR streams fail Unsupported.
base::Result<std::vector<std::uint8_t>> SilentFrame(const AudioSpecificConfig& config);

}  // namespace vistrel::aac

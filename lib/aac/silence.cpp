#include "lib/aac/silence.h"

#include <fmt/format.h>

#include "lib/aac/errors.h"

namespace vistrel::aac {
namespace {

// ISO/IEC 14496-3 Table 4.85 syntactic element ids.
constexpr unsigned kSingleChannel = 0;
constexpr unsigned kChannelPair = 1;
constexpr unsigned kEnd = 7;

// ics_info (Table 4.6) of one long window with max_sfb 0: no band is
// coded, so no section, scale factor or spectral data follows.
void writeICSInfo(BitWriter& w) {
  w.WriteBits(0, 1);  // ics_reserved_bit
  w.WriteBits(0, 2);  // ONLY_LONG_SEQUENCE
  w.WriteBits(0, 1);  // window_shape
  w.WriteBits(0, 6);  // max_sfb
  w.WriteBits(0, 1);  // predictor_data_present
}

// The rest of individual_channel_stream (Table 4.50) for an empty window:
// no pulse, TNS or gain control data.
void writeEmptyTools(BitWriter& w) { w.WriteBits(0, 3); }

}  // namespace

base::Result<std::vector<std::uint8_t>> SilentFrame(const AudioSpecificConfig& config) {
  // Main, LC, SSR and LTP share this syntax when every optional tool is
  // off; SBR would want its own extension payload in each frame.
  if (config.ObjectType < kAACMain || config.ObjectType > kAACLTP || config.SBR) {
    return base::Fail(UnsupportedError(fmt::format("silence for {}", config.Codec())));
  }
  BitWriter w;
  if (config.Channels == 1) {
    w.WriteBits(kSingleChannel, 3);
    w.WriteBits(0, 4);  // element_instance_tag
    w.WriteBits(0, 8);  // global_gain, unused with no band
    writeICSInfo(w);
    writeEmptyTools(w);
  } else if (config.Channels == 2) {
    w.WriteBits(kChannelPair, 3);
    w.WriteBits(0, 4);
    // One shared window (common_window) keeps the frame shortest.
    w.WriteBits(1, 1);
    writeICSInfo(w);
    w.WriteBits(0, 2);  // ms_mask_present
    for (int ch = 0; ch < 2; ++ch) {
      w.WriteBits(0, 8);
      writeEmptyTools(w);
    }
  } else {
    return base::Fail(UnsupportedError(fmt::format("silence for {} channels", config.Channels)));
  }
  w.WriteBits(kEnd, 3);
  return std::move(w).Finish();
}

}  // namespace vistrel::aac

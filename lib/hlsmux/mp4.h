#pragma once
// Fragmented MP4 (ISO/IEC 14496-12) for one H.264 video track: the
// initialisation file and one movie fragment per segment.

#include <cstdint>
#include <span>
#include <vector>

#include "lib/base/error.h"
#include "lib/hlsmux/ticks.h"

namespace vistrel::hlsmux {

inline constexpr std::uint32_t kVideoTimescale = kTicksPerSecond;
inline constexpr std::uint32_t kTrackID = 1;

// ftyp and moov with the sample description made from `sps` and `pps`.
base::Result<std::vector<std::uint8_t>> MakeInit(std::span<const std::uint8_t> sps,
                                                 std::span<const std::uint8_t> pps);

struct Sample {
  Ticks duration{0};
  std::uint32_t size = 0;         // bytes in the media data
  Ticks compositionOffset{0};     // PTS - DTS
  bool sync = false;              // IDR
};

// One moof (sequence number `sequence`, decode time `baseDecodeTime` of the
// first sample) followed by an mdat holding `payload`.
std::vector<std::uint8_t> MakeSegment(std::uint32_t sequence, Ticks baseDecodeTime,
                                      std::span<const Sample> samples,
                                      std::span<const std::uint8_t> payload);

}  // namespace vistrel::hlsmux

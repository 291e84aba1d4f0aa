#pragma once
// AAC over RTP as "MP4A-LATM" (RFC 6416) with the multiplex configuration
// in the SDP: the StreamMuxConfig it carries, and the depacketiser that
// takes frames out of audioMuxElements, several per packet or one across
// several packets.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "lib/aac/config.h"
#include "lib/aac/frame.h"
#include "lib/base/error.h"

namespace vistrel::aac {

// The one layout carried: audioMuxVersion 0, one program of one layer, all
// streams framed alike, frames whose lengths are written before them.
struct StreamMuxConfig {
  AudioSpecificConfig Config;
  // The AudioSpecificConfig's own bits, byte-aligned, as an esds wants them.
  std::vector<std::uint8_t> ConfigBytes;
  unsigned SubFrames = 1;  // frames in each audioMuxElement
  std::uint64_t OtherDataBits = 0;  // after the frames of each element
};

// ISO/IEC 14496-3 §1.7.3 StreamMuxConfig. Layouts beyond the one above
// (audioMuxVersion 1, several programs or layers, other frame length types)
// fail Unsupported; bits that end early fail Malformed.
base::Result<StreamMuxConfig> ParseStreamMuxConfig(std::span<const std::uint8_t> bytes);

struct LATMFormat {
  StreamMuxConfig Mux;
  std::optional<int> Object;   // the "object" parameter, when given
  std::optional<std::uint32_t> Bitrate;
  std::optional<int> ProfileLevelID;
  std::uint32_t FrameDuration = 0;  // RTP clock ticks per frame
};

// Reads the fmtp of an MP4A-LATM format whose rtpmap clock is `clockRate`
// (0: the configuration's rate). RFC 6416 §7.1: the configuration must be
// out of band (cpresent=0 with config); cpresent=1 fails Unsupported.
base::Result<LATMFormat> ParseLATMFormat(FormatParameters fmtp, std::uint32_t clockRate);

class LATMDepacketizer {
 public:
  explicit LATMDepacketizer(LATMFormat format);

  // Feeds one packet. A packet without the marker is part of an element
  // that the next packets of the same timestamp complete; at the marker
  // every frame of the joined elements is emitted. An error means the
  // packet or the elements it completed were refused (Malformed, or
  // FragmentLost for a gap); the depacketiser stays usable.
  base::Status Decode(const Packet& pkt, const Emit& emit);

  const LATMFormat& Format() const { return format_; }

 private:
  base::Status emitElements(std::span<const std::uint8_t> bytes, std::uint32_t timestamp, const Emit& emit);

  LATMFormat format_;
  std::vector<std::uint8_t> pending_;
  std::vector<std::pair<std::size_t, std::size_t>> frames_;  // offset and size, reused
  SplitUnit element_;
};

}  // namespace vistrel::aac

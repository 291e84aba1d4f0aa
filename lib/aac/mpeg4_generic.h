#pragma once
// AAC over RTP as "mpeg4-generic" (RFC 3640): the format parameters of the
// SDP, and the depacketiser that takes access units out of the AU-headers
// and data sections, several per packet or one across several packets.

#include <cstdint>
#include <optional>
#include <vector>

#include "lib/aac/config.h"
#include "lib/aac/frame.h"
#include "lib/base/error.h"

namespace vistrel::aac {

struct GenericFormat {
  enum class AACMode { HighBitrate, LowBitrate };  // AAC-hbr, AAC-lbr
  AACMode Mode = AACMode::HighBitrate;
  AudioSpecificConfig Config;
  std::vector<std::uint8_t> ConfigBytes;  // as the SDP gave them
  std::optional<int> ProfileLevelID;
  // Bits of each field of an AU-header (RFC 3640 §3.2.1.1); 0 is absent.
  unsigned SizeLength = 0;
  unsigned IndexLength = 0;
  unsigned IndexDeltaLength = 0;
  unsigned CTSDeltaLength = 0;
  unsigned DTSDeltaLength = 0;
  bool RandomAccessIndication = false;
  unsigned StreamStateIndication = 0;
  unsigned AuxiliaryDataSizeLength = 0;
  // RTP clock ticks between consecutive access units.
  std::uint32_t FrameDuration = 0;
};

// Reads the fmtp of an mpeg4-generic format whose rtpmap clock is
// `clockRate` (0 when not given: the configuration's rate). A missing or
// unreadable config, or field lengths no packet could carry, fail
// Malformed; a stream type other than audio, a mode other than AAC-hbr or
// AAC-lbr, or a configuration that is no AAC, fail Unsupported.
base::Result<GenericFormat> ParseGenericFormat(FormatParameters fmtp, std::uint32_t clockRate);

class GenericDepacketizer {
 public:
  explicit GenericDepacketizer(GenericFormat format);

  // Feeds one packet and emits each access unit it completes, in packet
  // order. An error means this packet, or the unit it continued, was
  // refused (Malformed, or FragmentLost when a fragment before it went
  // missing); units emitted before the error stand, and the depacketiser
  // stays usable. Nothing is read outside the payload.
  base::Status Decode(const Packet& pkt, const Emit& emit);

  const GenericFormat& Format() const { return format_; }

 private:
  struct Header {
    std::uint32_t Size = 0;
    std::uint32_t Position = 0;  // in units since the packet's first
  };
  base::Status readHeaders(std::span<const std::uint8_t> payload, std::size_t& dataStart);
  base::Status continueFragment(const Packet& pkt, std::span<const std::uint8_t> data, const Emit& emit);

  GenericFormat format_;
  std::vector<Header> headers_;  // reused from packet to packet
  std::vector<std::uint8_t> fragment_;
  SplitUnit split_;
  std::uint32_t fragmentSize_ = 0;
};

}  // namespace vistrel::aac

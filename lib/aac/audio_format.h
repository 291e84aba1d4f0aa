#pragma once
// Which audio formats of a session description can become sound in the
// output, and with what rate and channels: AAC passed through (two RTP
// formats), or G.711 and Opus decoded and encoded again.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/aac/frame.h"

namespace vistrel::aac {

enum class AudioCodec { Unsupported, AACGeneric, AACLATM, PCMA, PCMU, Opus };

// One format of an audio media line: the payload type, and its rtpmap and
// fmtp as written (empty name, clock 0, channels 0 where the description
// says nothing).
struct RTPMap {
  std::uint8_t PayloadType = 0;
  std::string_view EncodingName;
  std::uint32_t ClockRate = 0;
  unsigned Channels = 0;  // rtpmap's encoding parameters
  FormatParameters FMTP;
};

struct AudioFormat {
  AudioCodec Codec = AudioCodec::Unsupported;
  // Name/rate[/channels] with the static defaults filled in ("PCMA/8000",
  // "G726-32/8000", "payload type 97"), for the warning about a codec that
  // is not carried and for the status record.
  std::string Name;
  std::uint32_t ClockRate = 0;
  unsigned Channels = 0;

  bool Supported() const { return Codec != AudioCodec::Unsupported; }
  bool IsG711() const { return Codec == AudioCodec::PCMA || Codec == AudioCodec::PCMU; }
};

// Static payload types take their RFC 3551 meaning when no rtpmap names
// them; an rtpmap always wins. Never fails: anything else is Unsupported
// with its name.
AudioFormat ClassifyAudio(const RTPMap& format);

}  // namespace vistrel::aac

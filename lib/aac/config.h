#pragma once
// The AudioSpecificConfig of MPEG-4 audio: what a decoder needs to know
// before the first frame, and what the MP4 sample entry carries as it came.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/aac/bits.h"
#include "lib/base/error.h"

namespace vistrel::aac {

// Audio object types this library names.
inline constexpr int kAACMain = 1;
inline constexpr int kAACLC = 2;
inline constexpr int kAACSSR = 3;
inline constexpr int kAACLTP = 4;
inline constexpr int kSBR = 5;
inline constexpr int kPS = 29;

struct AudioSpecificConfig {
  // The type as written first: 5 or 29 for HE-AAC signalled explicitly,
  // which is what the codec string names.
  int SignalledObjectType = 0;
  // The core coder's type (2 for AAC-LC, also under HE-AAC).
  int ObjectType = 0;
  std::uint32_t SampleRate = 0;  // the core coder's rate
  int ChannelConfiguration = 0;
  int Channels = 0;
  bool FrameLength960 = false;  // frameLengthFlag
  bool SBR = false;
  bool PS = false;
  std::uint32_t ExtensionSampleRate = 0;  // the output rate with SBR, else 0

  // Samples of the core coder in one frame.
  std::uint32_t FrameSamples() const { return FrameLength960 ? 960 : 1024; }
  // The rate a decoder puts out.
  std::uint32_t OutputSampleRate() const { return SBR && ExtensionSampleRate ? ExtensionSampleRate : SampleRate; }
  // The codec string of RFC 6381 §3.3, "mp4a.40.<object type>".
  std::string Codec() const;
};

// Parses a whole configuration, as an SDP's hex or an esds carries it;
// trailing bits may signal SBR and PS backward-compatibly. Object types
// other than the AAC family (1 to 4, under 5 or 29) fail Unsupported, as do
// configurations that need a program_config_element; bytes that end early
// fail Malformed.
base::Result<AudioSpecificConfig> ParseAudioSpecificConfig(std::span<const std::uint8_t> bytes);

// Reads one configuration from `r` and stops after its last field, for
// containers that embed it without a length; no trailing signalling is
// looked for.
base::Result<AudioSpecificConfig> ReadAudioSpecificConfig(BitReader& r);

// An AAC-LC configuration for `sampleRate` Hz and `channels` (1 to 6, or 8),
// with the rate's table index when it has one and the explicit rate
// otherwise.
base::Result<std::vector<std::uint8_t>> BuildAudioSpecificConfig(std::uint32_t sampleRate, int channels);

// Hex as SDP parameters write it ("1210"), either case; an odd length or a
// non-hex digit fails.
base::Result<std::vector<std::uint8_t>> ParseHex(std::string_view hex);

}  // namespace vistrel::aac

#pragma once
// Which medias of the camera's description one attempt receives: the first
// H.264 video (or, where asked for, the first H.265 when there is no H.264),
// and beside it the first audio whose codec can become sound
// in the output. Decided from the description alone, so that the rule is
// tested without a camera.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/aac/audio_format.h"
#include "lib/aac/latm.h"
#include "lib/aac/mpeg4_generic.h"
#include "lib/rtspclient/sdp.h"

namespace vistrel::rtsp {

// The sound as the muxer and the transcoder need to know it before the
// first frame.
struct AudioFormat {
  aac::AudioCodec Codec = aac::AudioCodec::Unsupported;
  std::string Name;           // "MPEG4-GENERIC/48000/2", for logs and the status record
  std::uint32_t ClockRate = 0;  // of the RTP timestamps
  std::uint32_t SampleRate = 0;  // of the decoded sound
  unsigned Channels = 0;
  // AAC only: the AudioSpecificConfig as the camera described it, for the
  // sample entry, and what it says.
  std::vector<std::uint8_t> Config;
  std::optional<aac::AudioSpecificConfig> AAC;
};

// How the payloads of the chosen audio are unpacked: AAC by one of the two
// depacketisers; G.711 and Opus payloads pass as they are.
using AudioPacking = std::variant<std::monostate, aac::GenericFormat, aac::LATMFormat>;

struct ChosenVideo {
  rtspclient::Media Media;
  rtspclient::Format Format;
};

struct ChosenAudio {
  rtspclient::Media Media;
  rtspclient::Format Format;
  std::shared_ptr<const AudioFormat> Described;
  AudioPacking Packing;
};

struct TrackChoice {
  // Unset: no video the attempt can take. Its Format.Kind says which codec.
  std::optional<ChosenVideo> Video;
  bool H265 = false;  // an H.265 video came before any H.264
  std::optional<ChosenAudio> Audio;
  // Set when the description has audio and none is chosen: the line to warn
  // with, naming the first audio's codec.
  std::optional<std::string> AudioLeftOut;
};

// `audio` false: no audio is looked at. `h265` true: the first H.265 video
// is taken when the description has no H.264 anywhere; H.264 always wins,
// as every browser plays it. An audio media counts by its first
// format that aac::ClassifyAudio supports; one whose AAC parameters cannot
// be read (config missing or unsupported) is left out like an unsupported
// codec.
TrackChoice ChooseTracks(const rtspclient::SessionDescription& sdp, bool audio, bool h265);

// The view the audio library takes of one format.
aac::RTPMap AudioRTPMap(const rtspclient::Format& f);

}  // namespace vistrel::rtsp

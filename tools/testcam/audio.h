#pragma once
// The camera's sound source: an ADTS, Ogg Opus or raw G.711 file cut into
// what one RTP packet carries, and the AAC payload formats around it.

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "tools/testcam/media.h"

namespace vistrel::testcam {

enum class AudioCodec { kNone, kAAC, kPCMA, kPCMU, kOpus };

// An ADTS stream (ISO/IEC 14496-3 §1.A.2) with its headers removed. Every
// frame must share the first one's configuration.
struct AdtsStream {
  std::uint8_t objectType = 0;  // 2 for AAC-LC
  std::uint8_t freqIndex = 0;
  std::uint8_t channels = 0;
  std::uint32_t rate = 0;
  std::vector<std::vector<std::uint8_t>> frames;  // raw access units
};
base::Result<AdtsStream> SplitADTS(Bytes data);

// The Opus packets of the first logical stream of an Ogg file (RFC 3533
// pages, RFC 7845 headers); the OpusHead and OpusTags packets are not
// among them.
struct OggOpus {
  std::uint8_t channels = 0;
  std::uint16_t preSkip = 0;
  std::vector<std::vector<std::uint8_t>> packets;
};
base::Result<OggOpus> SplitOggOpus(Bytes data);

// Samples at 48 kHz in an Opus packet, from its TOC byte (RFC 6716 §3.1);
// 0 when the packet is too short or lasts over 120 ms.
std::uint32_t OpusPacketSamples(Bytes packet);

// AudioSpecificConfig of a plain AAC stream (ISO/IEC 14496-3 §1.6.2.1),
// as the mpeg4-generic config= parameter carries it.
std::vector<std::uint8_t> AudioSpecificConfig(std::uint8_t objectType, std::uint8_t freqIndex, std::uint8_t channels);
// StreamMuxConfig with that AudioSpecificConfig: one program, one layer,
// one sub-frame per element, as MP4A-LATM's config= carries it (RFC 6416 §6.2).
std::vector<std::uint8_t> StreamMuxConfig(std::uint8_t objectType, std::uint8_t freqIndex, std::uint8_t channels);
std::string Hex(Bytes in);

// One access unit in an AAC-hbr payload: 13-bit size, 3-bit index (RFC 3640 §3.3.6).
std::vector<std::uint8_t> AacHbrPayload(Bytes au);
// One access unit as an AudioMuxElement without in-band configuration
// (cpresent=0): PayloadLengthInfo, then the unit (RFC 6416 §6.1).
std::vector<std::uint8_t> LatmPayload(Bytes au);

// A sound file read once, with what its RTP media needs.
struct AudioClip {
  AudioCodec codec = AudioCodec::kNone;
  std::uint32_t rate = 0;          // RTP clock rate
  std::uint8_t channels = 1;
  std::uint32_t frameSamples = 0;  // per RTP packet
  std::vector<std::vector<std::uint8_t>> frames;  // AAC access units or Opus packets
  std::vector<std::uint8_t> samples;              // G.711: one byte a sample
  std::uint8_t objectType = 0, freqIndex = 0;     // AAC
};

// Reads `path` as the codec's file: ADTS, raw A-law/mu-law bytes, or Ogg
// Opus. `rate` is the G.711 sampling rate; for AAC and Opus it must be 0
// or what the file holds.
base::Status LoadAudio(const std::string& path, AudioCodec codec, std::uint32_t rate, AudioClip& out);

// What packet `k` of the camera carries when the picture loops every
// `loopSamples` samples: the frame (or G.711 bytes) at that place in the
// loop, so a tone stays on the picture it belongs to however long it runs.
// A sound clock `driftPPM` parts per million fast counts that many more
// samples for the same stretch of the file (G.711 is resampled to the
// nearest sample; AAC and Opus frames are picked nearest).
std::vector<std::uint8_t> AudioFrameAt(const AudioClip& clip, std::uint64_t k, std::uint64_t loopSamples,
                                       int driftPPM = 0);

}  // namespace vistrel::testcam

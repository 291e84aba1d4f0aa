#pragma once
// Fragmented MP4 (ISO/IEC 14496-12): the initialisation file describing a
// list of tracks, and movie fragments carrying each track's samples: the
// H.264 or H.265 video track, and an AAC sound track beside it when the camera sends
// sound, written by the same code.

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "lib/base/error.h"
#include "lib/hlsmux/ticks.h"

namespace vistrel::hlsmux {

inline constexpr std::uint32_t kVideoTimescale = kTicksPerSecond;
inline constexpr std::uint32_t kTrackID = 1;  // the video track's

// A visual sample entry: its coding name ("avc1") and the decoder
// configuration box it carries ("avcC" and its body).
struct VisualEntry {
  std::string coding;
  std::uint32_t width = 0, height = 0;
  std::string configType;
  std::vector<std::uint8_t> config;
};

// An MPEG-4 audio sample entry ("mp4a") with its esds: the decoder
// configuration is the AudioSpecificConfig as the camera or the encoder
// gave it.
struct AudioEntry {
  std::uint32_t sampleRate = 0;
  std::uint16_t channels = 0;
  std::vector<std::uint8_t> decoderConfig;
  std::uint32_t maxBitrate = 0, avgBitrate = 0;  // 0: not known
};

// What the init file says of one track. The sample entry is a variant so
// that a sound track is an alternative here, not a second writer.
struct Track {
  std::uint32_t id = 0;
  std::uint32_t timescale = 0;
  std::variant<VisualEntry, AudioEntry> entry;
};

// The H.264 track described by `sps` and `pps`, in 90 kHz ticks.
base::Result<Track> H264Track(std::uint32_t id, std::span<const std::uint8_t> sps,
                              std::span<const std::uint8_t> pps);

// The H.265 track described by `vps`, `sps` and `pps`, in 90 kHz ticks:
// an hvc1 entry, whose samples carry no parameter sets of their own.
base::Result<Track> H265Track(std::uint32_t id, std::span<const std::uint8_t> vps,
                              std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps);

// An AAC track whose time counts samples at `sampleRate`, described by its
// AudioSpecificConfig `config`.
Track AACTrack(std::uint32_t id, std::uint32_t sampleRate, std::uint16_t channels, std::vector<std::uint8_t> config);

// ftyp and moov with one trak and one trex per track.
std::vector<std::uint8_t> MakeInit(std::span<const Track> tracks);
// The init file of the one H.264 track made from `sps` and `pps`.
base::Result<std::vector<std::uint8_t>> MakeInit(std::span<const std::uint8_t> sps,
                                                 std::span<const std::uint8_t> pps);

struct Sample {
  Ticks duration{0};
  std::uint32_t size = 0;         // bytes in the media data
  Ticks compositionOffset{0};     // PTS - DTS
  bool sync = false;              // decoding can start here (IDR, or H.265 IRAP)
};

// One track's share of a fragment: its samples from decode time
// `baseDecodeTime` and their bytes in order. Durations and times count in
// the track's timescale whatever the type says: samples, for sound.
struct TrackRun {
  std::uint32_t trackID = 0;
  Ticks baseDecodeTime{0};
  std::span<const Sample> samples;
  std::span<const std::uint8_t> payload;
};

// One moof (sequence number `sequence`) with a traf per run that has
// samples, followed by one mdat holding the runs' payloads in order.
std::vector<std::uint8_t> MakeFragment(std::uint32_t sequence, std::span<const TrackRun> runs);

// The fragment of the video track alone.
std::vector<std::uint8_t> MakeSegment(std::uint32_t sequence, Ticks baseDecodeTime,
                                      std::span<const Sample> samples,
                                      std::span<const std::uint8_t> payload);

}  // namespace vistrel::hlsmux

#pragma once
// Sound a browser cannot play from HLS (G.711, Opus) turned into AAC-LC mono
// at 48 kHz. An AAC frame at 8 kHz would last 128 ms, too coarse for
// 200 ms parts, hence the fixed output rate whatever the camera sends.
//
// Time: the camera's packet times are the truth. The first sample of a
// timeline lands at its packet's time; the encoder's priming and the
// resampler's buffering are taken out of the frame times rather than
// shifting the sound. Lost packets become silence of their length, a clock
// that runs off its nominal rate is absorbed by resampling a little faster
// or slower, and a jump of more than a second starts a new timeline.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/base/duration.h"
#include "lib/base/error.h"

namespace vistrel::audio {

enum class Codec { PCMA, PCMU, Opus };

struct InputFormat {
  audio::Codec Codec = Codec::PCMA;
  int SampleRate = 8000;  // G.711: 8000 or 16000; Opus: 48000 (its RTP clock)
  int Channels = 1;       // 1 or 2; several are mixed down to one
};

inline constexpr int kOutputRate = 48000;
inline constexpr int kFrameSamples = 1024;

struct EncodedFrame {
  std::span<const std::uint8_t> Bytes;  // one raw AAC frame, no ADTS header; valid during the call only
  base::Duration Pts{0};                // where its first sample plays on the camera's timeline
  // The same place counted in 48 kHz samples from the timeline's first
  // input sample, exact for a muxer that keeps audio time in samples; the
  // first frame, the encoder's priming, is at -1024.
  std::int64_t Sample = 0;
  bool Discontinuity = false;  // the first frame of a timeline that follows another
};

using FrameSink = std::function<void(const EncodedFrame&)>;

// A failure inside libavcodec or libswresample that is not about one
// packet: the pipeline could not be built or the encoder refused its input.
struct LibraryError : base::ErrorDetail {
  int Code = 0;  // the AVERROR value
  explicit LibraryError(int code) : Code(code) {}
};

struct Counters {
  std::int64_t PacketsIn = 0;
  std::int64_t PacketsSkipped = 0;   // undecodable, or entirely before what was already played
  std::int64_t SilenceSamples = 0;   // inserted for lost packets, at the input rate
  std::int64_t TrimmedSamples = 0;   // cut from packets that overlapped what was placed, at the input rate
  std::int64_t Discontinuities = 0;  // timelines restarted by a jump
  std::int64_t FramesOut = 0;
};

class Transcoder {
 public:
  // A format outside InputFormat's comments fails with aac::Unsupported, the
  // same detail the AAC depacketisers give, so one check sends the caller
  // to video alone.
  static base::Result<std::unique_ptr<Transcoder>> Make(InputFormat format, FrameSink sink);
  ~Transcoder();
  Transcoder(const Transcoder&) = delete;
  Transcoder& operator=(const Transcoder&) = delete;

  // One RTP payload (a whole G.711 packet or one Opus packet) and the time
  // of its first sample. Frames that become complete go to the sink before
  // it returns. A packet that does not decode is skipped and counted; an
  // error means the encoder failed and the transcoder is unusable.
  base::Status Write(base::Duration pts, std::span<const std::uint8_t> payload);

  // Plays out everything held (the last frame padded with silence) and ends
  // the timeline; the next Write starts a new one.
  base::Status Flush();

  // The encoder's AudioSpecificConfig (AAC-LC, 48 kHz, mono), for the
  // sample entry.
  std::span<const std::uint8_t> AudioSpecificConfig() const;

  const audio::Counters& Counters() const { return counters_; }
  const InputFormat& Format() const { return format_; }

 private:
  struct Pipeline;
  Transcoder(InputFormat format, FrameSink sink);
  base::Status Open();
  base::Status OpenTimeline();
  base::Status PlaceAndResample(base::Duration pts, const std::uint8_t* const* planes, int samples);
  base::Status Resample(const std::uint8_t* const* planes, int samples);
  base::Status Encode(bool last);
  base::Status Receive();
  base::Status Drain();

  const InputFormat format_;
  const FrameSink sink_;
  std::unique_ptr<Pipeline> p_;
  std::vector<std::uint8_t> config_;
  audio::Counters counters_;

  // The timeline: the camera time of output sample 0, and whether it has
  // begun.
  bool started_ = false;
  bool discontinuityNext_ = false;
  base::Duration origin_{0};
  std::int64_t resampled_ = 0;  // samples out of the resampler on this timeline
};

}  // namespace vistrel::audio

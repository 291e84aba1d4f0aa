#pragma once
// The sound of a period: AAC frames placed on the video's timeline, kept
// continuous in samples whatever the network lost or the camera's two
// clocks drifted, and handed out in runs that end where the video cuts.
// Times in and out are file times (90 kHz ticks on the scale of the video
// track's decode times); the segmenter, which rebases the camera's clock,
// gives the shift from camera time to file time.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/aac/config.h"
#include "lib/base/error.h"
#include "lib/hlsmux/mp4.h"
#include "lib/hlsmux/ticks.h"

namespace vistrel::hlsmux {

inline constexpr std::uint32_t kAudioTrackID = 2;

// What a period is told of its sound: the AudioSpecificConfig as the camera
// or the encoder gave it (the rate and channels are read from it).
struct AudioTrackConfig {
  std::vector<std::uint8_t> specificConfig;
};

// What a frame `late` samples after the track's next free place becomes
// (negative: early), for frames of `frameSamples`, when its time is `step`
// samples after the previous frame's own. An early
// frame is dropped; a late one is preceded by as many frames as bring it
// within half a frame of its time. Those stand for frames lost on the way
// (a step of more than one and a half frames) are silent; the rest are the
// two clocks drifting apart, made up by playing the previous frame again.
struct Placement {
  bool drop = false;
  std::int64_t silent = 0;
  std::int64_t repeat = 0;
};
Placement PlaceFrame(std::int64_t late, std::int64_t step, std::int64_t frameSamples);

// One fragment's share of the sound: decode times and durations count
// samples. Views into the track, valid until its next change.
struct AudioRun {
  Ticks baseDecodeTime{0};
  std::span<const Sample> samples;
  std::span<const std::uint8_t> payload;
};

// Frames and their bytes live in buffers that grow once and are reused,
// so a steady stream allocates nothing per frame.
class AudioTrack {
 public:
  // Fails when the configuration does not parse or is not AAC.
  static base::Result<AudioTrack> Make(const AudioTrackConfig& config);

  const Track& Description() const { return track_; }
  // The codec string, "mp4a.40.2" for AAC-LC.
  const std::string& Codec() const { return codec_; }
  std::int64_t FrameSamples() const { return frameSamples_; }
  std::uint32_t SampleRate() const { return track_.timescale; }

  // The video of a period begins at file time `start`; camera times plus
  // `shift` are file times from now on. Frames held until now are placed,
  // those before `start` dropped.
  void Start(Ticks start, Ticks shift);
  // The period's placement ends. Frames not handed out yet are dropped, or
  // with `keep` held again by their camera time for the next start (the
  // camera's clock went on).
  void Stop(bool keep);
  // One frame, its time on the camera's clock: placed once started, held
  // until then.
  void Add(Ticks cameraPTS, std::span<const std::uint8_t> frame);
  // The frames placed to begin before file time `end`, handed out once.
  // Once the camera has sent no sound for 300 ms of pictures, silent
  // frames fill the track up to shortly before `end`, so a player is never
  // held back by sound that is not coming.
  AudioRun Take(Ticks end);

  // Where the frames handed out so far end, in file time rounded up.
  std::optional<Ticks> HandedOutEnd() const;
  // No frame may begin before file time `t`: the sound of an earlier
  // period, in another track, reaches there.
  void NotBefore(Ticks t);

 private:
  // Held by camera time before the start, placed in samples after it.
  struct Frame {
    std::int64_t at = 0;     // placed: in samples
    Ticks cameraPTS{0};
    bool filler = false;     // stands in for others: silent or repeated
    std::size_t size = 0;
  };

  AudioTrack(Track track, std::string codec, std::int64_t frameSamples, std::vector<std::uint8_t> silent);
  // Forgets what the last Take handed out.
  void compact();
  void dropFront(std::size_t frames);
  void hold(Ticks cameraPTS, std::span<const std::uint8_t> frame);
  void place(Ticks cameraPTS, std::span<const std::uint8_t> frame);
  // At a cut to `until` (samples): silence up to shortly before it once the
  // camera has sent no sound for a while.
  void fillQuiet(std::int64_t until);
  // The bytes may be the track's own (a repeated frame).
  void append(const Frame& frame, std::span<const std::uint8_t> bytes);
  void push(std::int64_t at, std::optional<Ticks> cameraPTS, std::span<const std::uint8_t> bytes);
  std::span<const std::uint8_t> lastFrame() const;
  std::int64_t toSamples(Ticks fileTime) const;

  Track track_;
  std::string codec_;
  std::int64_t frameSamples_ = 1024;
  std::vector<std::uint8_t> silent_;  // empty when none can be made: the last frame stands in

  std::vector<Frame> frames_;
  std::vector<std::uint8_t> bytes_;   // of frames_, back to back
  std::size_t taken_ = 0, takenBytes_ = 0;  // the front handed out by the last Take
  std::vector<Frame> spareFrames_;    // reused by Start
  std::vector<std::uint8_t> spareBytes_;
  std::vector<Sample> run_;
  std::vector<std::uint8_t> lastTaken_;  // the last frame, once handed out

  std::optional<Ticks> shift_;        // started
  Ticks start_{0};
  std::optional<std::int64_t> next_;  // where the next frame goes, in samples
  std::int64_t lastAt_ = 0;           // the previous frame's own time, in samples
  std::optional<std::int64_t> handedOutEnd_;  // in samples, across periods
  bool heard_ = false;                // a frame came since the last cut
  bool heardInPeriod_ = false;
  std::int64_t heardAt_ = 0;          // the cut after the last frame that came, in samples
};

}  // namespace vistrel::hlsmux

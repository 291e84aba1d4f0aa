#pragma once
// The writing side of the muxer: turns access units into finished segments
// on one timeline. A period is a run of access units whose timestamps follow
// each other (a camera attempt, or the part of one after a jump); each new
// period is placed right after the end of the last finished segment, so
// decode times only ever rise. This is the one place where the camera's
// clock is rebased. No locks and no clock of its own: the caller serialises
// calls and passes arrival times.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/hlsmux/audio_track.h"
#include "lib/hlsmux/decode_clock.h"
#include "lib/hlsmux/mp4.h"
#include "lib/hlsmux/playlist.h"
#include "lib/hlsmux/ticks.h"
#include "lib/hlsmux/video_format.h"

namespace vistrel::hlsmux {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// A low-latency part of the segment being built, ready to serve.
struct Part {
  SegmentInfo segment;  // what is known of its segment: number, prefix, start
  std::size_t index = 0;
  PartInfo info;
  std::shared_ptr<const std::vector<std::uint8_t>> data;
};

struct Finished {
  SegmentInfo info;
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> partData;  // in low-latency mode
};

// The init file of a new prefix, made when its first segment begins: the
// parts of that segment are listed under it long before the segment ends.
struct Init {
  std::string prefix;
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  VideoFormat video;
  std::string audioCodec;  // empty without sound
};

struct Written {
  std::optional<Finished> finished;
  std::optional<Init> init;  // of the segment this unit begins, published after `finished`
  std::optional<Part> part;  // of the segment being built, published after `init`
  bool overran = false;  // a segment was ended early to keep the target duration
};

class Segmenter {
 public:
  // `wallClock` is read once per period to anchor arrival times to dates;
  // `newPrefix` names each period's files, never the same twice.
  Segmenter(Ticks minDuration, std::uint64_t maxSize, std::function<WallTime()> wallClock,
            std::function<base::Result<std::string>()> newPrefix);

  // Starts a period of `codec` pictures: the next picture decoding can
  // start at (an IDR, or an H.265 IRAP) begins a segment after a
  // discontinuity (none before the first segment). Out-of-band parameter
  // sets (any may be empty) apply from there unless the stream brings
  // others. With `audio` the period's files carry that sound track beside
  // the video. Finishes the segment being built, if any.
  base::Result<std::optional<Finished>> BeginPeriodOf(VideoCodec codec, const ParamSetViews& announced,
                                                      std::optional<AudioTrack> audio = std::nullopt);
  // The same for H.264, whose periods need no VPS.
  base::Result<std::optional<Finished>> BeginPeriod(std::span<const std::uint8_t> sps,
                                                    std::span<const std::uint8_t> pps,
                                                    std::optional<AudioTrack> audio = std::nullopt) {
    return BeginPeriodOf(VideoCodec::H264, ParamSetViews{{{}, sps, pps}}, std::move(audio));
  }
  // The codec of the period begun last.
  VideoCodec Codec() const { return codec_; }
  // Finishes the segment being built, if any; the next period continues
  // after it.
  base::Result<std::optional<Finished>> EndPeriod();

  // One access unit with its PTS on the camera's clock. A period counts
  // from its first unit (earlier times count as that one's); `discontinuity`
  // says this timestamp does not follow the previous unit's, and a new
  // period counts from it.
  base::Result<Written> Write(Ticks pts, SteadyTime arrival, std::span<const std::span<const std::uint8_t>> au,
                              bool discontinuity);

  // One AAC frame with its PTS on the camera's clock, the one the video's
  // PTS run on. Sound before the period's first picture is dropped; the
  // rest goes into the segments and parts whose pictures cover its time.
  // Fails when the period has no sound track or the frame no bytes.
  base::Status WriteAudio(Ticks pts, std::span<const std::uint8_t> frame);

  // Low-latency mode: the segment being built is also cut into parts, every
  // one its own movie fragment. The part target is fixed when the first
  // segment begins: the whole number of that stream's frame intervals
  // nearest to `wanted`, at least one.
  void SetPartTarget(std::optional<Ticks> wanted) { partWanted_ = wanted; }
  // The fixed part target; the wanted one until the first segment begins.
  std::optional<Ticks> PartTarget() const { return partTarget_ ? partTarget_ : partWanted_; }

  // The next unit continues the period under the prefix of the segment
  // being built: false before a period's first segment and after its end.
  bool Continuing() const { return !periodPending_ && segment_.has_value(); }

  // The longest segment allowed from now on. Kept a grid step shorter,
  // as the files' times on the grid may lengthen a segment by up to that.
  void SetMaxDuration(std::optional<Ticks> max) {
    maxDuration_ = max ? std::optional<Ticks>(*max - Ticks{kGridTicks}) : std::nullopt;
  }

 private:
  struct Described {
    ParamSets sets;
    VideoFormat format;
  };
  struct Building {
    Ticks start{0};
    WallTime wall;
    bool discontinuity = false;
    std::string prefix;
    Ticks frameDuration{0};
    Ticks startPTS{0};  // shown time of its first picture
  };
  struct SampleRec {
    Ticks dts{0};
    Ticks pts{0};
    std::uint32_t size = 0;
    bool sync = false;
  };

  // Sets missing from `seen` stay as the latest ones were.
  base::Status noteParameterSets(const ParamSetViews& seen);
  Ticks placeInTimeline(Ticks pts, std::uint32_t depth, Ticks frameDuration);
  // Begins a segment; a new prefix comes with its init file.
  base::Result<std::optional<Init>> startSegment(Ticks dts, SteadyTime arrival, bool switching, Ticks frameDuration);
  // Appends the units of kept_.
  void append(Ticks dts, Ticks pts, std::size_t bytes, bool sync);
  // Ends the segment being built at decode time `end`.
  base::Result<std::optional<Finished>> finish(Ticks end);
  // Closes the part being built with the samples before `upTo`, ending at
  // decode time `end`.
  Part closePart(std::size_t upTo, Ticks end);
  // One movie fragment of the video samples in boxSamples_ and `payload`,
  // with the sound that begins before the video's decode time `end`.
  std::vector<std::uint8_t> fragment(std::uint32_t sequence, Ticks start, std::span<const std::uint8_t> payload,
                                     Ticks end);
  base::Result<std::vector<std::uint8_t>> makeInit(const Described& sets) const;
  // A sample as the files have it, up to `next`, its times on the grid.
  static Sample boxSample(const SampleRec& s, Ticks next);
  // Where the segment being built would end if nothing more came.
  Ticks nominalEnd() const;

  const Ticks minDuration_;
  const std::uint64_t maxSize_;
  std::function<WallTime()> wallClock_;
  std::optional<Ticks> maxDuration_;

  VideoCodec codec_ = VideoCodec::H264;
  std::optional<Described> current_;  // of the segment being built, or the last one
  std::optional<Described> next_;     // differing ones seen, applied at the next sync picture
  // The leading pictures that reference pictures before the last sync
  // picture cannot be decoded: the decoder started at it, or its link is
  // broken.
  bool dropLeading_ = false;
  std::vector<std::span<const std::uint8_t>> kept_;  // of the unit being written, reused
  std::optional<AudioTrack> audio_;   // of the period being written
  std::optional<Ticks> soundEnd_;     // file time where the sound of earlier periods ends
  std::function<base::Result<std::string>()> newPrefix_;
  std::string prefix_;      // of the period being written

  bool periodPending_ = true;
  std::optional<Ticks> periodBase_;   // camera PTS of the period's first unit
  Ticks offset_{0};                   // from period PTS to timeline PTS
  std::optional<Ticks> timelineEnd_;  // end of the last finished segment
  std::pair<SteadyTime, WallTime> anchor_;
  DecodeClock clock_;

  std::optional<Building> segment_;
  std::vector<std::uint8_t> payload_;
  std::vector<SampleRec> samples_;
  std::vector<Sample> boxSamples_;  // reused per finished segment
  std::optional<Ticks> partWanted_;
  std::optional<Ticks> partTarget_;  // fixed by the first segment
  std::size_t partFirstSample_ = 0;  // of the part being built
  std::size_t partFirstByte_ = 0;
  std::vector<Part> parts_;          // closed parts of the segment being built
  std::uint32_t nextFragment_ = 0;   // movie fragment numbers in low-latency mode
  std::uint64_t nextNumber_ = 0;
};

}  // namespace vistrel::hlsmux

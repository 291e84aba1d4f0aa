#pragma once
// An HLS muxer for fragmented-MP4 media held in memory, for the life of the
// process: one live presentation whose numbering never restarts. Camera
// attempts are periods of it, joined by discontinuities; a period's sound,
// if it has any, travels in the same files as its pictures.
//
// It knows no requests. Whatever it finishes (a segment, a part, a period's
// init file) it publishes as a new immutable Snapshot that any thread may
// read, and it wakes whoever waits for one. Finished files are shared by
// every snapshot and every viewer, never copied.
//
// Writes come from one task at a time (they are serialised anyway);
// snapshots and waits are for any number of tasks on any executors.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/hlsmux/audio_track.h"
#include "lib/hlsmux/ticks.h"
#include "lib/hlsmux/window.h"

namespace vistrel::hlsmux {

inline constexpr std::uint64_t kDefaultSegmentMaxSize = 50ull * 1024 * 1024;
// Five parts a second: at 25 to 30 pictures a second each part still holds
// five or six, so a fragment's own boxes stay a small share of it, and a
// player three parts from the end (0.6 s) shows a picture about a second
// old. Shorter parts would add requests and playlist reloads per viewer for
// little less delay; longer ones would add their length to it.
inline constexpr Ticks kDefaultPartDuration = std::chrono::milliseconds(200);

// Every value is final: the program's settings layer picks the defaults.
struct Config {
  std::int64_t segmentCount = 0;      // the fewest listed, at least 3
  Ticks segmentMinDuration{0};        // the cut rule's minimum, above zero
  std::uint64_t segmentMaxSize = kDefaultSegmentMaxSize;  // bytes of samples
  // Low-Latency HLS: segments are also published as parts, for playlists
  // that list them with a hint. The part target is the whole number of the
  // first period's frame intervals nearest to `partDuration`, at least one.
  bool lowLatency = false;
  Ticks partDuration = kDefaultPartDuration;
  // Receives each warning's text, without time or line feed; when empty the
  // line goes to standard error after the local date and time.
  std::function<void(const std::string&)> onWarning;
  // Clocks, replaceable for tests: the wall clock anchors segment dates,
  // the steady clock stamps arrivals and times how long removed segments
  // stay fetchable.
  std::function<std::chrono::system_clock::time_point()> wallClock;
  std::function<std::chrono::steady_clock::time_point()> steadyClock;
};

// The state of the presentation at one moment. Never changed once
// published; its files live as long as someone holds it.
struct Snapshot {
  bool closed = false;                // the presentation ended: nothing more comes
  std::string prefix;                 // the newest period's, or the one the first will use
  // Low-latency mode: the wanted part duration until the first segment
  // begins, then the fixed part target (always before a playlist is ready).
  std::optional<Ticks> partTarget;
  // A period is running and its next part will carry `prefix`: the next
  // part of the segment being built, or the first of the next segment. When
  // false no part that does not exist yet can come under that prefix.
  bool continuing = false;
  Window window;                      // the files and the list rules
  std::vector<SegmentInfo> listed;    // window.Listed(), made once per snapshot

  explicit Snapshot(Window w) : window(std::move(w)) {}
  // Playlists can be answered.
  bool Ready() const { return !closed && window.Ready(); }
};
using SnapshotPtr = std::shared_ptr<const Snapshot>;

// Pictures of one codec written into a period begun for another: the
// caller's wiring is at fault, not the camera.
struct WrongCodec : base::ErrorDetail {
  VideoCodec period;   // the period's
  VideoCodec written;  // the access unit's
  WrongCodec(VideoCodec p, VideoCodec w) : period(p), written(w) {}
};

enum class WaitEnd {
  Ready,      // the predicate holds
  Closed,     // the presentation ended first
  TimedOut,   // the deadline passed first
  Cancelled,  // the awaiting coroutine was cancelled
};

struct Waited {
  WaitEnd end = WaitEnd::Ready;
  SnapshotPtr snapshot;  // the newest when the wait ended
};

class Muxer {
 public:
  // Checks the settings (at least 3 segments, a positive duration) and
  // draws the first name prefix.
  static base::Result<std::shared_ptr<Muxer>> Make(Config config);
  ~Muxer();
  Muxer(const Muxer&) = delete;
  Muxer& operator=(const Muxer&) = delete;

  // A new period (a camera attempt) of H.264 pictures: its first segment
  // follows a discontinuity and is placed after the end of everything
  // before it.
  // `sps` and `pps` are the ones announced out of band (either may be empty).
  // With `audio` the period has an AAC track beside the video; one whose
  // configuration cannot be used is left out with a warning, and the
  // period goes on with the picture alone.
  void BeginPeriod(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps,
                   std::optional<AudioTrackConfig> audio = std::nullopt);
  // The same for an H.265 camera, with its VPS (any set may be empty, and
  // then comes in the stream). Its samples carry no parameter sets: those
  // in the stream are taken out and described in the init file instead.
  void BeginH265Period(std::span<const std::uint8_t> vps, std::span<const std::uint8_t> sps,
                       std::span<const std::uint8_t> pps, std::optional<AudioTrackConfig> audio = std::nullopt);
  // Within a period and until the presentation ends.
  bool InPeriod() const;

  // One access unit: its NAL units without start codes, in stream order,
  // and its PTS on the camera's clock (any origin). Each period counts from
  // its first unit; `discontinuity` marks a timestamp that does not follow
  // the previous one, and the period counts anew from it. Nothing of `au`
  // is kept beyond the call except its bytes copied into the segment being
  // built.
  // Fails with a WrongCodec detail in an H.265 period.
  base::Status WriteH264(Ticks pts, std::span<const std::span<const std::uint8_t>> au, bool discontinuity = false);
  // The same for an H.265 period; fails with a WrongCodec detail in an
  // H.264 one.
  base::Status WriteH265(Ticks pts, std::span<const std::span<const std::uint8_t>> au, bool discontinuity = false);

  // One raw AAC frame of the period's sound (no ADTS header), its PTS on
  // the same camera clock and origin as the pictures'. Its bytes are copied.
  // Fails outside a period, when the period has no sound, or for an empty
  // frame.
  base::Status WriteAAC(Ticks pts, std::span<const std::uint8_t> frame);

  // The period ends: the segment being built is finished and published.
  void EndPeriod();

  // The end of the presentation: every file is freed and waits end.
  void Close();

  // The newest snapshot; never null.
  SnapshotPtr Current() const;

  // Suspends until `done` holds for a published snapshot, the presentation
  // ends, the real steady clock reaches `deadline`, or the awaiting
  // coroutine is cancelled (it then returns at once, unlisted). Usable from
  // any executor: a publication wakes the waiter on its own. `done` runs on
  // the waiter's executor under the lock that publishing takes, so it must
  // be quick.
  boost::asio::awaitable<Waited> Wait(
      std::function<bool(const Snapshot&)> done,
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

  // Now on the muxer's steady clock, for a snapshot's Find calls.
  std::chrono::steady_clock::time_point Now() const;

  // Segments finished and published since the muxer was made.
  std::int64_t SegmentsFinished() const;

  // Prefixes remembered so that no new one collides with a name still
  // served: the served ones and the newest, however many periods went by.
  std::size_t PrefixesKept() const;

  // The name prefix of the newest period, or of the first before it begins
  // (12 hex digits).
  std::string Prefix() const;

 private:
  struct Impl;
  explicit Muxer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vistrel::hlsmux

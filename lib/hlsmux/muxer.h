#pragma once
// An HLS muxer for fragmented-MP4 media held in memory, for the life of the
// process: one live presentation whose numbering never restarts. Camera
// attempts are periods of it, joined by discontinuities; between them the
// playlists keep answering with what they have.
//
// Writes come from one task at a time (WriteH264 serialises them anyway);
// requests run on any number of tasks. Finished segments are immutable and
// are written to every client from one shared buffer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "lib/base/error.h"
#include "lib/http/handler.h"
#include "lib/hlsmux/ticks.h"

namespace vistrel::hlsmux {

struct Config {
  std::int64_t segmentCount = 0;      // the fewest listed; 0: 7
  Ticks segmentMinDuration{0};        // 0: 1 s
  std::uint64_t segmentMaxSize = 0;   // bytes of samples; 0: 50 MiB
  // Low-Latency HLS (RFC 8216bis): segments are also served as parts of
  // `partDuration` at most, playlists list them with a preload hint, and
  // media playlist requests block on _HLS_msn and _HLS_part.
  bool lowLatency = false;
  Ticks partDuration{0};              // 0: 200 ms
  // Receives each warning as a full line without its line feed; when empty
  // the line goes to standard error.
  std::function<void(const std::string&)> onWarning;
  // Clocks, replaceable for tests: the wall clock anchors segment dates,
  // the steady clock times how long removed segments stay fetchable.
  std::function<std::chrono::system_clock::time_point()> wallClock;
  std::function<std::chrono::steady_clock::time_point()> steadyClock;
};

inline constexpr std::uint64_t kDefaultSegmentMaxSize = 50ull * 1024 * 1024;
// Five parts a second: at 25 to 30 pictures a second each part still holds
// five or six, so a fragment's own boxes stay a small share of it, and a
// player three parts from the end (0.6 s) shows a picture about a second
// old. Shorter parts would add requests and playlist reloads per viewer for
// little less delay; longer ones would add their length to it.
inline constexpr Ticks kDefaultPartDuration = std::chrono::milliseconds(200);

class Muxer {
 public:
  explicit Muxer(Config config);
  ~Muxer();
  Muxer(const Muxer&) = delete;
  Muxer& operator=(const Muxer&) = delete;

  // Applies the defaults, checks the settings and draws the name prefix.
  base::Status Start();

  // A new period (a camera attempt): its first segment follows a
  // discontinuity and is placed after the end of everything before it.
  // `sps` and `pps` are the ones announced out of band (either may be empty).
  void BeginPeriod(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps);

  // One access unit: its NAL units without start codes, in stream order, its
  // PTS counted within the period (not negative), and when it arrived.
  // `discontinuity` marks a timestamp that does not follow the previous one.
  // Nothing of `au` is kept beyond the call except its bytes copied into the
  // segment being built.
  base::Status WriteH264(std::chrono::steady_clock::time_point arrival, Ticks pts,
                         std::span<const std::span<const std::uint8_t>> au, bool discontinuity = false);

  // The period ends: the segment being built is finished and listed; held
  // playlist requests stay held.
  void EndPeriod();

  // The end of the presentation: held requests are answered 503, every file
  // is freed, and later requests get 503 too.
  void Close();

  // Answers one request; `req.path` is the path below the muxer's mount.
  boost::asio::awaitable<void> Serve(http::Request& req, http::Response& resp);

  // Segments finished and listed since the muxer was made.
  std::int64_t SegmentsFinished() const;

  // The name prefix of the newest period, or of the first before it begins
  // (12 hex digits).
  std::string Prefix() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vistrel::hlsmux

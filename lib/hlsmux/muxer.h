#pragma once
// An HLS muxer for fragmented-MP4 media held in memory: it cuts H.264 access
// units into segments at IDR pictures, keeps a sliding list of finished
// segments, and answers HTTP requests for its playlists and media files.
//
// Writes come from one task at a time (WriteH264 serialises them anyway);
// requests run on any number of tasks. Finished segments are immutable and
// are written to every client from one shared buffer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/duration.h"
#include "lib/base/error.h"
#include "lib/http/handler.h"

namespace vistrel::hlsmux {

// A video track: H.264 with the parameter sets known before the stream
// (from the session description), 90 kHz clock.
struct Track {
  std::vector<std::uint8_t> sps;
  std::vector<std::uint8_t> pps;
  std::uint32_t clockRate = 90000;
};

struct Config {
  std::int64_t segmentCount = 0;          // 0: 7
  base::Duration segmentMinDuration{0};   // 0: 1 s
  base::Duration partDuration{0};         // 0: 200 ms (no low-latency parts are made)
  std::uint64_t segmentMaxSize = 0;       // bytes of samples; 0: 50 MiB
  std::vector<std::shared_ptr<const Track>> tracks;
  // Receives each warning as a full line without its line feed; when empty
  // the line goes to standard error.
  std::function<void(const std::string&)> onWarning;
};

inline constexpr std::uint64_t kDefaultSegmentMaxSize = 50ull * 1024 * 1024;

class Muxer {
 public:
  explicit Muxer(Config config);
  ~Muxer();
  Muxer(const Muxer&) = delete;
  Muxer& operator=(const Muxer&) = delete;

  // Applies the defaults, checks the settings and draws the name prefix.
  base::Status Start();

  // One access unit: its NAL units without start codes, in stream order, its
  // PTS in 90 kHz ticks (not negative) and the wall-clock time that goes
  // with it. Nothing of `au` is kept beyond the call except its bytes copied
  // into the segment being built.
  base::Status WriteH264(const Track& track, std::chrono::system_clock::time_point ntp,
                         std::int64_t pts, std::span<const std::span<const std::uint8_t>> au);

  // Held playlist requests are answered 500; media memory is released.
  void Close();

  // Answers one request; `req.path` is the path below the muxer's mount.
  boost::asio::awaitable<void> Serve(http::Request& req, http::Response& resp);

  // The name prefix chosen by Start (12 hex digits).
  std::string Prefix() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vistrel::hlsmux

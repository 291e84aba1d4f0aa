#pragma once
// Packet loss for the log: the first loss at once, then at most one line per
// interval with what was lost since, so that a lossy network gives a steady
// summary instead of a line per gap.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "lib/base/duration.h"

namespace vistrel::rtsp {

class LossReport {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LossReport(base::Duration every) : every_(every) {}

  // Counts `n` packets lost at `now`; the line to log when one is due.
  std::optional<std::string> Add(std::uint64_t n, Clock::time_point now);
  // What was counted but not yet told, for the end of a session.
  std::optional<std::string> Flush(Clock::time_point now);

 private:
  std::string line(Clock::time_point now);

  base::Duration every_;
  std::uint64_t pending_ = 0;
  std::optional<Clock::time_point> lastLine_;
};

}  // namespace vistrel::rtsp

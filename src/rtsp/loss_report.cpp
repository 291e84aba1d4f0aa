/*
 * Adds losses to a pending sum and turns it into a log line once the interval since the last line
 * has passed; each line clears the sum and restarts the interval.
 */
#include "src/rtsp/loss_report.h"

#include "lib/rtspclient/console.h"

namespace vistrel::rtsp {

std::optional<std::string> LossReport::Add(std::uint64_t n, Clock::time_point now) {
  pending_ += n;
  // A call with `n` 0 can still return a line, when earlier losses have become due.
  if (pending_ == 0 || (lastLine_ && now - *lastLine_ < every_)) return std::nullopt;
  return line(now);
}

std::optional<std::string> LossReport::Flush(Clock::time_point now) {
  if (pending_ == 0) return std::nullopt;
  return line(now);
}

std::string LossReport::line(Clock::time_point now) {
  std::string text = rtspclient::LostPacketsLine(pending_);
  if (lastLine_) {
    text += " in the last " +
            base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(now - *lastLine_));
  }
  pending_ = 0;
  lastLine_ = now;
  return text;
}

}  // namespace vistrel::rtsp

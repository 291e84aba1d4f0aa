#include "src/rtsp/av_clock.h"

#include <algorithm>
#include <cmath>

namespace vistrel::rtsp {
namespace {

// RTP times are compared by their signed difference, which stays right
// across the 32-bit wrap as long as the two are within half the range.
std::int64_t since(std::uint32_t later, std::uint32_t earlier) { return std::int32_t(later - earlier); }

base::Duration ticksToDuration(std::int64_t ticks, std::uint32_t rate) {
  // Split so that hours of ticks times 10^9 cannot overflow.
  const std::int64_t whole = ticks / rate, part = ticks % rate;
  return base::Duration(whole * 1'000'000'000 + part * 1'000'000'000 / rate);
}

base::Duration absolute(base::Duration d) { return d < base::Duration::zero() ? -d : d; }

}  // namespace

void AVClock::OnVideo(std::uint32_t rtpTime, base::Duration pts, Clock::time_point arrival, bool discontinuity) {
  haveVideo_ = true;
  videoRTP_ = rtpTime;
  videoPTS_ = pts;
  videoArrival_ = arrival;
  if (discontinuity) videoReport_.reset();
}

void AVClock::OnVideoReport(std::uint64_t ntp, std::uint32_t rtpTime) {
  if (ntp != 0) videoReport_ = Report{ntp, rtpTime};
}

void AVClock::OnAudioReport(std::uint64_t ntp, std::uint32_t rtpTime) {
  if (ntp != 0) audioReport_ = Report{ntp, rtpTime};
}

base::Duration AVClock::videoAt(Clock::time_point arrival) const {
  return videoPTS_ + std::chrono::duration_cast<base::Duration>(arrival - videoArrival_);
}

// Audio RTP time → the wall clock of the audio report → the same wall
// instant on the video's RTP clock → video time through the last unit.
std::optional<base::Duration> AVClock::throughReports(std::uint32_t rtpTime) const {
  if (!videoReport_ || !audioReport_) return std::nullopt;
  const double audioSeconds = double(since(rtpTime, audioReport_->RTP)) / rate_;
  // NTP times are 32.32 fixed point; the reports are seconds apart at most.
  const double wallSeconds = double(std::int64_t(audioReport_->NTP - videoReport_->NTP)) / 4294967296.0;
  const double videoTicks = double(since(videoReport_->RTP, videoRTP_)) + (audioSeconds + wallSeconds) * 90000.0;
  return videoPTS_ + base::Duration(std::llround(videoTicks * 1e9 / 90000.0));
}

void AVClock::anchor(base::Duration pts, std::uint32_t rtpTime) {
  anchored_ = true;
  anchorPTS_ = pts;
  audioTicks_ = 0;
  lastAudioRTP_ = rtpTime;
  drift_ = Drift{};
}

void AVClock::followDrift(base::Duration offset, bool byReports) {
  if (byReports != drift_.byReports) {
    // Another measure of the same placement: it starts its own reference,
    // at once for the reports, which have no jitter to see past.
    drift_ = Drift{};
    drift_.byReports = byReports;
    drift_.windowStart = audioTicks_;
    if (byReports) drift_.reference = drift_.last = offset.count();
  }
  drift_.offsets.push_back(offset.count());
  if (ticksToDuration(audioTicks_ - drift_.windowStart, rate_) < kDriftWindow) return;
  // The median: a late burst or a stall moves it by no more than its
  // share of the window, and a step of the latency lands in one window
  // whole instead of spread over two.
  auto& o = drift_.offsets;
  std::nth_element(o.begin(), o.begin() + std::ptrdiff_t(o.size() / 2), o.end());
  const std::int64_t level = o[o.size() / 2];
  o.clear();
  drift_.windowStart = audioTicks_;
  if (!drift_.reference) {
    drift_.reference = drift_.last = level;
    return;
  }
  // Faster than any clock drifts: the picture's latency changed (a camera
  // lowering its frame rate at night) or the network's did; the sound's
  // own clock still places it right.
  const std::int64_t step = level - drift_.last;
  if (base::Duration(step < 0 ? -step : step) > kDriftLeap) *drift_.reference += step;
  drift_.last = level;
  const std::int64_t moved = level - *drift_.reference;
  if (base::Duration(moved < 0 ? -moved : moved) < kDriftStep) return;
  // The frames from here on move; next to the sound already placed that
  // drops or repeats a frame, or resamples, once it adds up to enough.
  anchorPTS_ -= base::Duration(moved);
  drift_.last -= moved;
}

AVClock::Settling AVClock::Settle(std::uint32_t rtpTime, Clock::time_point arrival) {
  if (anchored_) return Settling::Settled;
  if (!haveVideo_) return Settling::Drop;
  const base::Duration byArrival = videoAt(arrival);
  if (!settling_) {
    settling_ = true;
    firstAudioRTP_ = settleRTP_ = rtpTime;
    settleTicks_ = 0;
    anchorPTS_ = byArrival;
  } else {
    const std::int64_t step = since(rtpTime, settleRTP_);
    if (ticksToDuration(step < 0 ? -step : step, rate_) > kAudioJump) {
      // The clock jumped already: settle with what came before, and let
      // Audio mark the jump at this frame.
      anchor(anchorPTS_, firstAudioRTP_);
      return Settling::Settled;
    }
    settleTicks_ += step;
    settleRTP_ = rtpTime;
    // Where this frame says the first belongs; the earliest wins, as no
    // frame can arrive before it was captured.
    anchorPTS_ = std::min(anchorPTS_, byArrival - ticksToDuration(settleTicks_, rate_));
  }
  if (ticksToDuration(settleTicks_, rate_) < kSettle) return Settling::Hold;
  anchor(anchorPTS_, firstAudioRTP_);
  return Settling::Settled;
}

std::optional<AVClock::Placed> AVClock::Audio(std::uint32_t rtpTime, Clock::time_point arrival) {
  if (!haveVideo_) return std::nullopt;
  Placed out;
  const base::Duration byArrival = videoAt(arrival);
  if (anchored_) {
    audioTicks_ += since(rtpTime, lastAudioRTP_);
    lastAudioRTP_ = rtpTime;
    if (absolute(anchorPTS_ + ticksToDuration(audioTicks_, rate_) - byArrival) > kAudioJump) {
      anchored_ = false;
      audioReport_.reset();
      out.Discontinuity = true;
    }
  }
  if (!anchored_) {
    // The first frame, or the first after a jump, goes where its arrival
    // puts it; from then on its own clock spaces the frames, which arrive
    // with the network's jitter.
    anchor(byArrival, rtpTime);
  }
  out.ArrivalPTS = anchorPTS_ + ticksToDuration(audioTicks_, rate_);
  out.PTS = out.ArrivalPTS;
  if (auto pts = throughReports(rtpTime); pts && absolute(*pts - out.ArrivalPTS) <= kReportTrust) {
    out.PTS = *pts;
    out.Placement = AudioPlacement::SenderReports;
  }
  // The reports, once they came, say exactly how the two clocks run; the
  // arrivals say it through the network's jitter.
  followDrift(out.ArrivalPTS - (out.Placement == AudioPlacement::SenderReports ? out.PTS : byArrival),
              out.Placement == AudioPlacement::SenderReports);
  return out;
}

}  // namespace vistrel::rtsp

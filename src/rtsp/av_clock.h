#pragma once
// Places the camera's sound on the picture's timeline. Video time is the
// video RTP clock as the client's timeline extends it; audio runs on a
// clock of its own, at its own rate and from its own random start (RFC 3550
// §5.1), so the two meet only through the sender reports, which tie each
// stream's RTP time to one wall clock (§6.4.1). Until both streams have
// reported, sound is placed by when it arrives next to the picture.
//
// Pure: arrival times come in as arguments.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "lib/base/duration.h"

namespace vistrel::rtsp {

// How an audio frame's time was found.
enum class AudioPlacement {
  // From its arrival next to the video's, then by its own clock, held
  // to where the arrivals put it as the camera's two clocks drift apart.
  Arrival,
  // Through the sender reports of both streams.
  SenderReports,
};

class AVClock {
 public:
  using Clock = std::chrono::steady_clock;

  // A step of the audio clock this far from where its arrival puts it is
  // the camera restarting its audio, not drift or jitter.
  static constexpr auto kAudioJump = std::chrono::seconds(2);
  // Sender reports that put sound this far from its arrival are not
  // believed: the camera's two streams do not share a wall clock.
  static constexpr auto kReportTrust = std::chrono::seconds(1);
  // How much of the first sound is looked at before any is placed by
  // arrival: the frame that came soonest after its capture says best where
  // the sound belongs, and the first frame often came late (a burst the
  // camera held back, a first packet slower through the network).
  static constexpr auto kSettle = std::chrono::milliseconds(200);
  // Placed by arrival, the sound is spaced by its own clock, which may run
  // apart from the picture's (two crystals, tens of parts per million: a
  // frame of lip sync lost every quarter of an hour, seconds a day). Over
  // each window of sound the typical distance between where its clock puts
  // it and where the sender reports (or, without them, its arrivals) put
  // it is taken; once that has moved kDriftStep from the first window's,
  // the placement follows it. Windows wide enough to see past the
  // network's jitter, short enough for the drift to stay far inside a
  // picture's length. A move of over kDriftLeap from one window to the
  // next is no drift (that would be 0.4 %) but a latency that changed, and
  // is not followed. Read over TCP on its 20 ms beat, sound that leaves the
  // camera with its pictures moves in whole beats from window to window, so
  // the bound stands well above one beat and a drift of 0.1 % beside it.
  static constexpr auto kDriftWindow = std::chrono::seconds(10);
  static constexpr auto kDriftStep = std::chrono::milliseconds(5);
  static constexpr auto kDriftLeap = std::chrono::milliseconds(40);

  // `audioRate` is the audio RTP clock rate, never 0.
  explicit AVClock(std::uint32_t audioRate) : rate_(audioRate != 0 ? audioRate : 1) {}

  // Each video access unit as the timeline placed it; a discontinuity
  // makes the video's earlier sender report useless.
  void OnVideo(std::uint32_t rtpTime, base::Duration pts, Clock::time_point arrival, bool discontinuity);
  // Sender reports: the NTP time (RFC 3550 §4 format) and the RTP time of
  // one instant. An NTP time of zero says the sender has no wall clock.
  void OnVideoReport(std::uint64_t ntp, std::uint32_t rtpTime);
  void OnAudioReport(std::uint64_t ntp, std::uint32_t rtpTime);

  // The first frames, before any is placed: Drop a frame that came before
  // any video, Hold it while the placement by arrival is being settled,
  // Settled once it is (the frames held and this one are then placed with
  // Audio, in order). A caller that never calls it has the first frame
  // alone settle the placement.
  enum class Settling { Drop, Hold, Settled };
  Settling Settle(std::uint32_t rtpTime, Clock::time_point arrival);

  struct Placed {
    // The best time known: through the sender reports once both came.
    base::Duration PTS{};
    // The time by arrival, which runs on unbroken whichever is used, for a
    // caller that changes placement only at a new period.
    base::Duration ArrivalPTS{};
    AudioPlacement Placement = AudioPlacement::Arrival;
    // The audio clock jumped before this frame: placed afresh by arrival.
    bool Discontinuity = false;
  };
  // An audio frame with this RTP time that arrived at `arrival`; nullopt
  // before any video, which gives the timeline its origin.
  std::optional<Placed> Audio(std::uint32_t rtpTime, Clock::time_point arrival);

 private:
  struct Report {
    std::uint64_t NTP = 0;
    std::uint32_t RTP = 0;
  };
  // Where video time stood at a wall instant, by the last unit's arrival.
  base::Duration videoAt(Clock::time_point arrival) const;
  std::optional<base::Duration> throughReports(std::uint32_t rtpTime) const;
  // Anchors the placement: audio RTP time `rtpTime` is at `pts`.
  void anchor(base::Duration pts, std::uint32_t rtpTime);
  // One placed frame, `offset` after where the reports (`byReports`) or
  // its arrival put it.
  void followDrift(base::Duration offset, bool byReports);

  std::uint32_t rate_;
  bool haveVideo_ = false;
  std::uint32_t videoRTP_ = 0;
  base::Duration videoPTS_{};
  Clock::time_point videoArrival_;
  std::optional<Report> videoReport_, audioReport_;

  bool settling_ = false;
  std::uint32_t firstAudioRTP_ = 0;
  std::uint32_t settleRTP_ = 0;
  std::int64_t settleTicks_ = 0;

  bool anchored_ = false;
  std::uint32_t lastAudioRTP_ = 0;
  std::int64_t audioTicks_ = 0;  // extended audio RTP time of the last frame since the anchor
  base::Duration anchorPTS_{};

  struct Drift {
    bool byReports = false;
    std::vector<std::int64_t> offsets;  // nanoseconds, of the window so far
    std::int64_t windowStart = 0;       // in audioTicks_
    std::optional<std::int64_t> reference;
    std::int64_t last = 0;  // the last window's level, as placed now
  };
  Drift drift_;
};

}  // namespace vistrel::rtsp

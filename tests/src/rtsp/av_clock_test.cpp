#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "src/rtsp/av_clock.h"

namespace vistrel::rtsp {
namespace {

using namespace std::chrono_literals;
using Clock = AVClock::Clock;

// NTP time (32.32 fixed point) of `ms` milliseconds after an arbitrary wall instant.
std::uint64_t ntpAt(std::int64_t ms) {
  const std::uint64_t base = std::uint64_t(3'900'000'000) << 32;
  return base + std::uint64_t(std::int64_t((ms << 32) / 1000));
}

double ms(base::Duration d) { return double(d.count()) / 1e6; }

const Clock::time_point t0 = Clock::time_point(100s);
const base::Duration videoPTS = 10s;

TEST(AVClock, MapsAudioThroughBothSenderReports) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint32_t videoRTP;    // of the last video unit, placed at videoPTS
    std::uint32_t videoSR;     // RTP time in the video's report
    std::uint32_t audioSR;     // RTP time in the audio's report
    std::int64_t reportGapMs;  // the audio report's wall time after the video's
    std::uint32_t audioRTP;
    double wantMs;  // after videoPTS
  };
  const Case cases[] = {
      {"48 kHz, reports of one instant", 48000, 0, 0, 1000, 0, 1000 + 4800, 100},
      {"8 kHz, audio report later", 8000, 0, 9000, 500, 200, 500 + 800, 400},
      {"16 kHz, audio clock wraps", 16000, 0, 0, 0xFFFFF000u, 0, 0x00000C00u, 448},
      {"44.1 kHz, video clock wraps", 44100, 0xFFFFFF00u, 0x00001000u, 77, 0, 77 + 4410, 4352 / 90.0 + 100},
      {"90 kHz, audio report earlier", 90000, 0, 0, 12345, -100, 12345 + 45000, 400},
      {"report before the last video unit", 48000, 90000, 0, 0, 0, 48000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AVClock clock(c.rate);
    clock.OnVideo(c.videoRTP, videoPTS, t0, false);
    clock.OnVideoReport(ntpAt(0), c.videoSR);
    clock.OnAudioReport(ntpAt(c.reportGapMs), c.audioSR);
    // Arriving 30 ms after its place, as a packetised frame does.
    const auto arrival = t0 + std::chrono::microseconds(std::int64_t(c.wantMs * 1000)) + 30ms;
    auto got = clock.Audio(c.audioRTP, arrival);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Placement, AudioPlacement::SenderReports);
    EXPECT_NEAR(ms(got->PTS - videoPTS), c.wantMs, 0.001);
    EXPECT_NEAR(ms(got->ArrivalPTS - videoPTS), c.wantMs + 30, 0.001);
    EXPECT_FALSE(got->Discontinuity);
  }
}

// The life of one stream: arrival first, reports when both came, their
// updates, and what makes them useless again.
TEST(AVClock, PlacementOverAStream) {
  AVClock clock(8000);
  EXPECT_FALSE(clock.Audio(0, t0)) << "no place before any video";

  clock.OnVideo(90000, videoPTS, t0, false);
  // The first frame goes where it arrives; later ones by their own clock,
  // whatever the network's jitter.
  auto a = clock.Audio(1000, t0 + 50ms);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Placement, AudioPlacement::Arrival);
  EXPECT_EQ(a->PTS, videoPTS + 50ms);
  EXPECT_EQ(a->ArrivalPTS, a->PTS);
  a = clock.Audio(1000 + 160, t0 + 95ms);  // 20 ms of sound, 45 ms later
  EXPECT_EQ(a->PTS, videoPTS + 70ms);

  // One report is not enough; a report without a wall clock counts for none.
  clock.OnVideoReport(ntpAt(0), 90000);
  clock.OnAudioReport(0, 1000);
  EXPECT_EQ(clock.Audio(1000 + 320, t0 + 110ms)->Placement, AudioPlacement::Arrival);

  // The camera says audio 1000 was captured 40 ms after video 90000.
  clock.OnAudioReport(ntpAt(40), 1000);
  a = clock.Audio(1000 + 480, t0 + 130ms);
  EXPECT_EQ(a->Placement, AudioPlacement::SenderReports);
  EXPECT_NEAR(ms(a->PTS - videoPTS), 40 + 60, 0.001);
  EXPECT_EQ(a->ArrivalPTS, videoPTS + 50ms + 60ms) << "the arrival placement runs on unbroken";

  // A later report corrects the drift of the audio clock against the video's.
  clock.OnAudioReport(ntpAt(40 + 5000), 1000 + 40000 - 8);  // audio 1 ms slow over 5 s
  a = clock.Audio(1000 + 40000 - 8, t0 + 5s);
  EXPECT_NEAR(ms(a->PTS - videoPTS), 5040, 0.001);

  // A video clock jump makes its report useless until the next one.
  clock.OnVideo(5000, videoPTS + 5s, t0 + 5s, true);
  a = clock.Audio(1000 + 40000 + 160, t0 + 5s + 60ms);
  EXPECT_EQ(a->Placement, AudioPlacement::Arrival);
  EXPECT_FALSE(a->Discontinuity);
  clock.OnVideoReport(ntpAt(5000), 5000);
  EXPECT_EQ(clock.Audio(1000 + 40000 + 320, t0 + 5s + 80ms)->Placement, AudioPlacement::SenderReports);

  // Reports of two unrelated wall clocks are not believed.
  clock.OnAudioReport(ntpAt(3'600'000), 1000);
  EXPECT_EQ(clock.Audio(1000 + 40000 + 480, t0 + 5s + 100ms)->Placement, AudioPlacement::Arrival);
}

// The first frame came 60 ms after its capture, the rest 5 ms, one 2 ms:
// the soonest decides where the sound goes, and nothing is placed before.
TEST(AVClock, ArrivalPlacementSettlesOnTheSoonestFrame) {
  AVClock clock(8000);
  EXPECT_EQ(clock.Settle(0, t0), AVClock::Settling::Drop) << "no place before any video";
  clock.OnVideo(0, videoPTS, t0, false);
  auto lateness = [](int k) { return k == 0 ? 60ms : k == 3 ? 2ms : 5ms; };
  auto capture = [](int k) { return t0 + 100ms + k * 20ms; };
  const std::uint32_t first = 4000000000u;  // wraps while settling
  int k = 0;
  for (; k < 20; ++k) {
    const auto s = clock.Settle(first + std::uint32_t(k * 160), capture(k) + lateness(k));
    if (s == AVClock::Settling::Settled) break;
    EXPECT_EQ(s, AVClock::Settling::Hold) << k;
  }
  EXPECT_EQ(k, 10) << "settled after 200 ms of sound";
  for (int i = 0; i <= k; ++i) {
    auto a = clock.Audio(first + std::uint32_t(i * 160), capture(i) + lateness(i));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->PTS, videoPTS + 102ms + i * 20ms) << i;
    EXPECT_FALSE(a->Discontinuity);
  }
  EXPECT_EQ(clock.Settle(first + 160 * 11, capture(11)), AVClock::Settling::Settled);

  // A jump while settling ends it; the jump is marked when placed.
  AVClock jumpy(8000);
  jumpy.OnVideo(0, videoPTS, t0, false);
  EXPECT_EQ(jumpy.Settle(1000, t0 + 5ms), AVClock::Settling::Hold);
  EXPECT_EQ(jumpy.Settle(1000 + 8000 * 10, t0 + 25ms), AVClock::Settling::Settled);
  EXPECT_EQ(jumpy.Audio(1000, t0 + 5ms)->PTS, videoPTS + 5ms);
  auto a = jumpy.Audio(1000 + 8000 * 10, t0 + 25ms);
  EXPECT_TRUE(a->Discontinuity);
  EXPECT_EQ(a->PTS, videoPTS + 25ms);
}

TEST(AVClock, AudioClockJumpIsPlacedAfreshByArrival) {
  struct Case {
    const char* name;
    std::uint32_t next;  // RTP time of the frame 20 ms after 1000
    bool jump;
  };
  const Case cases[] = {
      {"steady", 1000 + 320, false},
      {"a late frame", 1000 - 320, false},
      {"restart of the audio clock", 0x80000000u, true},
      {"three seconds back", std::uint32_t(1000 - 3 * 16000), true},
      {"three seconds ahead", 1000 + 3 * 16000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AVClock clock(16000);
    clock.OnVideo(0, videoPTS, t0, false);
    clock.OnVideoReport(ntpAt(0), 0);
    clock.OnAudioReport(ntpAt(0), 1000);
    ASSERT_TRUE(clock.Audio(1000, t0));
    auto a = clock.Audio(c.next, t0 + 20ms);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Discontinuity, c.jump);
    if (c.jump) {
      EXPECT_EQ(a->PTS, videoPTS + 20ms);
      EXPECT_EQ(a->Placement, AudioPlacement::Arrival) << "the old report belongs to the old clock";
    }
  }
}

// An hour of a camera whose sound clock runs apart from its picture clock,
// with the network's jitter, the read beat's rounding and now and then a
// stall that releases everything at once: placed by arrival, every frame
// stays within a picture's length of where it was captured, whether the
// sender reports or the arrivals tell the drift. A latency that changes
// at once is no drift and moves nothing.
TEST(AVClock, ArrivalPlacementFollowsTheDriftOfTheSoundClock) {
  struct Case {
    const char* name;
    double ppm;    // how much faster the sound clock runs
    bool tcp;      // read on a 20 ms beat once settled, with stalls
    bool reports;  // sender reports every 5 s, from 5 s on
    std::chrono::milliseconds videoLater{0};  // from 20 minutes on
  };
  const Case cases[] = {
      {"in step", 0, false, false},
      {"in step, over TCP", 0, true, false},
      {"sound clock 100 ppm fast", 100, false, false},
      {"sound clock 100 ppm slow, over TCP", -100, true, false},
      {"sound clock 0.1 % fast, over TCP", 1000, true, false},
      {"sound clock 0.1 % slow", -1000, false, false},
      {"sound clock 0.1 % fast, with reports", 1000, true, true},
      {"pictures 60 ms later from 20 minutes on", 0, false, false, 60ms},
      {"pictures 60 ms later, sound clock 100 ppm slow, with reports", -100, false, true, 60ms},
  };
  constexpr auto kRun = std::chrono::hours(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AVClock clock(48000);
    std::mt19937 rng(7);
    bool settled = false;
    // Capture time to arrival: 2–10 ms on the way; over TCP a 300 ms stall
    // every minute, and once settled the reader's 20 ms beat.
    auto arrive = [&](Clock::duration captured, bool picture) {
      Clock::duration at = captured + 2ms + std::chrono::microseconds(rng() % 8000);
      if (picture && captured >= std::chrono::minutes(20)) at += c.videoLater;
      if (c.tcp) {
        const auto intoMinute = at % std::chrono::minutes(1);
        if (intoMinute >= 30s && intoMinute < 30s + 300ms) at += 30s + 300ms - intoMinute;
        if (settled) at = (at + 20ms - Clock::duration(1)) / 20ms * 20ms;
      }
      return t0 + at;
    };
    const double soundRate = 48000.0 * (1 + c.ppm * 1e-6);
    auto soundCaptured = [&](int j) {
      return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(j * 1024 / soundRate));
    };
    struct Held {
      std::uint32_t rtp;
      Clock::time_point arrival;
      Clock::duration captured;
    };
    std::vector<Held> held;
    double worst = 0;
    int discontinuities = 0, placed = 0;
    auto place = [&](const Held& h) {
      auto a = clock.Audio(h.rtp, h.arrival);
      ASSERT_TRUE(a);
      discontinuities += a->Discontinuity;
      ++placed;
      worst = std::max(worst, std::abs(ms(a->ArrivalPTS - videoPTS - h.captured)));
    };
    int k = 0, j = 0;
    std::int64_t reportMs = 5000;
    Clock::time_point videoArrival = arrive(0ms, true), soundArrival = arrive(soundCaptured(0), false);
    while (soundCaptured(j) < kRun) {
      const Clock::time_point next = std::min(videoArrival, soundArrival);
      if (c.reports && next >= t0 + std::chrono::milliseconds(reportMs + 5)) {
        clock.OnVideoReport(ntpAt(reportMs), std::uint32_t(reportMs * 90));
        clock.OnAudioReport(ntpAt(reportMs), std::uint32_t(std::llround(double(reportMs) * soundRate / 1000)));
        reportMs += 5000;
      }
      if (videoArrival <= soundArrival) {
        clock.OnVideo(std::uint32_t(k * 3600), videoPTS + k * 40ms, videoArrival, false);
        ++k;
        videoArrival = std::max(videoArrival, arrive(k * 40ms, true));
        continue;
      }
      const Held h{std::uint32_t(j * 1024), soundArrival, soundCaptured(j)};
      switch (clock.Settle(h.rtp, h.arrival)) {
        case AVClock::Settling::Drop: break;
        case AVClock::Settling::Hold: held.push_back(h); break;
        case AVClock::Settling::Settled:
          settled = true;
          for (const auto& e : held) place(e);
          held.clear();
          place(h);
          break;
      }
      ++j;
      soundArrival = std::max(soundArrival, arrive(soundCaptured(j), false));
    }
    EXPECT_GT(placed, 160000);
    EXPECT_EQ(discontinuities, 0);
    EXPECT_LT(worst, 40) << "ms from where the sound was captured";
  }
}

}  // namespace
}  // namespace vistrel::rtsp

// The sound track's placement: frames lost, early, duplicated or drifting
// still leave a track continuous in samples whose frames sit within half a
// frame of their own times, cut where the pictures are.
#include "lib/hlsmux/audio_track.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/aac/silence.h"

namespace vistrel::hlsmux {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const Bytes kMono48k = {0x11, 0x88};        // AAC-LC, 48 kHz, one channel
constexpr Ticks kFrame{1920};               // 1024 samples at 48 kHz
constexpr Ticks kStart = 10s;               // the video's first picture, file time
constexpr std::int64_t kStartSamples = 480000;

AudioTrack make() {
  auto t = AudioTrack::Make(AudioTrackConfig{kMono48k});
  EXPECT_TRUE(t) << t.error().Message();
  return std::move(*t);
}

// Frame i is the one byte `i`; a silent frame reads "s". The run as the
// frames it holds in order, after checking that it tiles in whole frames.
std::string describe(const AudioRun& run) {
  const auto silent = *aac::SilentFrame(*aac::ParseAudioSpecificConfig(kMono48k));
  std::string out;
  std::size_t at = 0;
  for (const auto& s : run.samples) {
    EXPECT_EQ(s.duration, Ticks{1024});
    const Bytes bytes(run.payload.begin() + static_cast<std::ptrdiff_t>(at),
                      run.payload.begin() + static_cast<std::ptrdiff_t>(at + s.size));
    at += s.size;
    out += out.empty() ? "" : " ";
    out += bytes == silent ? "s" : std::to_string(bytes.at(0));
  }
  EXPECT_EQ(at, run.payload.size());
  return out;
}

TEST(AudioTrack, PlacesFramesContinuouslyWhateverTheirTimes) {
  struct Case {
    const char* name;
    std::vector<double> at;  // camera times, in frames; the camera's 0 is the video's start
    std::string frames;
    std::int64_t base;       // first decode time, samples
  };
  auto drift = [](double step, int n) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(step * i);
    return v;
  };
  const Case cases[] = {
      {"steady", {0, 1, 2}, "0 1 2", kStartSamples},
      {"one lost", {0, 1, 3}, "0 1 s 2", kStartSamples},
      {"three lost", {0, 4, 5}, "0 s s s 1 2", kStartSamples},
      {"a gap of 1.6 is a loss", {0, 1, 2.6, 3.6}, "0 1 s 2 3", kStartSamples},
      {"duplicate dropped", {0, 1, 1, 2}, "0 1 3", kStartSamples},
      {"early by less than half kept", {0, 1, 1.6, 2.6}, "0 1 2 3", kStartSamples},
      {"early by more than half dropped", {0, 1, 1.4, 2}, "0 1 3", kStartSamples},
      // A camera whose sound clock runs 10 % fast or slow against the
      // picture's: the seventh frame is more than half a frame off.
      {"sound clock slow: a frame repeated", drift(1.1, 8), "0 1 2 3 4 5 5 6 7", kStartSamples},
      {"sound clock fast: a frame dropped", drift(0.9, 8), "0 1 2 3 4 5 7", kStartSamples},
      {"before the picture dropped", {-1, -0.2, 0.5, 1.5}, "2 3", kStartSamples + 512},
      {"first frame at its offset, rounded", {0.3, 1.3}, "0 1", kStartSamples + 307},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool heldFirst : {false, true}) {
      // Frames that came before the picture are placed the same way.
      AudioTrack track = make();
      if (!heldFirst) track.Start(kStart, kStart);
      for (std::size_t i = 0; i < c.at.size(); ++i) {
        track.Add(Ticks{static_cast<std::int64_t>(std::llround(c.at[i] * static_cast<double>(kFrame.count())))}, Bytes{static_cast<std::uint8_t>(i)});
      }
      if (heldFirst) track.Start(kStart, kStart);
      const AudioRun run = track.Take(kStart + 1min);
      EXPECT_EQ(describe(run), c.frames) << (heldFirst ? "held" : "placed");
      EXPECT_EQ(run.baseDecodeTime.count(), c.base);
    }
  }
}

TEST(AudioTrack, PlacementRule) {
  struct Case {
    std::int64_t late, step;
    bool drop;
    std::int64_t silent, repeat;
  };
  // Frames of 1000 samples.
  const Case cases[] = {
      {0, 1000, false, 0, 0},    {500, 1500, false, 0, 0},   {-500, 500, false, 0, 0},
      {-501, 499, true, 0, 0},   {501, 1501, false, 1, 0},   {501, 1400, false, 0, 1},
      {2400, 3400, false, 2, 0}, {1600, 1100, false, 0, 2},  {2600, 2000, false, 1, 2},
  };
  for (const auto& c : cases) {
    const Placement p = PlaceFrame(c.late, c.step, 1000);
    EXPECT_EQ(p.drop, c.drop) << c.late << " " << c.step;
    EXPECT_EQ(p.silent, c.silent) << c.late << " " << c.step;
    EXPECT_EQ(p.repeat, c.repeat) << c.late << " " << c.step;
  }
}

// A minute of sound with 2 % of the frames lost at random, from a clock
// 0.1 % fast against the picture's, cut every 200 ms: every frame that came
// is played within half a frame of its time, and the track stays whole.
TEST(AudioTrack, AMinuteOfLossAndDriftStaysInStep) {
  const auto silent = *aac::SilentFrame(*aac::ParseAudioSpecificConfig(kMono48k));
  AudioTrack track = make();
  track.Start(kStart, kStart);
  std::mt19937 rng(7);
  std::bernoulli_distribution lost(0.02);
  std::int64_t expect = kStartSamples, lostCount = 0, silentCount = 0;
  auto check = [&](const AudioRun& run) {
    if (run.samples.empty()) return;
    EXPECT_EQ(run.baseDecodeTime.count(), expect);
    std::size_t at = 0;
    for (const auto& s : run.samples) {
      const Bytes bytes(run.payload.begin() + static_cast<std::ptrdiff_t>(at),
                        run.payload.begin() + static_cast<std::ptrdiff_t>(at + s.size));
      at += s.size;
      if (bytes == silent) {
        ++silentCount;
      } else {
        // Frame i was stamped i * 0.999 frames after the start.
        const std::int64_t i = bytes.at(0) << 8 | bytes.at(1);
        const double own = static_cast<double>(kStartSamples) + static_cast<double>(i) * 1024 * 0.999;
        EXPECT_LE(std::abs(static_cast<double>(expect) - own), 512.0) << i;
      }
      expect += s.duration.count();
    }
  };
  const int frames = 60 * 48000 / 1024;
  Ticks cut = kStart;
  for (int i = 0; i < frames; ++i) {
    const Ticks pts{std::llround(static_cast<double>(i) * 1920 * 0.999)};
    if (lost(rng)) {
      ++lostCount;
    } else {
      track.Add(pts, Bytes{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
    }
    if (kStart + pts >= cut + 200ms) {
      cut += 200ms;
      check(track.Take(cut));
    }
  }
  check(track.Take(kStart + 2min));
  EXPECT_GT(lostCount, 20);
  // Losses become silence; against the fast clock a few frames are dropped.
  EXPECT_NEAR(static_cast<double>(silentCount), static_cast<double>(lostCount), 3);
  EXPECT_NEAR(static_cast<double>(expect - kStartSamples) / 1024, frames * 0.999, 1);
}

// At 44.1 kHz a frame is no whole number of ticks: times rounded to ticks
// must never be taken for a loss or a drift.
TEST(AudioTrack, RoundedTimesAt44100NeedNoCorrection) {
  auto made = AudioTrack::Make(AudioTrackConfig{{0x12, 0x10}});  // AAC-LC, 44.1 kHz, stereo
  ASSERT_TRUE(made);
  AudioTrack& track = *made;
  track.Start(kStart, kStart);
  std::int64_t expect = 441000, frames = 0;  // 10 s at 44.1 kHz
  auto check = [&](const AudioRun& run) {
    if (run.samples.empty()) return;
    EXPECT_EQ(run.baseDecodeTime.count(), expect);
    for (const auto& s : run.samples) EXPECT_EQ(s.duration, Ticks{1024});
    expect += static_cast<std::int64_t>(run.samples.size()) * 1024;
    frames += static_cast<std::int64_t>(run.samples.size());
    EXPECT_EQ(run.payload.size(), run.samples.size() * 3);  // no silent frame among them
  };
  const int count = 44100 * 30 / 1024;
  Ticks cut = kStart;
  for (int i = 0; i < count; ++i) {
    const Ticks pts{(std::int64_t{i} * 1024 * 90000 + 22050) / 44100};
    track.Add(pts, Bytes{1, 2, 3});
    if (kStart + pts >= cut + 200ms) {
      cut += 200ms;
      check(track.Take(cut));
    }
  }
  check(track.Take(kStart + 1min));
  EXPECT_EQ(frames, count);
}

// Each cut hands out the frames that begin before it, once; decode times
// run on across cuts.
TEST(AudioTrack, CutsWhereThePicturesCut) {
  AudioTrack track = make();
  track.Start(kStart, kStart);
  for (int i = 0; i < 10; ++i) track.Add(kFrame * i, Bytes{static_cast<std::uint8_t>(i)});
  const AudioRun first = track.Take(kStart + kFrame * 4 + Ticks{1});
  EXPECT_EQ(describe(first), "0 1 2 3 4");
  EXPECT_EQ(describe(track.Take(kStart + kFrame * 4 + Ticks{1})), "");
  const AudioRun second = track.Take(kStart + kFrame * 10);
  EXPECT_EQ(describe(second), "5 6 7 8 9");
  EXPECT_EQ(second.baseDecodeTime.count(), kStartSamples + 5 * 1024);
}

// A camera that stops sending sound, or never sends any, must not hold a
// player back, as it plays only as far as both tracks reach: silence fills
// each cut once the sound is overdue. Sound that comes late but steadily is
// never taken for none. Cuts every 200 ms for 6 s; every frame that came
// must sit at its own time on a track that runs on without a gap.
TEST(AudioTrack, SoundThatDoesNotComeIsFilledWithSilence) {
  constexpr int kNever = 1 << 20;
  struct Case {
    const char* name;
    int lag;                 // frames between a frame's time and its arrival
    int quietFrom, quietTo;  // frames the camera does not send
    bool filled;             // silence reaches nearly to the last cut
  };
  const Case cases[] = {
      {"steady", 1, kNever, kNever, false},
      {"steady, 800 ms late", 38, kNever, kNever, false},
      {"never sends", 0, 0, kNever, true},
      // Sound that resumes comes a little after its time and finds its
      // place free.
      {"stops for 2 s", 5, 94, 193, false},
      {"stops for good", 1, 94, kNever, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioTrack track = make();
    track.Start(kStart, kStart);
    std::vector<std::string> frames;
    std::int64_t end = kStartSamples;
    int next = 0;
    for (int cut = 1; cut <= 30; ++cut) {
      const Ticks now = 200ms * cut;
      for (; kFrame * (next + c.lag) <= now; ++next) {
        if (next < c.quietFrom || next >= c.quietTo) track.Add(kFrame * next, Bytes{static_cast<std::uint8_t>(next % 256)});
      }
      const AudioRun run = track.Take(kStart + now);
      if (!run.samples.empty()) {
        EXPECT_EQ(run.baseDecodeTime.count(), end) << "cut " << cut;
        end = run.baseDecodeTime.count() + static_cast<std::int64_t>(run.samples.size()) * 1024;
        std::istringstream words(describe(run));
        for (std::string w; words >> w;) frames.push_back(w);
      }
      // Past the first sound's wait, the sound is never further behind the
      // picture than its own lateness, or the wait for it and one cut.
      const std::int64_t behind = std::max<std::int64_t>((c.lag + 1) * 1024, 48000 / 2);
      if (now > 2200ms) {
        EXPECT_GE(end, kStartSamples + now.count() * 48000 / 90000 - behind) << "cut " << cut;
      }
    }
    std::size_t silent = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const bool sent = static_cast<int>(i) < c.quietFrom || static_cast<int>(i) >= c.quietTo;
      EXPECT_EQ(frames[i], sent ? std::to_string(i % 256) : "s") << "frame " << i;
      silent += frames[i] == "s";
    }
    EXPECT_EQ(silent > 0, c.quietFrom != kNever);
    const std::int64_t lastCut = kStartSamples + 6 * 48000;
    if (c.filled) {
      EXPECT_GE(end, lastCut - 48000 * 15 / 100);
    } else {
      EXPECT_GE(end, lastCut - (c.lag + 1) * 1024);
    }
  }
}

// A clock that jumps far ahead is no loss to fill with silence: the count
// restarts at the frame's own time.
TEST(AudioTrack, AJumpOfTheClockRestartsTheCount) {
  AudioTrack track = make();
  track.Start(kStart, kStart);
  for (int i : {0, 1, 600}) track.Add(kFrame * i, Bytes{static_cast<std::uint8_t>(i % 256)});
  EXPECT_EQ(describe(track.Take(kStart + kFrame * 2)), "0 1");
  const AudioRun after = track.Take(kStart + kFrame * 601);
  EXPECT_EQ(describe(after), std::to_string(600 % 256));
  EXPECT_EQ(after.baseDecodeTime.count(), kStartSamples + 600 * 1024);
}

// A stop that keeps the camera's clock places the frames not yet handed
// out again by the next start's shift; one that does not drops them.
TEST(AudioTrack, StopKeepsOrDropsWhatWasNotCut) {
  for (bool keep : {true, false}) {
    AudioTrack track = make();
    track.Start(kStart, kStart);
    for (int i = 0; i < 6; ++i) track.Add(kFrame * i, Bytes{static_cast<std::uint8_t>(i)});
    EXPECT_EQ(describe(track.Take(kStart + kFrame * 3)), "0 1 2");
    track.Stop(keep);
    track.Add(kFrame * 6, Bytes{6});
    // The next period starts at frame 4's time, 100 s further on the file.
    track.Start(kStart + 100s + kFrame * 4, kStart + 100s);
    const AudioRun run = track.Take(kStart + 200s);
    EXPECT_EQ(describe(run), keep ? "4 5 6" : "6") << keep;
    EXPECT_EQ(run.baseDecodeTime.count(), kStartSamples + 100 * 48000 + (keep ? 4 : 6) * 1024) << keep;
  }
}

// The next period starts where the last picture ended, which the last frame
// handed out may outlast: frames of the new period that would begin before
// its end are dropped, never overlapped.
TEST(AudioTrack, PeriodsNeverOverlap) {
  AudioTrack track = make();
  track.Start(kStart, kStart);
  for (int i = 0; i < 3; ++i) track.Add(kFrame * i, Bytes{static_cast<std::uint8_t>(i)});
  EXPECT_EQ(describe(track.Take(kStart + kFrame * 2 + Ticks{10})), "0 1 2");  // ends at 3 frames
  track.Stop(false);
  // The new period's pictures begin 2.2 frames in: its first sound frame
  // would overlap the last one handed out.
  track.Start(kStart + Ticks{4224}, kStart + Ticks{4224});
  for (int i = 0; i < 3; ++i) track.Add(kFrame * i, Bytes{static_cast<std::uint8_t>(10 + i)});
  const AudioRun run = track.Take(kStart + 1min);
  EXPECT_EQ(describe(run), "11 12");
  EXPECT_GE(run.baseDecodeTime.count(), kStartSamples + 3 * 1024);
}

TEST(AudioTrack, RefusesAConfigurationThatIsNotAAC) {
  EXPECT_FALSE(AudioTrack::Make(AudioTrackConfig{{0x11}}));
  EXPECT_FALSE(AudioTrack::Make(AudioTrackConfig{{0x31, 0x88}}));  // object type 6
  auto ok = make();
  EXPECT_EQ(ok.Codec(), "mp4a.40.2");
  EXPECT_EQ(ok.SampleRate(), 48000u);
  EXPECT_EQ(ok.Description().id, kAudioTrackID);
}

}  // namespace
}  // namespace vistrel::hlsmux

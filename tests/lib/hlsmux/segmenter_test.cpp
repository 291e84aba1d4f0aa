// The segmenter against streams a camera may really send, drawn at random
// from fixed seeds: whatever the GOPs, jitter, jumps, reconnects and
// parameter-set changes, the finished segments form one timeline a player
// can follow.
#include "lib/hlsmux/segmenter.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "lib/hlsmux/window.h"
#include "tests/lib/hlsmux/box_reader.h"

namespace vistrel::hlsmux {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const Bytes kSPS = {0x67, 0x64, 0x00, 0x0d, 0xac, 0xb4, 0x0a, 0x0f, 0xd8, 0x08, 0x80, 0x00,
                    0x00, 0x03, 0x00, 0x80, 0x00, 0x00, 0x1e, 0x47, 0x8a, 0x15, 0x50};
const Bytes kSPSBaseline = {0x67, 0x42, 0xc0, 0x0b, 0xd9, 0x02, 0xc4, 0xec, 0x04, 0x40, 0x00,
                            0x00, 0x03, 0x00, 0x40, 0x00, 0x00, 0x0c, 0x83, 0xc5, 0x0a, 0x92};
const Bytes kPPS = {0x68, 0xef, 0x0f, 0xcb};
const Bytes kIDR = {0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes kNonIDR = {0x41, 0x9a, 0x02, 0x04};

struct Seen {
  std::uint64_t number;
  std::uint64_t base, end;  // decode times in the file
  bool discontinuity, startsWithSync;
  std::string prefix;
  Ticks duration;
};

TEST(Segmenter, RandomCameraStreamsMakeOneTimeline) {
  for (std::uint32_t run = 0; run < 16; ++run) {
    const std::uint32_t seed = run / 2 + 1;
    const bool lowLatency = run % 2 == 1;
    SCOPED_TRACE(::testing::Message() << "seed " << seed << (lowLatency ? ", low latency" : ""));
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    int prefixes = 0;
    Segmenter seg(2s, 50 << 20, [] { return std::chrono::system_clock::time_point{}; },
                  [&]() -> base::Result<std::string> { return "p" + std::to_string(prefixes++); });
    if (lowLatency) seg.SetPartTarget(Ticks{18000});
    Window window(3, 2s);
    std::vector<Seen> seen;
    std::size_t partsSeen = 0;  // of the segment being built
    auto collect = [&](const std::optional<Finished>& f) {
      if (!f) return;
      if (lowLatency) {
        // The segment is its parts, each within the part target, and all
        // but the last were handed out while it was built.
        Bytes joined;
        for (const auto& part : f->partData) joined.insert(joined.end(), part->begin(), part->end());
        EXPECT_EQ(joined, *f->data) << f->info.number;
        for (const auto& part : f->info.parts) EXPECT_LE(part.duration, Ticks{18000}) << f->info.number;
        EXPECT_EQ(partsSeen + 1, f->info.parts.size()) << f->info.number;
        partsSeen = 0;
      }
      // A low-latency segment is one fragment per part, back to back.
      std::vector<std::shared_ptr<const Bytes>> fragments = f->partData;
      if (!lowLatency) fragments = {f->data};
      const auto first = testing::ReadFragment(*fragments.front());
      std::uint64_t end = first.baseDecodeTime;
      for (const auto& bytes : fragments) {
        const auto frag = testing::ReadFragment(*bytes);
        EXPECT_EQ(frag.baseDecodeTime, end) << f->info.number;
        for (const auto& s : frag.samples) end += s.duration;
      }
      seen.push_back(Seen{f->info.number, first.baseDecodeTime, end, f->info.discontinuity,
                          !first.samples.empty() && first.samples[0].flags == 0x02000000u, f->info.prefix,
                          f->info.duration});
      window.Add(f->info, f->data, {});
      seg.SetMaxDuration(window.MaxSegmentDuration());
    };

    const Bytes* sps = &kSPS;
    ASSERT_TRUE(seg.BeginPeriod(*sps, kPPS));
    std::int64_t pts = pick(0, 1 << 30);
    int frame = 0, gop = 30;
    for (int i = 0; i < 3000; ++i) {
      const int event = pick(0, 999);
      bool jump = false;
      if (event < 3) {  // the camera goes away and comes back, its clock anywhere
        auto f = seg.EndPeriod();
        ASSERT_TRUE(f);
        collect(*f);
        f = seg.BeginPeriod(*sps, kPPS);
        ASSERT_TRUE(f);
        pts = pick(0, 1 << 30);
        frame = 0;
      } else if (event < 6) {  // a marked jump within the attempt
        jump = true;
        pts += pick(-100000, 100000) * 90;
      } else if (event < 8) {  // new parameter sets at the next IDR
        sps = sps == &kSPS ? &kSPSBaseline : &kSPS;
        frame = 0;
      } else if (event < 18) {  // the GOP changes, longer or shorter
        gop = pick(10, 150);
      }
      const bool idr = frame % gop == 0;
      auto st = idr ? seg.Write(Ticks{pts}, {}, std::vector<std::span<const std::uint8_t>>{*sps, kPPS, kIDR}, jump)
                    : seg.Write(Ticks{pts}, {}, std::vector<std::span<const std::uint8_t>>{kNonIDR}, jump);
      ASSERT_TRUE(st) << st.error().Message() << " at " << i;
      collect(st->finished);
      if (st->part) {
        EXPECT_EQ(st->part->index, partsSeen);
        ++partsSeen;
      }
      pts += 3000 + pick(-30, 30);  // 30 fps with a little jitter
      ++frame;
    }

    ASSERT_GT(seen.size(), 10u);
    const std::int64_t target = *window.TargetDuration();
    for (std::size_t i = 0; i < seen.size(); ++i) {
      const Seen& s = seen[i];
      EXPECT_EQ(s.number, i);
      EXPECT_TRUE(s.startsWithSync) << s.number;
      EXPECT_EQ(s.end - s.base, static_cast<std::uint64_t>(s.duration.count())) << s.number;
      EXPECT_LE(RoundSeconds(s.duration), target) << s.number;
      if (i == 0) continue;
      EXPECT_EQ(s.base, seen[i - 1].end) << "a gap or overlap before " << s.number;
      EXPECT_EQ(s.discontinuity, s.prefix != seen[i - 1].prefix) << s.number;
    }
  }
}

// A baseline SPS of 320x240 whose timing says `fps` pictures a second.
Bytes spsAt(std::uint32_t fps) {
  std::vector<bool> bits;
  auto put = [&](std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bits.push_back((v >> i) & 1);
  };
  auto ue = [&](std::uint32_t v) {
    const std::uint64_t x = std::uint64_t{v} + 1;
    int n = 0;
    while ((x >> n) > 1) ++n;
    put(0, n);
    put(x, n + 1);
  };
  put(66, 8), put(0xc0, 8), put(13, 8);     // profile, constraints, level
  ue(0), ue(0), ue(2), ue(1), put(0, 1);   // id, frame_num bits, POC type 2, one reference, no gaps
  ue(19), ue(14), put(1, 1), put(1, 1);    // 20x15 macroblocks, frames only, direct 8x8
  put(0, 1), put(1, 1);                    // no cropping, VUI
  put(0, 4);                               // no aspect, overscan, signal type, chroma location
  put(1, 1), put(1, 32), put(2 * fps, 32), put(1, 1);  // timing: fps pictures a second, fixed
  put(0, 3), put(0, 1);                    // no HRD, no picture structure, no restrictions
  put(1, 1);
  while (bits.size() % 8) bits.push_back(false);
  Bytes out = {0x67};
  int zeros = 0;
  for (std::size_t i = 0; i < bits.size(); i += 8) {
    std::uint8_t b = 0;
    for (int j = 0; j < 8; ++j) b = static_cast<std::uint8_t>(b << 1 | bits[i + j]);
    if (zeros >= 2 && b <= 3) out.push_back(3), zeros = 0;  // emulation prevention
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Low-latency parts for cameras of every rate: the target is a whole number
// of pictures fixed at the first segment; each part is at most that long
// and, unless it begins with an IDR or ends its segment, at least 85 % of
// it, whether pictures come on time, with jittery timestamps or jittery
// arrival; three part targets of hold-back are never less than that.
TEST(Segmenter, PartsAreWholePicturesWithinTheTarget) {
  struct Case {
    std::uint32_t fps;
    std::int64_t ptsJitter;  // ticks either way
    bool arrivalJitter;
    Ticks target;
  };
  const Case cases[] = {
      {30, 0, false, Ticks{18000}}, {30, 100, true, Ticks{18000}}, {25, 0, false, Ticks{18000}},
      {25, 150, true, Ticks{18000}}, {15, 200, false, Ticks{18000}}, {4, 0, true, Ticks{22500}},
      {4, 500, false, Ticks{22500}}, {1, 0, false, Ticks{90000}}, {1, 2000, true, Ticks{90000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.fps << " fps, jitter " << c.ptsJitter << (c.arrivalJitter ? ", late arrivals" : ""));
    const Bytes sps = spsAt(c.fps);
    std::mt19937 rng(c.fps);
    auto jitter = [&](std::int64_t j) { return std::uniform_int_distribution<std::int64_t>(-j, j)(rng); };
    Segmenter seg(1s, 50 << 20, [] { return std::chrono::system_clock::time_point{}; },
                  []() -> base::Result<std::string> { return "p"; });
    seg.SetPartTarget(std::chrono::milliseconds(200));
    ASSERT_TRUE(seg.BeginPeriod(sps, kPPS));
    const std::int64_t frame = 90000 / c.fps;
    const std::int64_t count = std::max<std::int64_t>(60, 8 * c.fps);
    std::vector<PartInfo> parts;  // of the segment being built
    int segments = 0;
    auto check = [&](const SegmentInfo& done) {
      ASSERT_EQ(done.parts.size(), parts.size() + 1);
      for (std::size_t i = 0; i < done.parts.size(); ++i) {
        const auto& p = done.parts[i];
        if (i < parts.size()) {
          EXPECT_EQ(p.duration, parts[i].duration);
        }
        EXPECT_LE(p.duration, c.target) << "segment " << done.number << " part " << i;
        if (!p.independent && i + 1 < done.parts.size()) {
          EXPECT_GE(p.duration * 100, c.target * 85) << "segment " << done.number << " part " << i;
        }
      }
      parts.clear();
      ++segments;
    };
    for (std::int64_t i = 0; i < count; ++i) {
      const std::int64_t pts = i * frame + (i > 0 ? jitter(c.ptsJitter) : 0);
      const auto arrival = SteadyTime{} + std::chrono::microseconds(pts * 100 / 9 + (c.arrivalJitter ? std::abs(jitter(30000)) : 0));
      const bool idr = i % c.fps == 0;
      auto w = idr ? seg.Write(Ticks{pts}, arrival, std::vector<std::span<const std::uint8_t>>{sps, kPPS, kIDR}, false)
                   : seg.Write(Ticks{pts}, arrival, std::vector<std::span<const std::uint8_t>>{kNonIDR}, false);
      ASSERT_TRUE(w) << w.error().Message();
      if (w->finished) check(w->finished->info);
      if (w->part) parts.push_back(w->part->info);
      EXPECT_EQ(seg.PartTarget(), c.target);
    }
    auto last = seg.EndPeriod();
    ASSERT_TRUE(last && *last);
    check((*last)->info);
    EXPECT_GE(segments, 4);

    LowLatencyView ll{c.target, std::nullopt, 0, 0, "p"};
    const std::string text = MediaPlaylist({}, MediaHeader{1, 0, 0}, "", &ll);
    const auto hold = std::stod(text.substr(text.find("PART-HOLD-BACK=") + 15));
    const auto target = std::stod(text.substr(text.find("PART-TARGET=") + 12));
    EXPECT_GE(std::llround(hold * 1e5), 3 * std::llround(target * 1e5)) << text;
  }
}

// Each camera attempt brings its own clocks and its own sound: the sound of
// a period starts with its first picture (what came before is dropped, what
// came with it counts), runs on without a gap through its segments and
// parts, and the next period's sound starts after it, with the next
// period's first picture.
TEST(Segmenter, SoundStartsAndEndsWithEachPeriod) {
  const Bytes sps = spsAt(30);
  const Bytes mono48k = {0x11, 0x88};
  constexpr std::int64_t kFrame = 1920;  // ticks of 1024 samples at 48 kHz
  for (bool lowLatency : {false, true}) {
    SCOPED_TRACE(lowLatency ? "low latency" : "segments");
    int prefixes = 0;
    Segmenter seg(1s, 50 << 20, [] { return std::chrono::system_clock::time_point{}; },
                  [&]() -> base::Result<std::string> { return "p" + std::to_string(prefixes++); });
    if (lowLatency) seg.SetPartTarget(200ms);
    struct Fragment {
      bool periodStart;
      testing::TrackFragment video, sound;
    };
    std::vector<Fragment> fragments;
    std::vector<std::int64_t> firsts;  // per period
    auto collect = [&](const std::optional<Finished>& f) {
      if (!f) return;
      std::vector<std::shared_ptr<const Bytes>> files = lowLatency ? f->partData : std::vector{f->data};
      for (std::size_t i = 0; i < files.size(); ++i) {
        auto tracks = testing::ReadTracks(*files[i]);
        fragments.push_back(Fragment{i == 0 && (f->info.discontinuity || f->info.number == 0), tracks[1], tracks[2]});
      }
    };
    // Each period's sound runs `lead` ticks ahead of its picture's frame
    // grid, and its first frame is `first` ticks after the first picture:
    // the first at or after it, unless that one would begin inside the last
    // frame of the period before (which ends 920 and 1560 ticks after its
    // last picture), and is dropped.
    struct Period {
      std::int64_t origin, lead, first;
    };
    const Period attempts[] = {{77777, 1000, 920}, {std::int64_t{1} << 32, 0, 1920}, {5, 1000, 2840}};
    for (const auto& [origin, lead, first] : attempts) {
      auto track = AudioTrack::Make(AudioTrackConfig{mono48k});
      ASSERT_TRUE(track);
      firsts.push_back(first);
      auto f = seg.BeginPeriod(sps, kPPS, std::move(*track));
      ASSERT_TRUE(f);
      collect(*f);
      // The sound arrives a little ahead of the pictures: frames before the
      // first picture are held, then dropped.
      std::int64_t sound = origin - 10 * kFrame - lead;
      for (int i = 0; i < 75; ++i) {
        const std::int64_t pts = origin + i * 3000;
        for (; sound <= pts + 4000; sound += kFrame) ASSERT_TRUE(seg.WriteAudio(Ticks{sound}, Bytes{0x21, 0x10, 0x04}));
        auto w = seg.Write(Ticks{pts}, {},
                           i % 30 == 0 ? std::vector<std::span<const std::uint8_t>>{sps, kPPS, kIDR}
                                       : std::vector<std::span<const std::uint8_t>>{kNonIDR},
                           false);
        ASSERT_TRUE(w) << w.error().Message();
        collect(w->finished);
      }
    }
    auto f = seg.EndPeriod();
    ASSERT_TRUE(f);
    collect(*f);

    ASSERT_GE(fragments.size(), 9u);
    std::uint64_t soundEnd = 0;
    int periods = 0;
    for (std::size_t i = 0; i < fragments.size(); ++i) {
      const auto& frag = fragments[i];
      ASSERT_FALSE(frag.sound.samples.empty()) << i;
      if (frag.periodStart) {
        // The picture's time is on the grid, within 5 ticks.
        const double picture = static_cast<double>(frag.video.baseDecodeTime) * 48000 / 90000;
        const double ticks = static_cast<double>(firsts[static_cast<std::size_t>(periods++)]);
        EXPECT_NEAR(static_cast<double>(frag.sound.baseDecodeTime), picture + ticks * 48000 / 90000, 3.0) << i;
        EXPECT_GE(frag.sound.baseDecodeTime, soundEnd) << i;
      } else {
        EXPECT_EQ(frag.sound.baseDecodeTime, soundEnd) << i;
      }
      soundEnd = frag.sound.End();
      const double gap = static_cast<double>(soundEnd) / 48000 - static_cast<double>(frag.video.End()) / 90000;
      EXPECT_GE(gap, 0) << i;
      EXPECT_LT(gap, 1024.0 / 48000) << i;
    }
    EXPECT_EQ(periods, 3);
  }
}

}  // namespace
}  // namespace vistrel::hlsmux

// The segmenter against streams a camera may really send, drawn at random
// from fixed seeds: whatever the GOPs, jitter, jumps, reconnects and
// parameter-set changes, the finished segments form one timeline a player
// can follow.
#include "lib/hlsmux/segmenter.h"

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

}  // namespace
}  // namespace vistrel::hlsmux

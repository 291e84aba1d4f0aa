#include "lib/hlsmux/window.h"

#include <gtest/gtest.h>

namespace vistrel::hlsmux {
namespace {

using namespace std::chrono_literals;

Ticks secs(double s) { return Ticks{static_cast<std::int64_t>(s * kTicksPerSecond + 0.5)}; }

struct Fed {
  Window window;
  std::uint64_t next = 0;
  SteadyTime now{};
  Fed(std::int64_t count, Ticks minDuration) : window(count, minDuration) {}
  void add(double seconds, bool discontinuity = false, std::string prefix = "a") {
    if (next == 0 || prefix != last) window.AddInit(prefix, std::make_shared<const Bytes>(Bytes{1}), h264::SPS{});
    last = prefix;
    SegmentInfo info{next++, secs(seconds), {}, 1, discontinuity, prefix};
    window.Add(info, std::make_shared<const Bytes>(Bytes{static_cast<std::uint8_t>(info.number)}), now);
    now += std::chrono::duration_cast<SteadyTime::duration>(secs(seconds));
  }
  std::string last;
};

TEST(Window, TargetIsFixedBeforeTheFirstPlaylist) {
  struct Case {
    std::vector<double> durations;
    Ticks minDuration;
    std::optional<std::int64_t> target;
  };
  const Case cases[] = {
      {{2.0}, 2s, std::nullopt},           // one segment: nothing may be served yet
      {{2.0, 2.0}, 2s, 2},
      {{2.5, 2.5}, 2s, 3},                 // halves round up
      {{0.3, 2.0}, 2s, 2},
      {{0.2, 0.3}, 2s, 2},                 // short ends of an attempt never set it below the cut minimum
      {{1.0, 1.0}, Ticks{0}, 1},           // and it is never 0
      {{2.0, 2.0, 7.0, 9.0}, 2s, 2},       // later segments never change it
      {{4.4, 2.0}, 2s, 4},
  };
  for (const auto& c : cases) {
    Fed f(3, c.minDuration);
    for (double d : c.durations) f.add(d);
    EXPECT_EQ(f.window.TargetDuration(), c.target) << ::testing::PrintToString(c.durations);
    EXPECT_EQ(f.window.Ready(), c.target.has_value());
  }
}

TEST(Window, ListLastsThreeTargetDurationsAndAtLeastTheCount) {
  struct Case {
    const char* what;
    std::int64_t count;
    std::vector<double> durations;
    std::size_t listed;
    std::uint64_t mediaSequence;
  };
  const Case cases[] = {
      {"count rules when segments are long enough", 3, {2, 2, 2, 2, 2}, 3, 2},
      {"a larger count keeps more", 5, {2, 2, 2, 2, 2, 2}, 5, 1},
      // Target 2: the rest must last 6 s, so short segments stay longer.
      {"short segments stay until 6 s remain", 3, {2, 2, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5}, 9, 1},
      {"exactly three targets left is enough", 3, {2, 2, 2, 1, 1, 1, 1}, 5, 2},
  };
  for (const auto& c : cases) {
    Fed f(c.count, 2s);
    for (double d : c.durations) f.add(d);
    EXPECT_EQ(f.window.Listed().size(), c.listed) << c.what;
    EXPECT_EQ(f.window.Header().mediaSequence, c.mediaSequence) << c.what;
    Ticks total{0};
    for (const auto& s : f.window.Listed()) total += s.duration;
    EXPECT_GE(total, 6s) << c.what;
  }
}

TEST(Window, RemovedSegmentsStayFetchableForTheirGrace) {
  Fed f(3, 2s);
  for (int i = 0; i < 4; ++i) f.add(2);  // 0 leaves when 3 arrives: the longest list holding it was 6 s
  ASSERT_EQ(f.window.Header().mediaSequence, 1u);
  const SteadyTime removedAt = f.now - 2s;
  struct Case {
    const char* what;
    std::uint64_t number;
    SteadyTime at;
    bool found;
  };
  const Case cases[] = {
      {"listed", 3, removedAt, true},
      {"removed, within its own duration plus the longest playlist", 0, removedAt + 7999ms, true},
      {"removed, grace over", 0, removedAt + 8s, false},
      {"never issued", 4, removedAt, false},
      {"far beyond", 1'000'000, removedAt, false},
  };
  EXPECT_EQ(f.window.FindSegment("b", 3, removedAt), nullptr);  // a number under another period's prefix
  for (const auto& c : cases) EXPECT_EQ(f.window.FindSegment("a", c.number, c.at) != nullptr, c.found) << c.what;

  // Once the grace is over the next finished segment frees it.
  f.now = removedAt + 9s;
  f.add(2);
  EXPECT_EQ(f.window.FindSegment("a", 0, removedAt), nullptr);
  EXPECT_NE(f.window.FindSegment("a", 1, f.now), nullptr);
}

TEST(Window, DiscontinuitiesAndInitsLeaveWithTheirSegments) {
  Fed f(3, 2s);
  f.add(2, false, "a");
  f.add(2, false, "a");
  f.add(2, true, "b");  // a reconnect
  f.add(2, false, "b");
  f.add(2, true, "c");  // another one
  EXPECT_EQ(f.window.Header().mediaSequence, 2u);
  EXPECT_EQ(f.window.Header().discontinuitySequence, 0u);  // both tags still listed
  EXPECT_NE(f.window.FindInit("a"), nullptr);  // segment 1 is in its grace and needs it
  f.now += 60s;
  f.add(2, false, "c");
  f.add(2, false, "c");
  EXPECT_EQ(f.window.Header().mediaSequence, 4u);
  EXPECT_EQ(f.window.Header().discontinuitySequence, 1u);
  EXPECT_EQ(f.window.FindInit("a"), nullptr);
  EXPECT_NE(f.window.FindInit("b"), nullptr);
  EXPECT_NE(f.window.FindInit("c"), nullptr);
  EXPECT_EQ(f.window.FindInit("d"), nullptr);
  f.window.Clear();
  EXPECT_EQ(f.window.FindInit("c"), nullptr);
  EXPECT_EQ(f.window.FindSegment("c", 6, f.now), nullptr);
}

}  // namespace
}  // namespace vistrel::hlsmux

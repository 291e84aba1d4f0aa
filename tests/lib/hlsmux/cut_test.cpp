#include "lib/hlsmux/cut.h"

#include <gtest/gtest.h>

namespace vistrel::hlsmux {
namespace {

using namespace std::chrono_literals;

std::string_view nameOf(CutAction a) {
  switch (a) {
    case CutAction::Drop: return "Drop";
    case CutAction::Append: return "Append";
    case CutAction::Start: return "Start";
    case CutAction::Overrun: return "Overrun";
  }
  return "?";
}

TEST(Cut, Rule) {
  constexpr Ticks frame{3000};
  const Ticks max = LongestRoundingTo(2);  // a 2 s target: 2.49999 s at most
  struct Case {
    const char* what;
    Ticks dts;
    bool idr, paramsChanged;
    std::optional<Ticks> start;
    std::optional<Ticks> max;
    CutAction want;
    Ticks shown{0};  // display time since the segment's start, when pictures are reordered
  };
  const Case cases[] = {
      {"nothing to decode against", Ticks{5}, false, false, std::nullopt, std::nullopt, CutAction::Drop},
      {"an IDR opens the first segment", Ticks{5}, true, false, std::nullopt, std::nullopt, CutAction::Start},
      {"a picture joins", 1s, false, false, Ticks{0}, std::nullopt, CutAction::Append},
      {"an IDR before the minimum joins", 1999ms, true, false, Ticks{0}, std::nullopt, CutAction::Append},
      {"an IDR exactly at the minimum cuts", 2s, true, false, Ticks{0}, std::nullopt, CutAction::Start},
      {"a tick short of it does not", 2s - Ticks{1}, true, false, Ticks{0}, std::nullopt, CutAction::Append},
      {"minimum counts from the segment's start", 12s, true, false, 10s, std::nullopt, CutAction::Start},
      {"new parameter sets cut at once", Ticks{3000}, true, true, Ticks{0}, std::nullopt, CutAction::Start},
      {"but only at an IDR", Ticks{3000}, false, true, Ticks{0}, std::nullopt, CutAction::Append},
      {"no limit before the target is fixed", 60s, false, false, Ticks{0}, std::nullopt, CutAction::Append},
      {"a picture that still fits", max - frame, false, false, Ticks{0}, max, CutAction::Append},
      {"a picture that would outlast the target", max - frame + Ticks{1}, false, false, Ticks{0}, max,
       CutAction::Overrun},
      {"an IDR at the limit cuts normally", max, true, false, Ticks{0}, max, CutAction::Start},
      {"an IDR past the limit overruns", max + Ticks{1}, true, false, Ticks{0}, max, CutAction::Overrun},
      {"a reordered IDR shown at the minimum cuts though decoded before it", 2s - 2 * frame, true, false, Ticks{0},
       std::nullopt, CutAction::Start, 2s},
      {"nor shown nor decoded by the minimum, it joins", 2s - frame, true, false, Ticks{0}, std::nullopt,
       CutAction::Append, 2s - Ticks{1}},
      {"a picture shown late is no IDR", 2s - frame, false, false, Ticks{0}, std::nullopt, CutAction::Append, 3s},
  };
  for (const auto& c : cases) {
    const CutAction got = DecideCut(CutInput{c.dts, c.idr, c.paramsChanged, c.start, 2s, c.max, frame, c.shown});
    EXPECT_EQ(nameOf(got), nameOf(c.want)) << c.what;
  }
}

std::string_view nameOf(PartAction a) {
  switch (a) {
    case PartAction::Keep: return "Keep";
    case PartAction::Close: return "Close";
    case PartAction::Snap: return "Snap";
    case PartAction::CloseBeforeLast: return "CloseBeforeLast";
  }
  return "?";
}

// The part target is a whole number of frames, at least one, for every
// camera rate; each part ends on the picture that makes it the target, a
// late one is moved onto it, a gap leaves a short part.
TEST(Cut, PartRule) {
  const std::pair<Ticks, Ticks> targets[] = {
      {Ticks{3000}, Ticks{18000}},   // 30 fps: six pictures, 0.2 s
      {Ticks{3003}, Ticks{18018}},   // 29.97 fps
      {Ticks{3600}, Ticks{18000}},   // 25 fps: five
      {Ticks{6000}, Ticks{18000}},   // 15 fps: three
      {Ticks{7500}, Ticks{15003}},   // 12 fps: two, the nearest to 2.4 pictures, up onto the grid
      {Ticks{22500}, Ticks{22500}},  // 4 fps: one picture, longer than wanted
      {Ticks{90000}, Ticks{90000}},  // 1 fps
  };
  for (const auto& [frame, want] : targets) {
    EXPECT_EQ(PartTargetFor(std::chrono::milliseconds(200), frame), want) << frame.count();
  }

  constexpr Ticks frame{3000}, target{18000};
  struct Case {
    const char* what;
    Ticks elapsed;
    bool several;
    PartAction want;
  };
  const Case cases[] = {
      {"one picture in", frame, false, PartAction::Keep},
      {"five in: a sixth still fits", 5 * frame, true, PartAction::Keep},
      {"six in: the target", target, true, PartAction::Close},
      {"early by jitter, within the last picture", target - Ticks{40}, true, PartAction::Close},
      {"short of 85 %: a seventh would not fit, but it waits for the sixth", Ticks{15290}, true, PartAction::Keep},
      {"at 85 % with no room for another", Ticks{15300}, true, PartAction::Close},
      {"late by jitter: moved back onto the target", target + Ticks{40}, true, PartAction::Snap},
      {"late by half a picture still", target + frame / 2, true, PartAction::Snap},
      {"a gap: the part ends short", target + frame / 2 + Ticks{1}, true, PartAction::CloseBeforeLast},
      {"a lone picture beyond the target", 2 * target, false, PartAction::Close},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nameOf(DecidePart(c.elapsed, c.several, target, frame)), nameOf(c.want)) << c.what;
  }
  // One picture a part: every arrival closes it.
  EXPECT_EQ(nameOf(DecidePart(Ticks{22500}, false, Ticks{22500}, Ticks{22500})), "Close");
}

TEST(Ticks, ConversionAndRounding) {
  const std::pair<std::int64_t, std::int64_t> conversions[] = {
      {1'000'000'000, 90000},
      {33'333'333, 3000},   // one frame at 30 fps, as the camera's client hands it over
      {-33'333'333, -3000},
      {5'555, 0},
      {5'556, 1},           // half a tick and more
      {-5'556, -1},
      {47'721'858'833'333, 4'294'967'295},  // the last tick of an unwrapped 32-bit RTP clock
      {200LL * 24 * 3600 * 1'000'000'000, 200LL * 24 * 3600 * 90000},  // a 64-bit product overflows here
      {INT64_MAX, 830'103'483'316'930},
      {INT64_MIN, -830'103'483'316'930},
  };
  // Every tick survives the trip through truncated nanoseconds.
  for (std::int64_t t : {std::int64_t{1}, std::int64_t{2999}, std::int64_t{3000}, std::int64_t{3003}, std::int64_t{89999}, std::int64_t{4'294'967'295}}) {
    EXPECT_EQ(ToTicks(std::chrono::nanoseconds(t * 1'000'000'000 / 90000)).count(), t) << t;
  }
  for (const auto& [ns, ticks] : conversions) EXPECT_EQ(ToTicks(std::chrono::nanoseconds(ns)).count(), ticks) << ns;

  const std::pair<std::int64_t, std::int64_t> rounding[] = {
      {0, 0}, {44999, 0}, {45000, 1}, {180000, 2}, {224999, 2}, {225000, 3}, {-45000, -1},
  };
  for (const auto& [ticks, seconds] : rounding) EXPECT_EQ(RoundSeconds(Ticks{ticks}), seconds) << ticks;
  EXPECT_EQ(RoundSeconds(LongestRoundingTo(2)), 2);
  EXPECT_EQ(RoundSeconds(LongestRoundingTo(2) + Ticks{1}), 3);

  // The files' grid: whole 100 µs, so whole microseconds for a browser.
  const std::pair<std::int64_t, std::int64_t> grid[] = {
      {0, 0}, {3000, 2997}, {6000, 6003}, {9000, 9000}, {4, 0}, {5, 9}, {-4, 0}, {-5, -9}, {3600, 3600},
  };
  for (const auto& [ticks, on] : grid) EXPECT_EQ(OnGrid(Ticks{ticks}).count(), on) << ticks;
  EXPECT_EQ(GridCeil(Ticks{3000}).count(), 3006);
  EXPECT_EQ(GridCeil(Ticks{18000}).count(), 18000);
}

}  // namespace
}  // namespace vistrel::hlsmux

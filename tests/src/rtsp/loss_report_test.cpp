#include "src/rtsp/loss_report.h"

#include <gtest/gtest.h>

#include <vector>

namespace vistrel::rtsp {
namespace {

using namespace std::chrono_literals;

TEST(LossReport, FirstLossAtOnceThenOneLinePerInterval) {
  struct Step {
    std::chrono::milliseconds at;
    std::uint64_t lost;
    std::optional<std::string> line;
  };
  const std::vector<Step> steps = {
      {0ms, 1, "1 RTP packet lost"},
      {100ms, 2, std::nullopt},
      {9900ms, 1, std::nullopt},
      {10s, 4, "7 RTP packets lost in the last 10s"},
      {12s, 0, std::nullopt},
      // A quiet spell: the next loss is told at once, with how long it covers.
      {95s, 3, "3 RTP packets lost in the last 1m25s"},
      {96s, 5, std::nullopt},
  };
  LossReport report(10s);
  const auto t0 = LossReport::Clock::time_point{} + 1h;
  for (const auto& s : steps) {
    EXPECT_EQ(report.Add(s.lost, t0 + s.at), s.line) << s.at.count() << " ms";
  }
  // What is left is told when the session ends, once.
  EXPECT_EQ(report.Flush(t0 + 97s), "5 RTP packets lost in the last 2s");
  EXPECT_EQ(report.Flush(t0 + 98s), std::nullopt);
}

}  // namespace
}  // namespace vistrel::rtsp

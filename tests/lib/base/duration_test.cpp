/*
 * Checks ParseDuration and FormatDuration against fixed tables of text and nanosecond counts, up
 * to both ends of the signed 64-bit range. Refusals are compared by their full message, so its
 * wording and quoting are part of what is tested.
 */
#include "lib/base/duration.h"

#include <gtest/gtest.h>

namespace vistrel::base {
namespace {

using std::chrono::nanoseconds;

TEST(Duration, ParsesTheCommandLineSyntax) {
  // The two-byte sequences are UTF-8 for the micro sign and the Greek mu, both taken as
  // microseconds. The lowest value needs care because its magnitude is one more than INT64_MAX.
  struct Case {
    const char* in;
    std::int64_t ns;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"10s", 10'000'000'000},
      {"500ms", 500'000'000},
      {"1m30s", 90'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"-1.5s", -1'500'000'000},
      {"+2m", 120'000'000'000},
      {"1ns", 1},
      {"3us", 3000},
      {"3\xC2\xB5s", 3000},
      {"3\xCE\xBCs", 3000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"0.000000001s", 1},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->count(), c.ns) << c.in;
  }
}

TEST(Duration, RefusesMalformedText) {
  // Overflow is reported as an invalid duration: 3000000h is 1.08e19 ns, above the limit of about
  // 9.22e18. A trailing space is read as part of the unit.
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"10", "time: missing unit in duration \"10\""},
      {"1", "time: missing unit in duration \"1\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"3x", "time: unknown unit \"x\" in duration \"3x\""},
      {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

TEST(Duration, FormatsCompactly) {
  // From a minute up, lower units are written even when zero, as in 2m0s; fractions lose trailing
  // zeros.
  struct Case {
    std::int64_t ns;
    const char* out;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1500, "1.5\xC2\xB5s"},
      {500'000'000, "500ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {120'000'000'000, "2m0s"},
      {3'600'000'000'000, "1h0m0s"},
      {90'000'000'000, "1m30s"},
      {-1'500'000'000, "-1.5s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.out) << c.ns;
}

}  // namespace
}  // namespace vistrel::base

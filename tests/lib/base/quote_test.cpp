#include "lib/base/quote.h"

#include <gtest/gtest.h>

namespace vistrel::base {
namespace {

TEST(Quote, EscapesLikePercentQ) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"rtsp://cam/x", R"("rtsp://cam/x")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\a\b\f\v", R"("\n\r\t\a\b\f\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xff" "a", R"("\xffa")"},
      {"\xC3", R"("\xc3")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out);
}

}  // namespace
}  // namespace vistrel::base

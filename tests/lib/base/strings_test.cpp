#include "lib/base/strings.h"

#include <gtest/gtest.h>

namespace vistrel::base {
namespace {

TEST(Strings, CaseFoldsOnlyASCII) {
  EXPECT_EQ(AsciiLowerString("Content-LENGTH 9"), "content-length 9");
  // A byte of a UTF-8 sequence is never a letter here, whatever the locale.
  EXPECT_EQ(AsciiLowerString("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");
  EXPECT_TRUE(EqualFold("Transfer-Encoding", "transfer-encoding"));
  EXPECT_FALSE(EqualFold("H264", "H2640"));
  EXPECT_FALSE(EqualFold("\xC3\x89", "\xC3\xA9"));
}

TEST(Strings, TrimCutsOnlyTheGivenBytes) {
  struct Case {
    std::string_view in, cut, both, left, right;
  } cases[] = {
      {" \tkey = v \t", kBlanks, "key = v", "key = v \t", " \tkey = v"},
      {"", kBlanks, "", "", ""},
      {" \t ", kBlanks, "", "", ""},
      {"v\r", kBlanks, "v\r", "v\r", "v\r"},
      {"\rv \r", " \t\r", "v", "v \r", "\rv"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Trim(c.in, c.cut), c.both) << c.in;
    EXPECT_EQ(TrimLeft(c.in, c.cut), c.left) << c.in;
    EXPECT_EQ(TrimRight(c.in, c.cut), c.right) << c.in;
  }
}

TEST(Strings, SplitHostPortAtTheLastColonOutsideBrackets) {
  struct Case {
    std::string_view in, host, port;
    bool hasPort;
  } cases[] = {
      {"cam:554", "cam", "554", true},
      {"cam", "cam", "", false},
      {"cam:", "cam", "", true},
      {":8000", "", "8000", true},
      {"[::1]:554", "::1", "554", true},
      {"[::1]", "::1", "", false},
      {"[fe80::1%25eth0]:99999", "fe80::1%25eth0", "99999", true},
      {"::1:554", "::1", "554", true},
      {"127.0.0.1:port", "127.0.0.1", "port", true},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    const HostPort hp = SplitHostPort(c.in);
    EXPECT_EQ(hp.Host, c.host) << c.in;
    EXPECT_EQ(hp.Port, c.port) << c.in;
    EXPECT_EQ(hp.HasPort, c.hasPort) << c.in;
  }
}

}  // namespace
}  // namespace vistrel::base

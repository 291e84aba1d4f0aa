#include "src/rtsp/auth.h"

#include <gtest/gtest.h>

#include "lib/base/url.h"

namespace vistrel::rtsp {
namespace {

TEST(ExtractCredentials, SplitsMergesAndCleans) {
  struct Case {
    std::string url, user, pass;
    std::string wantUser, wantPass, wantClean;
  } cases[] = {
      {"rtsp://ad%20min:p%40ss%3Aw@cam:554/live", "", "", "ad min", "p@ss:w", "rtsp://cam:554/live"},
      {"rtsp://admin@cam/live", "", "", "admin", "", "rtsp://cam/live"},
      {"rtsp://:secret@cam/live", "", "", "", "secret", "rtsp://cam/live"},
      // Explicit values replace each field independently.
      {"rtsp://u:p@cam/live", "other", "", "other", "p", "rtsp://cam/live"},
      {"rtsp://u:p@cam/live", "", "other", "u", "other", "rtsp://cam/live"},
      {"rtsp://cam/live", "flag user", "flag:pass", "flag user", "flag:pass", "rtsp://cam/live"},
      {"rtsp://cam/live", "", "", "", "", "rtsp://cam/live"},
      {"RTSP://Cam.Example:8554/Path", "", "", "", "", "rtsp://Cam.Example:8554/Path"},
      {"rtsp://u:p@cam:554/a/b?channel=1&subtype=0#frag", "", "", "u", "p",
       "rtsp://cam:554/a/b?channel=1&subtype=0"},
      {"rtsp://cam/live?", "", "", "", "", "rtsp://cam/live"},
      {"rtsp://u:p@[fe80::1]:8554/s", "", "", "u", "p", "rtsp://[fe80::1]:8554/s"},
      {"/bare/path", "", "", "", "", "/bare/path"},
      {"rtsp:opaque", "", "", "", "", "rtsp:"},
      // The path is re-encoded from its decoded form.
      {"rtsp://cam/a%2Fb/c%20d", "", "", "", "", "rtsp://cam/a/b/c%20d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = ExtractCredentials(c.url, c.user, c.pass);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Credentials.Username, c.wantUser);
    EXPECT_EQ(got->Credentials.Password, c.wantPass);
    EXPECT_EQ(got->Credentials.HasCredentials(), !c.wantUser.empty() || !c.wantPass.empty());
    EXPECT_EQ(got->CleanURL, c.wantClean);
  }
}

TEST(ExtractCredentials, ParseErrorHidesPassword) {
  auto got = ExtractCredentials("rtsp://admin:hunter2@cam:abc/live", "", "");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            R"(parse "rtsp://admin:xxxxx@cam:abc/live": invalid port ":abc" after host)");
  // A scheme cannot start with a digit, so an address without one is caught.
  got = ExtractCredentials("192.168.1.10:554/live", "", "");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            R"(parse "192.168.1.10:554/live": first path segment in URL cannot contain colon)");
}

// A password with an unescaped "/", "?" or "#" would put the user name in
// the host's place and the password in the path, query or fragment. It is
// refused before anything is looked up, and no part of it shows.
TEST(ExtractCredentials, RefusesPasswordsThatWouldLeak) {
  struct Case {
    std::string url;
    std::string shown;  // the URL as the error quotes it
  } cases[] = {
      {"rtsp://admin:1234/abcd@192.168.1.10/stream", "rtsp://admin:xxxxx@192.168.1.10/stream"},
      {"rtsp://admin:12?34@cam/stream", "rtsp://admin:xxxxx@cam/stream"},
      {"rtsp://admin:12#34@cam/stream", "rtsp://admin:xxxxx@cam/stream"},
      {"rtsp://admin:a/b/c@cam:554/stream", "rtsp://admin:xxxxx@cam:554/stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = ExtractCredentials(c.url, "", "");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "parse \"" + c.shown + R"(": password holds an unescaped "/", "?" or "#")");
  }
  // Escaped, the same passwords work; an "@" in a path with no user
  // information in front is left alone when no port could be a password.
  for (std::string url : {"rtsp://admin:1234%2Fabcd@192.168.1.10/stream", "rtsp://admin:12%3F34%2334@cam/stream",
                          "rtsp://cam/archive/user@site/stream", "rtsp://u:p@cam:554/a?mail=a@b"}) {
    EXPECT_TRUE(ExtractCredentials(url, "", "").has_value()) << url;
  }
  auto escaped = ExtractCredentials("rtsp://admin:1234%2Fabcd@192.168.1.10/stream", "", "");
  EXPECT_EQ(escaped->Credentials.Password, "1234/abcd");
  EXPECT_EQ(escaped->CleanURL, "rtsp://192.168.1.10/stream");
}

TEST(ExtractCredentials, RefusesLineEndsInCredentials) {
  struct Case {
    std::string url, user, pass, err;
  } cases[] = {
      {"rtsp://ad%0D%0Amin:p@cam/s", "", "", "invalid credentials: the user name holds a line end (CR or LF)"},
      {"rtsp://admin:p%0Aw@cam/s", "", "", "invalid credentials: the password holds a line end (CR or LF)"},
      {"rtsp://cam/s", "ad\rmin", "", "invalid credentials: the user name holds a line end (CR or LF)"},
      {"rtsp://cam/s", "", "se\ncret", "invalid credentials: the password holds a line end (CR or LF)"},
  };
  for (const auto& c : cases) {
    auto got = ExtractCredentials(c.url, c.user, c.pass);
    ASSERT_FALSE(got.has_value()) << c.url;
    EXPECT_EQ(got.error().Message(), c.err);
  }
  // Flags that replace a bad URL value make it good again.
  EXPECT_TRUE(ExtractCredentials("rtsp://ad%0Amin:p@cam/s", "admin", ""));
  EXPECT_TRUE(CheckCredentials({"admin", "p"}));
  EXPECT_FALSE(CheckCredentials({"admin", "p\r"}));
}

TEST(ExtractCredentials, WrittenBackUserWithEmptyPasswordStillRedacts) {
  auto got = ExtractCredentials("rtsp://cam/live", "admin", "");
  ASSERT_TRUE(got.has_value());
  auto u = base::ParseURL("rtsp://cam/live");
  ASSERT_TRUE(u.has_value());
  u->SetUser(got->Credentials.Username, got->Credentials.Password);
  EXPECT_EQ(u->Redacted(), "rtsp://admin:xxxxx@cam/live");
}

}  // namespace
}  // namespace vistrel::rtsp

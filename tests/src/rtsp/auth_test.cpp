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

/*
 * Checks the digest calculation, the judging of Authorization headers and the challenge strings
 * without starting a camera. The first test compares DigestResponse with published answers. The
 * table test then builds its digest headers with that same function, so a hash error shared by
 * both sides would show in the first test and not in the table. CheckAuthorization returns an
 * empty string for acceptance or the reason for refusal, and the table compares that text exactly.
 */
#include "tools/testcam/auth.h"

#include <gtest/gtest.h>

namespace vistrel::testcam {
namespace {

// RFC 7616 §3.9.1.
TEST(DigestResponse, MatchesTheRFCExample) {
  const char* nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
  const char* cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
  EXPECT_EQ(DigestResponse("MD5", "Mufasa", "http-auth@example.org", "Circle of Life", "GET", "/dir/index.html",
                           nonce, "auth", "00000001", cnonce),
            "8ca523f5e9506fed4657c9700eebdbec");
  EXPECT_EQ(DigestResponse("SHA-256", "Mufasa", "http-auth@example.org", "Circle of Life", "GET",
                           "/dir/index.html", nonce, "auth", "00000001", cnonce),
            "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1");
}

TEST(CheckAuthorization, AcceptsOnlyTheRightAnswerToAnOfferedScheme) {
  const std::string uri = "rtsp://127.0.0.1:554/stream";
  // Leaves out qop, cnonce and the nonce count, so these cases cover the short form of the digest.
  // An algorithm parameter is written for SHA-256 alone; the MD5 cases therefore also show that a
  // header naming no algorithm is taken as MD5.
  auto digest = [&](const char* alg, const char* pass, const std::string& u, const char* nonce) {
    return std::string("Digest username=\"user\", realm=\"cam\", nonce=\"") + nonce + "\", uri=\"" + u +
           "\", response=\"" + DigestResponse(alg, "user", "cam", pass, "DESCRIBE", u, nonce) + "\"" +
           (std::string(alg) == "SHA-256" ? ", algorithm=SHA-256" : "");
  };
  struct Case {
    AuthMode mode;
    std::string header;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {AuthMode::kDigest, digest("MD5", "pass", uri, "n1"), ""},
      {AuthMode::kDigest, digest("MD5", "wrong", uri, "n1"), "wrong user or password"},
      {AuthMode::kDigest, digest("MD5", "pass", uri, "n2"), "unknown nonce"},
      {AuthMode::kDigest, digest("MD5", "pass", uri + "/other", "n1"),
       "uri " + uri + "/other is not the request URI"},
      {AuthMode::kDigest, digest("SHA-256", "pass", uri, "n1"), "algorithm SHA-256 not offered"},
      {AuthMode::kDigestSHA256, digest("SHA-256", "pass", uri, "n1"), ""},
      {AuthMode::kDigestSHA256, digest("MD5", "pass", uri, "n1"), "algorithm MD5 not offered"},
      {AuthMode::kDigest, "Basic dXNlcjpwYXNz", "scheme not offered"},
      {AuthMode::kBasic, "Basic dXNlcjpwYXNz", ""},
      {AuthMode::kBasic, "Basic dXNlcjpwYXNx", "wrong user or password"},
      {AuthMode::kBasic, "Basic ???", "basic credentials are not base64"},
      {AuthMode::kBoth, "Basic dXNlcjpwYXNz", ""},
      {AuthMode::kBoth, digest("MD5", "pass", uri, "n1"), ""},
  };
  for (const auto& c : cases) {
    const AuthConfig cfg{c.mode, "user", "pass", "cam"};
    // The callback knows one nonce, "n1". The "n2" case carries a response correctly computed for
    // its own nonce, so nothing but this callback can refuse it.
    EXPECT_EQ(CheckAuthorization(cfg, c.header, "DESCRIBE", uri, [](std::string_view n) { return n == "n1"; }),
              c.want)
        << c.header;
  }
}

// The vectors are compared whole, so the order of the challenges counts as well as their text.
TEST(Challenges, OfferBasicBeforeDigestWhenBoth) {
  const AuthConfig both{AuthMode::kBoth, "u", "p", "cam"};
  EXPECT_EQ(Challenges(both, "abc"),
            (std::vector<std::string>{"Basic realm=\"cam\"", "Digest realm=\"cam\", nonce=\"abc\""}));
  const AuthConfig sha{AuthMode::kDigestSHA256, "u", "p", "cam"};
  EXPECT_EQ(Challenges(sha, "abc"),
            (std::vector<std::string>{"Digest realm=\"cam\", nonce=\"abc\", algorithm=SHA-256"}));
}

}  // namespace
}  // namespace vistrel::testcam

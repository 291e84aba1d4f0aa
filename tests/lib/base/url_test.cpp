#include "lib/base/url.h"

#include <gtest/gtest.h>

#include <random>

namespace vistrel::base {
namespace {

URL mustParse(std::string_view s) {
  auto u = ParseURL(s);
  EXPECT_TRUE(u.has_value()) << s << ": " << (u ? "" : u.error().Message());
  return u ? *u : URL{};
}

TEST(URL, ParsesComponentsAndWritesThemBack) {
  struct Case {
    std::string in;
    URL want;
    std::string str;  // String(); empty means same as `in`
  };
  auto mk = [](auto fill) {
    URL u;
    fill(u);
    return u;
  };
  const Case cases[] = {
      {"rtsp://admin:s3cret@cam.local:554/Streaming/Channels/101?transport=tcp#top",
       mk([](URL& u) {
         u.scheme = "rtsp", u.hasUser = true, u.username = "admin", u.password = "s3cret";
         u.hasPassword = true, u.host = "cam.local:554", u.path = "/Streaming/Channels/101";
         u.rawQuery = "transport=tcp", u.fragment = "top";
       }),
       ""},
      // User without ":" has no password at all.
      {"rtsp://admin@cam/x", mk([](URL& u) {
         u.scheme = "rtsp", u.hasUser = true, u.username = "admin", u.host = "cam", u.path = "/x";
       }),
       ""},
      {"rtsp://:pw@cam/", mk([](URL& u) {
         u.scheme = "rtsp", u.hasUser = true, u.password = "pw", u.hasPassword = true;
         u.host = "cam", u.path = "/";
       }),
       ""},
      {"rtsp://us%40er:p%3A%2Fss@cam", mk([](URL& u) {
         u.scheme = "rtsp", u.hasUser = true, u.username = "us@er", u.password = "p:/ss";
         u.hasPassword = true, u.host = "cam";
       }),
       ""},
      {"RTSP://Cam.Local:8554/Live", mk([](URL& u) {
         u.scheme = "rtsp", u.host = "Cam.Local:8554", u.path = "/Live";
       }),
       "rtsp://Cam.Local:8554/Live"},
      {"rtsp://[fe80::1%25eth0]:8554/live", mk([](URL& u) {
         u.scheme = "rtsp", u.host = "[fe80::1%eth0]:8554", u.path = "/live";
       }),
       ""},
      {"rtsp://cam/s?", mk([](URL& u) {
         u.scheme = "rtsp", u.host = "cam", u.path = "/s", u.forceQuery = true;
       }),
       ""},
      // An encoded "/" is kept as written so the path can round-trip.
      {"rtsp://cam/a%2Fb/c%20d", mk([](URL& u) {
         u.scheme = "rtsp", u.host = "cam", u.path = "/a/b/c d", u.rawPath = "/a%2Fb/c%20d";
       }),
       ""},
      {"rtsp://cam/x#a%20b!", mk([](URL& u) {
         u.scheme = "rtsp", u.host = "cam", u.path = "/x", u.fragment = "a b!";
       }),
       ""},
      {"/just/a/path", mk([](URL& u) { u.path = "/just/a/path"; }), ""},
      {"trackID=1", mk([](URL& u) { u.path = "trackID=1"; }), ""},
      {"//cam:554/x", mk([](URL& u) { u.host = "cam:554", u.path = "/x"; }), ""},
      {"///x", mk([](URL& u) { u.path = "///x"; }), ""},
      {"rtsp:opaque/x?q", mk([](URL& u) {
         u.scheme = "rtsp", u.opaque = "opaque/x", u.rawQuery = "q";
       }),
       ""},
      {"rtsp:/abs", mk([](URL& u) { u.scheme = "rtsp", u.path = "/abs", u.omitHost = true; }), ""},
      {"rtsp://@cam", mk([](URL& u) { u.scheme = "rtsp", u.hasUser = true, u.host = "cam"; }), ""},
      {"*", mk([](URL& u) { u.path = "*"; }), ""},
      {"", URL{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const URL u = mustParse(c.in);
    EXPECT_EQ(u, c.want);
    EXPECT_EQ(u.String(), c.str.empty() ? c.in : c.str);
  }
}

TEST(URL, ParseErrorsNameTheInputAndReason) {
  struct Case {
    std::string in;
    std::string err;
  } cases[] = {
      {"://cam/x", R"(parse "://cam/x": missing protocol scheme)"},
      {"rtsp://[::1/x", R"(parse "rtsp://[::1/x": missing ']' in host)"},
      {"rtsp://cam:x/", R"(parse "rtsp://cam:x/": invalid port ":x" after host)"},
      {"rtsp://cam:55a4/", R"(parse "rtsp://cam:55a4/": invalid port ":55a4" after host)"},
      {"rtsp://[::1]x/", R"(parse "rtsp://[::1]x/": invalid port "x" after host)"},
      {"192.168.1.10:554/live",
       R"(parse "192.168.1.10:554/live": first path segment in URL cannot contain colon)"},
      {"rtsp://cam/%zz", R"(parse "rtsp://cam/%zz": invalid URL escape "%zz")"},
      {"rtsp://cam/a%4", R"(parse "rtsp://cam/a%4": invalid URL escape "%4")"},
      {"rtsp://cam%41/", R"(parse "rtsp://cam%41/": invalid URL escape "%41")"},
      {"rtsp://ca m/", R"(parse "rtsp://ca m/": invalid character " " in host name)"},
      {"rtsp://a b@cam/", R"(parse "rtsp://a b@cam/": invalid userinfo)"},
      {"rtsp://cam/\n", R"(parse "rtsp://cam/\n": invalid control character in URL)"},
      // The input is quoted up to "#", unless the fault is in the fragment.
      {"rtsp://cam/%zz#x", R"(parse "rtsp://cam/%zz": invalid URL escape "%zz")"},
      {"rtsp://cam/x#%zz", R"(parse "rtsp://cam/x#%zz": invalid URL escape "%zz")"},
      // Passwords never show, wherever the fault is.
      {"rtsp://admin:secret@cam:x/",
       R"(parse "rtsp://admin:xxxxx@cam:x/": invalid port ":x" after host)"},
      {"rtsp://admin:secret@cam/%zz#secret",
       R"(parse "rtsp://admin:xxxxx@cam/%zz": invalid URL escape "%zz")"},
      {"rtsp://admin:secret@cam/x#%zz",
       R"(parse "rtsp://admin:xxxxx@cam/x#%zz": invalid URL escape "%zz")"},
      {"rtsp://admin:se%zzcret@cam/",
       R"(parse "rtsp://admin:xxxxx@cam/": invalid URL escape "xxxxx")"},
      {"://admin:secret@cam", R"(parse "://admin:xxxxx@cam": missing protocol scheme)"},
      {"rtsp://admin:secret@[::1/", R"(parse "rtsp://admin:xxxxx@[::1/": missing ']' in host)"},
      // Unescaped "/", "?" or "#" in a password cut the authority short; the
      // guessed password is blanked in the input and in the reason.
      {"rtsp://admin:sec/ret@cam/",
       R"(parse "rtsp://admin:xxxxx@cam/": invalid port "xxxxx" after host)"},
      {"rtsp://admin:sec?ret@cam/",
       R"(parse "rtsp://admin:xxxxx@cam/": invalid port "xxxxx" after host)"},
      {"rtsp://admin:sec#ret@cam/",
       R"(parse "rtsp://admin:xxxxx": invalid port "xxxxx" after host)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().Message(), c.err);
    EXPECT_FALSE(u.error().Contains("secret"));
    EXPECT_FALSE(u.error().Contains("sec"));
  }
}

TEST(URL, APathStartingWithTwoSlashesNeverReadsBackAsAHost) {
  for (std::string in : {std::string("rtsp:/%2Fevil/\xff"), std::string("rtsp:/%2F%2Fx/y\xfe")}) {
    auto u = ParseURL(in);
    ASSERT_TRUE(u.has_value()) << in;
    auto again = ParseURL(u->String());
    ASSERT_TRUE(again.has_value()) << u->String();
    EXPECT_EQ(again->host, "") << u->String();
    EXPECT_EQ(again->path, u->path);
    EXPECT_EQ(again->String(), u->String());
  }
}

TEST(URL, Accessors) {
  struct Case {
    std::string in, hostname, port, requestURI;
  } cases[] = {
      {"rtsp://cam.local:554/a/b?x=1", "cam.local", "554", "/a/b?x=1"},
      {"rtsp://cam.local/", "cam.local", "", "/"},
      {"rtsp://cam.local", "cam.local", "", "/"},
      {"rtsp://[::1]:8554/s?", "::1", "8554", "/s?"},
      {"rtsp://[::1]/s", "::1", "", "/s"},
      {"rtsp://cam:/s", "cam", "", "/s"},
      {"rtsp://cam/a%2Fb", "cam", "", "/a%2Fb"},
      {"rtsp://cam/a b", "cam", "", "/a%20b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const URL u = mustParse(c.in);
    EXPECT_EQ(u.Hostname(), c.hostname);
    EXPECT_EQ(u.Port(), c.port);
    EXPECT_EQ(u.RequestURI(), c.requestURI);
  }
  EXPECT_TRUE(mustParse("rtsp://cam").IsAbs());
  EXPECT_FALSE(mustParse("/cam").IsAbs());
}

TEST(URL, RedactedHidesOnlyAPresentPassword) {
  EXPECT_EQ(mustParse("rtsp://u:p@cam/x").Redacted(), "rtsp://u:xxxxx@cam/x");
  EXPECT_EQ(mustParse("rtsp://u:@cam/x").Redacted(), "rtsp://u:xxxxx@cam/x");
  EXPECT_EQ(mustParse("rtsp://u@cam/x").Redacted(), "rtsp://u@cam/x");
  EXPECT_EQ(mustParse("rtsp://cam/x").Redacted(), "rtsp://cam/x");

  URL u = mustParse("rtsp://old:pw@cam/x");
  u.SetUser("new user", "");
  EXPECT_EQ(u.String(), "rtsp://new%20user:@cam/x");
  EXPECT_EQ(u.Redacted(), "rtsp://new%20user:xxxxx@cam/x");
  u.SetUser("a@b", "p:w/?");
  EXPECT_EQ(u.String(), "rtsp://a%40b:p%3Aw%2F%3F@cam/x");
  EXPECT_EQ(mustParse(u.String()), u);
}

TEST(URL, ResolveReferenceFollowsRFC3986Examples) {
  // RFC 3986 §5.4.1 and §5.4.2.
  const URL base = mustParse("http://a/b/c/d;p?q");
  struct Case {
    std::string ref, want;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(base.ResolveReference(mustParse(c.ref)).String(), c.want);
  }
  // Track controls against a session base keep the base's credentials and port.
  EXPECT_EQ(mustParse("rtsp://u:p@cam:554/live/").ResolveReference(mustParse("trackID=1")).String(),
            "rtsp://u:p@cam:554/live/trackID=1");
  EXPECT_EQ(mustParse("rtsp://cam").ResolveReference(mustParse("trackID=1")).String(),
            "rtsp://cam/trackID=1");
}

TEST(URL, EscapeHelpersAndQueries) {
  EXPECT_EQ(PathEscape("a b/c;d?e@f"), "a%20b%2Fc%3Bd%3Fe@f");
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(QueryUnescape("a+b%26c").value(), "a b&c");
  EXPECT_EQ(PathUnescape("a+b%2F").value(), "a+b/");
  EXPECT_EQ(QueryUnescape("%g1").error().Message(), R"(invalid URL escape "%g1")");

  auto q = ParseQuery("b=2&a=1&&c=%20+x&a=0&d");
  ASSERT_TRUE(q.has_value());
  const QueryValues want = {{"b", "2"}, {"a", "1"}, {"c", "  x"}, {"a", "0"}, {"d", ""}};
  EXPECT_EQ(*q, want);
  EXPECT_EQ(EncodeQuery(*q), "a=1&a=0&b=2&c=++x&d=");
  EXPECT_EQ(EncodeQuery({}), "");

  EXPECT_EQ(ParseQuery("a=1;b=2").error().Message(), "invalid semicolon separator in query");
  EXPECT_EQ(ParseQuery("a=%zz").error().Message(), R"(invalid URL escape "%zz")");
}

// Random inputs over the characters that steer the parser: whatever the
// parse makes of them, a written URL must read back the same, and a password
// must not reach an error text.
TEST(URL, RandomInputsRoundTripAndNeverLeakPassword) {
  static constexpr std::string_view kAlphabet = "ab09:/@?#%[]. -+;=~!\t2F5";
  std::mt19937 rng(20240611);
  auto randomText = [&](std::size_t maxLen) {
    std::string s(rng() % (maxLen + 1), ' ');
    for (char& c : s) c = kAlphabet[rng() % kAlphabet.size()];
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::string text = (i % 2 ? "rtsp://u:SECRET" : "") + randomText(16);
    SCOPED_TRACE(text);
    auto u = ParseURL(text);
    if (!u) {
      if (text.find('@') != std::string::npos) {
        EXPECT_FALSE(u.error().Contains("ECR"));
      }
      continue;
    }
    const std::string written = u->String();
    auto again = ParseURL(written);
    ASSERT_TRUE(again.has_value()) << written << ": " << again.error().Message();
    EXPECT_EQ(again->String(), written);
    EXPECT_EQ(again->path, u->path);
    EXPECT_EQ(again->password, u->password);
  }
}

}  // namespace
}  // namespace vistrel::base

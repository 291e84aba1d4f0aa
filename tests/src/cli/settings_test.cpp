#include "src/cli/settings.h"

#include <chrono>

#include <gtest/gtest.h>

namespace vistrel::cli {
namespace {

using namespace std::chrono_literals;

BridgeFlags withURL(std::string url) {
  BridgeFlags f = DefaultBridgeFlags();
  f.RTSPURL = std::move(url);
  return f;
}

Settings settle(const BridgeFlags& f) {
  auto s = NewSettings(f);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s ? s->Value : Settings{};
}

// The flags show the settings' defaults, and the defaults settle back into
// themselves without a warning.
TEST(NewSettings, DefaultsAgreeWithTheFlags) {
  auto s = NewSettings(withURL("rtsp://cam/stream"));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_TRUE(s->Warnings.empty());
  const Settings want;
  EXPECT_EQ(s->Value.Transport, want.Transport);
  EXPECT_EQ(s->Value.Timeout, want.Timeout);
  EXPECT_EQ(s->Value.Listen, want.Listen);
  EXPECT_EQ(s->Value.Reconnect, want.Reconnect);
  EXPECT_EQ(s->Value.ReconnectMax, want.ReconnectMax);
  EXPECT_EQ(s->Value.SegmentDuration, want.SegmentDuration);
  EXPECT_EQ(s->Value.PlaylistSize, want.PlaylistSize);
  EXPECT_EQ(s->Value.LogLevel, want.LogLevel);
  EXPECT_EQ(s->Value.NoANSI, want.NoANSI);
  EXPECT_EQ(s->Value.LowLatency, want.LowLatency);
  EXPECT_EQ(s->Value.Audio, want.Audio);
  EXPECT_TRUE(want.Audio);
  EXPECT_EQ(s->Value.H265, want.H265);
  EXPECT_FALSE(want.H265);
  EXPECT_EQ(want.Timeout, 10s);
  EXPECT_EQ(want.PlaylistSize, 3);
}

TEST(NewSettings, KeepsTheOtherSettingsAndDefaultsZeros) {
  BridgeFlags f = withURL("rtsp://cam/s");
  f.Timeout = 5s;
  f.Listen = "127.0.0.1:9000";
  f.Reconnect = false;
  f.ReconnectMax = 1min;
  f.SegmentDuration = 4s;
  f.PlaylistSize = 7;
  f.NoANSI = true;
  f.LowLatency = true;
  f.Audio = false;
  f.H265 = true;
  Settings s = settle(f);
  EXPECT_EQ(s.Camera.String(), "rtsp://cam/s");
  EXPECT_EQ(s.Timeout, 5s);
  EXPECT_EQ(s.Listen, "127.0.0.1:9000");
  EXPECT_FALSE(s.Reconnect);
  EXPECT_EQ(s.ReconnectMax, 1min);
  EXPECT_EQ(s.SegmentDuration, 4s);
  EXPECT_EQ(s.PlaylistSize, 7);
  EXPECT_TRUE(s.NoANSI);
  EXPECT_TRUE(s.LowLatency);
  EXPECT_FALSE(s.Audio);
  EXPECT_TRUE(s.H265);

  f.Timeout = 0s;
  f.SegmentDuration = 0s;
  f.PlaylistSize = 0;
  s = settle(f);
  EXPECT_EQ(s.Timeout, 10s);
  EXPECT_EQ(s.SegmentDuration, 2s);
  EXPECT_EQ(s.PlaylistSize, 7);
}

// Words fold case; an unknown one keeps the old fallback but says so once.
TEST(NewSettings, WordsAndTheirFallbacks) {
  struct Case {
    const char* transport;
    const char* level;
    rtsp::TransportType wantTransport;
    log::Level wantLevel;
    std::vector<std::string> warnings;
  } cases[] = {
      {"UDP", "DEBUG", rtsp::TransportUDP, log::LevelDebug, {}},
      {"auto", "Warning", rtsp::TransportAuto, log::LevelWarn, {}},
      {"tcp", "error", rtsp::TransportTCP, log::LevelError, {}},
      {"udpp", "info", rtsp::TransportTCP, log::LevelInfo, {"unknown transport \"udpp\", using tcp"}},
      {"quic", "verbose", rtsp::TransportTCP, log::LevelInfo,
       {"unknown transport \"quic\", using tcp", "unknown log level \"verbose\", using info"}},
      {"", "", rtsp::TransportTCP, log::LevelInfo,
       {"unknown transport \"\", using tcp", "unknown log level \"\", using info"}},
  };
  for (const auto& c : cases) {
    BridgeFlags f = withURL("rtsp://cam/stream");
    f.Transport = c.transport;
    f.LogLevel = c.level;
    auto s = NewSettings(f);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Value.Transport, c.wantTransport) << c.transport;
    EXPECT_EQ(s->Value.LogLevel, c.wantLevel) << c.level;
    EXPECT_EQ(s->Warnings, c.warnings);
  }
}

// The URL's user information and the flags merge field by field; only the
// camera URL carries the result, the clean URL none of it.
TEST(NewSettings, CredentialsMergeIntoTheCameraURLOnly) {
  struct Case {
    const char* url;
    const char* user;
    const char* pass;
    const char* wantUser;
    const char* wantPass;
    bool hasUser;
    const char* clean;
  } cases[] = {
      {"rtsp://cam/stream", "", "", "", "", false, "rtsp://cam/stream"},
      {"rtsp://cam/stream", "admin", "", "admin", "", true, "rtsp://cam/stream"},
      {"rtsp://cam/stream", "", "secret", "", "secret", true, "rtsp://cam/stream"},
      {"rtsp://u:p@cam/live", "other", "", "other", "p", true, "rtsp://cam/live"},
      {"rtsp://u:p@cam/live", "", "other", "u", "other", true, "rtsp://cam/live"},
      {"rtsp://ad%20min:p%40ss@cam:554/a?channel=1#frag", "", "", "ad min", "p@ss", true,
       "rtsp://cam:554/a?channel=1"},
  };
  for (const auto& c : cases) {
    BridgeFlags f = withURL(c.url);
    f.User = c.user;
    f.Pass = c.pass;
    Settings s = settle(f);
    EXPECT_EQ(s.Camera.hasUser, c.hasUser) << c.url;
    EXPECT_EQ(s.Camera.username, c.wantUser) << c.url;
    EXPECT_EQ(s.Camera.password, c.wantPass) << c.url;
    EXPECT_EQ(s.CleanURL, c.clean) << c.url;
  }
}

// What no retry can mend is refused here, with the texts users have seen
// so far and never the password.
TEST(NewSettings, RefusalsAndTheirTexts) {
  struct Case {
    const char* url;
    const char* user;
    const char* pass;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {"", "", "", "--rtsp flag is required"},
      {"rtsp://127.0.0.1:port/stream", "", "", R"(parse "rtsp://127.0.0.1:port/stream": invalid port ":port" after host)"},
      {"http://127.0.0.1/stream", "", "",
       "unsupported scheme: http (the camera URL must start with rtsp:// or rtsps://)"},
      {"127.0.0.1:554/stream", "", "",
       R"(parse "127.0.0.1:554/stream": first path segment in URL cannot contain colon)"},
      {"/bare/path", "", "", "unsupported scheme: (none) (the camera URL must start with rtsp:// or rtsps://)"},
      {"rtsp:///stream", "", "", "the camera URL has no host"},
      {"rtsp://127.0.0.1:0/stream", "", "", R"(invalid port "0" in the camera URL (1 to 65535))"},
      {"rtsp://127.0.0.1:65536/stream", "", "", R"(invalid port "65536" in the camera URL (1 to 65535))"},
      {"rtsp://[::1]:99999/stream", "", "", R"(invalid port "99999" in the camera URL (1 to 65535))"},
      {"rtsp://127.0.0.1:0000554/stream", "", "", R"(invalid port "0000554" in the camera URL (1 to 65535))"},
      {"rtsp://127.0.0.1:65535/stream", "", "", nullptr},
      {"rtsp://127.0.0.1:00554/stream", "", "", nullptr},
      {"rtsp://127.0.0.1:/stream", "", "", nullptr},
      {"RTSPS://camera.example/stream?channel=1#x", "", "", nullptr},
      {"rtsp://[::1]/stream", "", "", nullptr},
      {"rtsp://admin:hunter2@[::1/s", "", "", R"(parse "rtsp://admin:xxxxx@[::1/s": missing ']' in host)"},
      {"rtsp://admin:12/34@cam/s", "", "",
       R"(parse "rtsp://admin:xxxxx@cam/s": password holds an unescaped "/", "?" or "#")"},
      {"rtsp://cam/s", "ad\nmin", "", "invalid credentials: the user name holds a line end (CR or LF)"},
      {"rtsp://cam/s", "", "pa\rss", "invalid credentials: the password holds a line end (CR or LF)"},
      {"rtsp://u%0A:p@cam/s", "", "", "invalid credentials: the user name holds a line end (CR or LF)"},
  };
  for (const auto& c : cases) {
    BridgeFlags f = withURL(c.url);
    f.User = c.user;
    f.Pass = c.pass;
    auto s = NewSettings(f);
    if (c.want == nullptr) {
      EXPECT_TRUE(s.has_value()) << c.url << ": " << s.error().Message();
    } else {
      ASSERT_FALSE(s.has_value()) << c.url;
      EXPECT_EQ(s.error().Message(), c.want) << c.url;
    }
  }
}

// Only a URL that starts with no scheme at all is told what to start with;
// other refusals already name what is wrong, and the parser's words stay.
TEST(Hint, SaysWhatAURLWithoutSchemeMustStartWith) {
  const std::string mustStart =
      "the camera URL must start with rtsp:// or rtsps://, for example rtsp://192.168.1.100:554/stream1";
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:554/stream", true},
      {"[::1]:554/stream", true},
      {"admin:pw@10.0.0.2:554/s", false},  // "admin:" reads as a scheme, refused by name
      {"rtsp://127.0.0.1:port/stream", false},
      {"http://127.0.0.1/stream", false},
      {"/bare/path", false},
  };
  for (const auto& [url, hinted] : cases) {
    auto s = NewSettings(withURL(url));
    ASSERT_FALSE(s.has_value()) << url;
    EXPECT_EQ(s.error().Find<MissingScheme>() != nullptr, hinted) << url << ": " << s.error().Message();
    EXPECT_EQ(Hint(s.error()), hinted ? std::optional(mustStart) : std::nullopt) << url;
  }
  EXPECT_EQ(Hint(base::Error("first path segment in URL cannot contain colon")), std::nullopt)
      << "decided by the detail, not the text";
}

}  // namespace
}  // namespace vistrel::cli

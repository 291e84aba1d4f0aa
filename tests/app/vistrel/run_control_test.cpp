#include "app/vistrel/run_control.h"

#include <chrono>

#include <gtest/gtest.h>

#include "src/log/logger.h"
#include "src/rtsp/errors.h"

namespace vistrel::app {
namespace {

using namespace std::chrono_literals;

TEST(GetExitCode, ByKindAnywhereInTheChain) {
  auto kind = [](rtsp::ErrorCode c) { return rtsp::NewRTSPError(c, "failed", std::nullopt); };
  struct Case {
    const char* name;
    std::optional<base::Error> err;
    int want;
  };
  const Case cases[] = {
      {"none", std::nullopt, 0},
      {"plain", base::Error("listen tcp :8000: address already in use"), 1},
      {"unknown kind", kind(rtsp::ErrorCodeUnknown), 1},
      {"auth", kind(rtsp::ErrorCodeAuthFailed), 2},
      {"refused", kind(rtsp::ErrorCodeConnectionRefused), 3},
      {"timeout", kind(rtsp::ErrorCodeTimeout), 4},
      {"codec", kind(rtsp::ErrorCodeUnsupportedCodec), 5},
      {"wrapped timeout", base::Wrap("attempt", base::Wrap("connect", kind(rtsp::ErrorCodeTimeout))),
       4},
      {"kind as a cause of a plain error",
       base::Error("outer", rtsp::NewRTSPError(rtsp::ErrorCodeAuthFailed, "x", std::nullopt)), 2},
      {"kind out of range", kind(static_cast<rtsp::ErrorCode>(9)), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(getExitCode(c.err), c.want) << c.name;
}

RunSettings settle(const std::string& user, const std::string& pass,
                   const std::string& transport) {
  auto s = newRunSettings("rtsp://cam/stream", user, pass, transport, 10s, ":8000", true, 30s, 2s,
                          3);
  EXPECT_TRUE(s.has_value());
  return s ? *s : RunSettings{};
}

TEST(NewRunSettings, CredentialsOnlyFromExplicitFlags) {
  EXPECT_FALSE(settle("", "", "tcp").Credentials.has_value());

  auto userOnly = settle("admin", "", "tcp").Credentials;
  ASSERT_TRUE(userOnly.has_value());
  EXPECT_EQ(userOnly->Username, "admin");
  EXPECT_EQ(userOnly->Password, "");

  auto passOnly = settle("", "secret", "tcp").Credentials;
  ASSERT_TRUE(passOnly.has_value());
  EXPECT_EQ(passOnly->Username, "");
  EXPECT_EQ(passOnly->Password, "secret");
}

TEST(NewRunSettings, TransportWordIsNormalised) {
  EXPECT_EQ(settle("", "", "UDP").Transport, rtsp::TransportUDP);
  EXPECT_EQ(settle("", "", "auto").Transport, rtsp::TransportAuto);
  EXPECT_EQ(settle("", "", "quic").Transport, rtsp::TransportTCP);
}

TEST(NewRunSettings, KeepsTheOtherSettings) {
  auto s = newRunSettings("rtsp://cam/s", "", "", "tcp", 5s, "127.0.0.1:9000", false, 1min, 4s, 7);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->RTSPURL, "rtsp://cam/s");
  EXPECT_EQ(s->Timeout, 5s);
  EXPECT_EQ(s->Listen, "127.0.0.1:9000");
  EXPECT_FALSE(s->Reconnect);
  EXPECT_EQ(s->ReconnectMax, 1min);
  EXPECT_EQ(s->SegmentDuration, 4s);
  EXPECT_EQ(s->PlaylistSize, 7);
}

TEST(RunBridge, AppliesLogSettingsBeforeRefusingAnEmptyURL) {
  auto st = runBridge("", "", "", "tcp", 10s, ":8000", true, 30s, 2s, 3, "debug", true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "--rtsp flag is required");
  EXPECT_EQ(log::Default().MinLevel(), log::LevelDebug);
  EXPECT_TRUE(log::Default().NoANSI());
}

TEST(RunBridge, AnUnparsableURLFailsToCreateTheBridge) {
  auto st = runBridge("rtsp://admin:hunter2@[::1/s", "", "", "tcp", 10s, "127.0.0.1:0", true, 30s, 2s,
                      3, "info", true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "parse \"rtsp://admin:xxxxx@[::1/s\": missing ']' in host");
  EXPECT_EQ(getExitCode(st.error()), 1);
}

}  // namespace
}  // namespace vistrel::app

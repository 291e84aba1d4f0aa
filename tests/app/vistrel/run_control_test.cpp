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

cli::BridgeFlags flags(std::string url, std::string logLevel) {
  cli::BridgeFlags f = cli::DefaultBridgeFlags();
  f.RTSPURL = std::move(url);
  f.Listen = "127.0.0.1:0";
  f.LogLevel = std::move(logLevel);
  f.NoANSI = true;
  return f;
}

TEST(RunBridge, AppliesLogSettingsBeforeRefusingAnEmptyURL) {
  auto st = runBridge(flags("", "debug"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "--rtsp flag is required");
  EXPECT_EQ(log::Default().MinLevel(), log::LevelDebug);
  EXPECT_TRUE(log::Default().NoANSI());
}

TEST(RunBridge, AnUnparsableURLFailsToCreateTheBridge) {
  auto st = runBridge(flags("rtsp://admin:hunter2@[::1/s", "info"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "parse \"rtsp://admin:xxxxx@[::1/s\": missing ']' in host");
  EXPECT_EQ(getExitCode(st.error()), 1);
}

}  // namespace
}  // namespace vistrel::app

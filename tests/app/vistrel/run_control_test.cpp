/*
 * Calls runBridge with flags it must refuse, then checks the error text, the exit code and the
 * settings left in log::Default().
 */
#include "app/vistrel/run_control.h"

#include <chrono>

#include <gtest/gtest.h>

#include "src/log/logger.h"
#include "src/rtsp/errors.h"

namespace vistrel::app {
namespace {

using namespace std::chrono_literals;

cli::BridgeFlags flags(std::string url, std::string logLevel) {
  cli::BridgeFlags f = cli::DefaultBridgeFlags();
  f.RTSPURL = std::move(url);
  // Port 0 lets the system pick a free port, so no fixed one can clash.
  f.Listen = "127.0.0.1:0";
  f.LogLevel = std::move(logLevel);
  f.NoANSI = true;
  return f;
}

TEST(RunBridge, AppliesLogSettingsBeforeRefusingAnEmptyURL) {
  auto st = runBridge(flags("", "debug"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "--rtsp flag is required");
  // Read after the failed call: the flags must reach the logger even when the URL is refused.
  EXPECT_EQ(log::Default().MinLevel(), log::LevelDebug);
  EXPECT_TRUE(log::Default().NoANSI());
}

TEST(RunBridge, AnUnparsableURLFailsToCreateTheBridge) {
  // The "[" opens an IPv6 host that nothing closes, so parsing fails.
  auto st = runBridge(flags("rtsp://admin:hunter2@[::1/s", "info"));
  ASSERT_FALSE(st.has_value());
  // The message quotes the URL, so the password must appear masked as "xxxxx".
  EXPECT_EQ(st.error().Message(), "parse \"rtsp://admin:xxxxx@[::1/s\": missing ']' in host");
  EXPECT_EQ(rtsp::ExitCode(st.error()), 1);
}

}  // namespace
}  // namespace vistrel::app

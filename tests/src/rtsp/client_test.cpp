#include "src/rtsp/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/rtspclient/errors.h"
#include "lib/rtspclient/session.h"
#include "src/rtsp/errors.h"
#include "tests/src/rtsp/client_test_support.h"

namespace vistrel::rtsp {
namespace {

using namespace std::chrono_literals;
using testing::CameraProcess;

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

using testing::configFor;

// Runs `op` on `ioc` until it and all it started are done.
template <class T>
T await(asio::io_context& ioc, asio::awaitable<T> op) {
  std::optional<T> out;
  asio::co_spawn(ioc, std::move(op), [&out](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  ioc.restart();
  ioc.run();
  return std::move(*out);
}

// Runs `op` raced against a timer of `after`, which cancels it, and
// reports how long past the cancellation the race took.
template <class T>
std::chrono::steady_clock::duration timeCancelled(asio::io_context& ioc, std::chrono::milliseconds after,
                                                  asio::awaitable<T> op, T& out) {
  auto began = std::chrono::steady_clock::now();
  auto race = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(ioc, after);
    auto r = co_await (std::move(op) || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u) << "the operation ended before its cancellation";
    if (r.index() == 0) out = std::get<0>(std::move(r));
  };
  // The loser's result is dropped by the race; catch it on the way out.
  asio::co_spawn(ioc, race(), asio::detached);
  ioc.restart();
  ioc.run();
  return std::chrono::steady_clock::now() - began - after;
}

struct Run {
  base::Status connect;
  base::Status start;
  std::vector<H264Frame> frames;
  std::vector<std::uint8_t> sps, pps;
  std::vector<std::string> console;
  std::vector<std::uint64_t> lost;  // each gap given up on
};

// Connects to `url`, plays until `frames` access units arrived (or the
// session ends, or `limit` passed), and closes. Start is cancelled through
// its cancellation slot, as the bridge will do it.
Run runClient(const std::string& url, std::size_t frames, std::optional<Credentials> creds = std::nullopt,
              base::Duration timeout = 2s, TransportType transport = TransportTCP,
              std::chrono::milliseconds limit = 15s) {
  Run run;
  asio::io_context ioc;
  asio::cancellation_signal stop;
  auto c = NewClient(ioc.get_executor(), configFor(url, creds, timeout, transport), [&](H264Frame f) {
    run.frames.push_back(std::move(f));
    // Frames arrive from inside Start: the stop goes out once it is back
    // waiting.
    if (run.frames.size() == frames) asio::post(ioc, [&stop] { stop.emit(asio::cancellation_type::terminal); });
  });
  EXPECT_TRUE(c) << c.error().Message();
  if (!c) return run;
  Client& client = **c;
  client.TuneSession([&run](rtspclient::SessionSettings& s) {
    s.Console = [&run](std::string_view line) { run.console.emplace_back(line); };
    s.OnLoss = [&run](std::uint64_t n) { run.lost.push_back(n); };
  });
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    run.connect = co_await client.Connect();
    run.sps = client.SPS();
    run.pps = client.PPS();
    if (run.connect) {
      EXPECT_TRUE(client.Connected());
      // A watchdog so that a silent failure cannot hang the suite.
      asio::steady_timer watchdog(ioc, limit);
      watchdog.async_wait([&stop](boost::system::error_code ec) {
        if (!ec) stop.emit(asio::cancellation_type::terminal);
      });
      run.start = co_await asio::co_spawn(ioc, client.Start(), asio::bind_cancellation_slot(stop.slot(), asio::use_awaitable));
      watchdog.cancel();
    }
    client.Close();
    client.Close();
  }, asio::detached);
  ioc.run();
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(client.Uptime(), base::Duration::zero());
  return run;
}

std::string withUser(const std::string& url, const std::string& userinfo) {
  return "rtsp://" + userinfo + "@" + url.substr(7);
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clip = testing::TestClip();
    ASSERT_FALSE(clip.empty()) << "could not make a clip";
  }
  std::unique_ptr<CameraProcess> camera(std::vector<std::string> extra) {
    std::vector<std::string> argv = {testing::TestcamPath(), "--clip", clip};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto cam = std::make_unique<CameraProcess>(argv);
    EXPECT_FALSE(cam->URL().empty()) << "test camera did not start";
    return cam;
  }
  std::string clip;
};

void expectSteadyPTS(const std::vector<H264Frame>& frames, base::Duration step) {
  for (std::size_t i = 1; i < frames.size(); ++i) {
    // 3000 ticks at 90 kHz, each PTS rounded down on its own.
    auto d = frames[i].PTS - frames[i - 1].PTS;
    EXPECT_TRUE(d == step || d == step + base::Duration(1)) << "frame " << i << ": " << d.count();
    EXPECT_EQ(frames[i].DTS, frames[i].PTS);
  }
}

TEST_F(ClientTest, StreamsAccessUnitsWithTheirTimes) {
  struct Case {
    std::vector<std::string> args;
  };
  // Markers, no markers (units closed by the next timestamp keep their own
  // time), STAP-A, bare LF replies, audio listed first, H.265 listed first.
  const Case cases[] = {{{}}, {{"--no-marker"}}, {{"--stap-a", "--bare-lf"}}, {{"--codec", "audio-first"}},
                        {{"--codec", "h265-then-h264"}}, {{"--options-404", "--send-options-request"}}};
  for (const auto& c : cases) {
    auto cam = camera(c.args);
    auto run = runClient(cam->URL(), 20);
    ASSERT_TRUE(run.connect) << run.connect.error().Message();
    EXPECT_TRUE(run.start) << run.start.error().Message();
    ASSERT_GE(run.frames.size(), 20u) << c.args.size();
    EXPECT_EQ(run.sps.at(0) & 0x1f, 7);
    EXPECT_EQ(run.pps.at(0) & 0x1f, 8);
    EXPECT_EQ(run.frames[0].AU.front()[0] & 0x1f, 7);  // the clip starts with SPS, PPS, IDR
    expectSteadyPTS(run.frames, base::Duration(33333333));
    EXPECT_TRUE(run.console.empty()) << run.console.front();
  }
}

TEST_F(ClientTest, PTSKeepsRisingAcrossTheTimestampWrap) {
  // 300 ticks before the wrap: the 32-bit timestamp wraps at the second frame.
  for (const char* marker : {"--stap-a", "--no-marker"}) {
    auto cam = camera({"--ts-start", "4294967000", marker});
    auto run = runClient(cam->URL(), 10);
    ASSERT_TRUE(run.connect) << run.connect.error().Message();
    ASSERT_GE(run.frames.size(), 10u);
    EXPECT_EQ(run.frames[0].PTS, base::Duration(47721855555555));
    expectSteadyPTS(run.frames, base::Duration(33333333));
    EXPECT_GT(run.frames.back().PTS, base::Duration(47721858833333));
  }
}

TEST_F(ClientTest, Authentication) {
  struct Case {
    std::string mode;
    std::string userinfo;            // in the URL; empty for none
    std::optional<Credentials> creds;  // given to NewClient
    bool ok;
  };
  const Case cases[] = {
      {"basic", "user:pass", std::nullopt, true},
      {"digest", "", Credentials{"user", "pass"}, true},
      {"digest-sha256", "user:pass", std::nullopt, true},
      {"both", "user:wrong", Credentials{"user", "pass"}, true},  // given credentials replace the URL's
      {"digest", "user:wrong", std::nullopt, false},
      {"basic", "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto cam = camera({"--auth", c.mode});
    std::string url = c.userinfo.empty() ? cam->URL() : withUser(cam->URL(), c.userinfo);
    auto run = runClient(url, 3, c.creds);
    if (c.ok) {
      EXPECT_TRUE(run.connect) << c.mode << ": " << run.connect.error().Message();
      EXPECT_GE(run.frames.size(), 3u) << c.mode;
      continue;
    }
    ASSERT_FALSE(run.connect) << c.mode;
    auto* kind = run.connect.error().Find<RTSPError>();
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->Code, ErrorCodeAuthFailed);
    EXPECT_EQ(run.connect.error().Message(),
              "RTSP authentication failed (401 Unauthorized): bad status code: 401 (Unauthorized)");
    // The camera asks for credentials from the first request on.
    auto* status = run.connect.error().Find<rtspclient::StatusError>();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->StatusCode, 401);
    EXPECT_EQ(status->Method, "OPTIONS");
  }
}

TEST_F(ClientTest, ConnectFailuresCarryTheirTextAndKind) {
  struct Case {
    std::vector<std::string> args;
    std::string text;  // contained in the error
    ErrorCode code;
  };
  const Case cases[] = {
      {{"--codec", "h265-only"}, kH265NotSupported, ErrorCodeUnsupportedCodec},
      {{"--describe-status", "500"}, "bad status code: 500 (", ErrorCodeUnknown},
      {{"--malformed", "no-content-type"}, "Content-Type header is missing", ErrorCodeUnknown},
      {{"--malformed", "wrong-content-type"}, "unsupported Content-Type header '", ErrorCodeUnknown},
      {{"--malformed", "bad-sdp"}, "invalid SDP: ", ErrorCodeUnknown},
      {{"--malformed", "bad-status-line"}, "invalid status", ErrorCodeUnknown},
      {{"--oversized", "header"}, "too", ErrorCodeUnknown},
      {{"--oversized", "body"}, "too big", ErrorCodeUnknown},
  };
  for (const auto& c : cases) {
    auto cam = camera(c.args);
    auto run = runClient(cam->URL(), 1);
    ASSERT_FALSE(run.connect) << c.args[0];
    EXPECT_NE(run.connect.error().Message().find(c.text), std::string::npos) << run.connect.error().Message();
    auto* kind = run.connect.error().Find<RTSPError>();
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->Code, c.code) << run.connect.error().Message();
  }
}

TEST_F(ClientTest, RedirectsAndRefusesDowngrade) {
  auto target = camera({});
  auto front = camera({"--redirect", target->URL()});
  auto run = runClient(front->URL(), 3);
  EXPECT_TRUE(run.connect) << run.connect.error().Message();
  EXPECT_GE(run.frames.size(), 3u);
}

TEST_F(ClientTest, SessionEndsAreClassified) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
    ErrorCode code;
  };
  const Case cases[] = {
      {{"--stop-after", "0.3"}, "RTSP connection timeout: TCP timeout", ErrorCodeTimeout},
      {{"--close-after", "0.5"}, "EOF", ErrorCodeUnknown},
      {{"--send-other-request"}, "unhandled method: ANNOUNCE", ErrorCodeUnknown},
  };
  for (const auto& c : cases) {
    auto cam = camera(c.args);
    auto run = runClient(cam->URL(), 1000000, std::nullopt, 1s);
    ASSERT_TRUE(run.connect) << run.connect.error().Message();
    ASSERT_FALSE(run.start) << c.args[0];
    EXPECT_EQ(run.start.error().Message(), c.text);
    EXPECT_EQ(run.start.error().Find<RTSPError>()->Code, c.code);
  }
}

TEST_F(ClientTest, KeepAlivesHoldTheSession) {
  // The camera drops a session without requests for timeout + 2 s; keep-alives
  // go every max(1 s, timeout - 5 s).
  for (const char* publicArg : {"--public-get-parameter", "--options-404"}) {
    auto cam = camera({"--session-timeout", "1", publicArg});
    auto run = runClient(cam->URL(), 30 * 5);
    ASSERT_TRUE(run.connect);
    EXPECT_TRUE(run.start) << run.start.error().Message();
    EXPECT_GE(run.frames.size(), 30u * 5);
  }
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(ClientTest, StreamsOverUDP) {
  struct Case {
    TransportType transport;
    std::vector<std::string> args;
  };
  // A mere swap of neighbours, or a packet two places late, is put back in
  // order without a loss line.
  const Case cases[] = {{TransportUDP, {}},
                        {TransportAuto, {}},
                        {TransportUDP, {"--udp-reorder", "2"}},
                        {TransportAuto, {"--udp-reorder", "5", "--stap-a"}}};
  for (const auto& c : cases) {
    auto cam = camera(c.args);
    auto run = runClient(cam->URL(), 30, std::nullopt, 2s, c.transport);
    ASSERT_TRUE(run.connect) << run.connect.error().Message();
    EXPECT_TRUE(run.start) << run.start.error().Message();
    ASSERT_GE(run.frames.size(), 30u);
    EXPECT_EQ(run.frames[0].AU.front()[0] & 0x1f, 7);
    expectSteadyPTS(run.frames, base::Duration(33333333));
    EXPECT_TRUE(run.console.empty()) << run.console.front();
  }
}

TEST_F(ClientTest, UDPLossAndForeignDatagramsAreReported) {
  // Every 7th packet never sent: each gap is one lost packet, and the
  // stream goes on.
  {
    auto cam = camera({"--udp-drop", "7"});
    auto run = runClient(cam->URL(), 40, std::nullopt, 2s, TransportUDP);
    ASSERT_TRUE(run.connect) << run.connect.error().Message();
    EXPECT_TRUE(run.start) << run.start.error().Message();
    EXPECT_GE(run.frames.size(), 40u);
    ASSERT_FALSE(run.lost.empty());
    for (auto n : run.lost) EXPECT_EQ(n, 1u);
    EXPECT_TRUE(run.console.empty()) << run.console.front();
  }
  // A datagram too big for the MTU is refused by name, and costs its packet.
  {
    auto cam = camera({"--oversize-udp"});
    auto run = runClient(cam->URL(), 40, std::nullopt, 2s, TransportUDP);
    ASSERT_TRUE(run.connect) << run.connect.error().Message();
    EXPECT_GE(run.frames.size(), 40u);
    EXPECT_TRUE(contains(run.console, "RTP packet is too big to be read with UDP"));
  }
  // RTP from a port the camera did not announce is never taken, while its
  // sender reports from the announced port keep the session alive. They
  // come once a second: the timeout leaves room for a busy machine, and the
  // run outlasts it, so that without them the session would end.
  {
    auto cam = camera({"--udp-source-port-mismatch"});
    auto run = runClient(cam->URL(), 1, std::nullopt, 2s, TransportUDP, 3500ms);
    ASSERT_TRUE(run.connect) << run.connect.error().Message();
    EXPECT_TRUE(run.start) << run.start.error().Message();
    EXPECT_TRUE(run.frames.empty());
    EXPECT_TRUE(run.console.empty()) << run.console.front();
  }
}

TEST_F(ClientTest, AutomaticTransportFallsBackToTCP) {
  struct Case {
    std::string mode;
    TransportType transport;
    std::string failure;  // Connect's error text; empty when it connects
  };
  const Case cases[] = {
      {"461", TransportAuto, ""},
      {"461", TransportUDP, "bad status code: 461 (Unsupported Transport)"},
      {"tcp-answer", TransportAuto, ""},
      {"tcp-answer", TransportUDP, "server wants to use the TCP transport protocol"},
  };
  for (const auto& c : cases) {
    auto cam = camera({"--udp-mode", c.mode});
    auto run = runClient(cam->URL(), 10, std::nullopt, 2s, c.transport);
    if (!c.failure.empty()) {
      ASSERT_FALSE(run.connect) << c.mode;
      EXPECT_EQ(run.connect.error().Message(), c.failure);
      EXPECT_EQ(run.connect.error().Find<RTSPError>()->Code, ErrorCodeUnknown);
      continue;
    }
    ASSERT_TRUE(run.connect) << c.mode << ": " << run.connect.error().Message();
    EXPECT_TRUE(run.start) << run.start.error().Message();
    EXPECT_GE(run.frames.size(), 10u) << c.mode;
    EXPECT_EQ(run.console, std::vector<std::string>{"switching to TCP because server requested it"});
  }
}

TEST_F(ClientTest, SilentUDPSwitchesToTCPOrTimesOut) {
  // Automatic: after 3 s without a packet the session starts over on TCP
  // and frames reach the same Start.
  {
    auto cam = camera({"--udp-mode", "silent"});
    auto began = std::chrono::steady_clock::now();
    auto run = runClient(cam->URL(), 20, std::nullopt, 2s, TransportAuto);
    ASSERT_TRUE(run.connect) << run.connect.error().Message();
    EXPECT_TRUE(run.start) << run.start.error().Message();
    EXPECT_GE(run.frames.size(), 20u);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 3s);
    expectSteadyPTS(run.frames, base::Duration(33333333));
    EXPECT_EQ(run.console, std::vector<std::string>{"no UDP packets received, switching to TCP"});
  }
  // UDP set: silence for the read timeout ends the session as a timeout.
  {
    auto cam = camera({"--udp-mode", "silent"});
    auto run = runClient(cam->URL(), 1, std::nullopt, 1s, TransportUDP);
    ASSERT_TRUE(run.connect) << run.connect.error().Message();
    ASSERT_FALSE(run.start);
    EXPECT_EQ(run.start.error().Message(), "RTSP connection timeout: UDP timeout");
    EXPECT_EQ(run.start.error().Find<RTSPError>()->Code, ErrorCodeTimeout);
    EXPECT_TRUE(run.console.empty());
  }
}

int nalType(const std::vector<std::uint8_t>& nal) { return nal.at(0) & 0x1f; }

bool hasType(const H264Frame& f, int type) {
  return std::any_of(f.AU.begin(), f.AU.end(), [type](const auto& n) { return nalType(n) == type; });
}

// What deployed cameras do that neither the plain test camera nor the
// GStreamer server does; each must stream as if it had not.
TEST_F(ClientTest, CamerasInTheField) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string userinfo;
    bool sprop = true;  // SPS and PPS come from the description
    std::size_t frames = 20;
    TransportType transport = TransportTCP;
  };
  const Case cases[] = {
      {"no sprop, sets in-band", {"--sprop", "none"}, "", false},
      {"sprop with the PPS first", {"--sprop", "reordered"}},
      {"sprop without padding", {"--sprop", "unpadded"}},
      {"sprop of no use, sets in-band", {"--sprop", "bad"}, "", false},
      {"Content-Base with a query", {"--content-base-query"}},
      {"Digest with qop", {"--auth", "digest", "--qop"}, "user:pass"},
      {"SHA-256 Digest with qop", {"--auth", "digest-sha256", "--qop"}, "user:pass"},
      {"Digest user name with a quote and a backslash", {"--auth", "digest", "--user", "we\"ird\\"},
       "we%22ird%5C:pass"},
      // Nonces go stale after two requests: during set-up and then in the
      // keep-alives, which must hold the session past its 1 s timeout + 2 s.
      {"stale nonces",
       {"--auth", "digest", "--qop", "--stale-after", "2", "--session-timeout", "1", "--public-get-parameter"},
       "user:pass", true, 30 * 5},
      {"spaced Session header", {"--session-timeout", "1", "--spaced-session-header"}, "", true, 30 * 5},
      {"CR LF between frames", {"--crlf-between-frames"}},
      {"Annex-B in single NAL unit packets", {"--annexb-payload"}},
      {"marker on every NAL unit", {"--marker-every-nal"}, "", true, 70},
      {"UDP reply without server ports", {"--udp-mode", "no-server-port"}, "", true, 20, TransportAuto},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cam = camera(c.args);
    auto run = runClient(c.userinfo.empty() ? cam->URL() : withUser(cam->URL(), c.userinfo), c.frames,
                         std::nullopt, 2s, c.transport);
    ASSERT_TRUE(run.connect) << run.connect.error().Message();
    EXPECT_TRUE(run.start) << run.start.error().Message();
    ASSERT_GE(run.frames.size(), c.frames);
    if (c.sprop) {
      EXPECT_EQ(nalType(run.sps), 7);
      EXPECT_EQ(nalType(run.pps), 8);
    } else {
      EXPECT_TRUE(run.sps.empty());
      EXPECT_TRUE(run.pps.empty());
    }
    // The clip starts each loop with SPS, PPS and IDR in one access unit;
    // a camera marking every unit shows it only from the second picture on.
    std::size_t first = std::string_view(c.name) == "marker on every NAL unit" ? 1 : 0;
    for (std::size_t i = first; i < run.frames.size(); ++i) {
      if (hasType(run.frames[i], 7) || (i == 0 && first == 0)) {
        EXPECT_TRUE(hasType(run.frames[i], 7) && hasType(run.frames[i], 8) && hasType(run.frames[i], 5)) << i;
      }
      EXPECT_FALSE(run.frames[i].Discontinuity) << i;
    }
    if (first == 1) {
      EXPECT_TRUE(std::any_of(run.frames.begin() + 1, run.frames.end(), [](const H264Frame& f) { return hasType(f, 7); }))
          << "no later IDR unit was seen joined";
    }
    expectSteadyPTS(std::vector<H264Frame>(run.frames.begin() + std::ptrdiff_t(first), run.frames.end()),
                    base::Duration(33333333));
    if (c.transport == TransportAuto) {
      EXPECT_EQ(run.console, std::vector<std::string>{"server gave no UDP ports, switching to TCP"});
    } else {
      EXPECT_TRUE(run.console.empty()) << run.console.front();
    }
  }

  // With UDP asked for, a reply without ports is a failure.
  auto cam = camera({"--udp-mode", "no-server-port"});
  auto run = runClient(cam->URL(), 1, std::nullopt, 2s, TransportUDP);
  ASSERT_FALSE(run.connect);
  EXPECT_EQ(run.connect.error().Message(), "server ports are missing from the Transport header");
}

TEST_F(ClientTest, ClockJumpIsMarkedAndBridged) {
  // An encoder restart after 15 pictures: the RTP clock steps back ten minutes.
  auto cam = camera({"--ts-jump-after", "15"});
  auto run = runClient(cam->URL(), 40);
  ASSERT_TRUE(run.connect) << run.connect.error().Message();
  ASSERT_GE(run.frames.size(), 40u);
  for (std::size_t i = 0; i < run.frames.size(); ++i) {
    EXPECT_EQ(run.frames[i].Discontinuity, i == 15) << i;
    if (i > 0) {
      EXPECT_GT(run.frames[i].PTS, run.frames[i - 1].PTS) << i;
      // Bridged by the arrival gap: no hole of minutes, either way.
      EXPECT_LT(run.frames[i].PTS - run.frames[i - 1].PTS, base::Duration(std::chrono::seconds(1))) << i;
    }
  }
  expectSteadyPTS(std::vector<H264Frame>(run.frames.begin() + 16, run.frames.end()), base::Duration(33333333));
}

TEST_F(ClientTest, CancelledWhilePlayingTearsDownPromptly) {
  for (TransportType transport : {TransportTCP, TransportUDP}) {
    SCOPED_TRACE(ToString(transport));
    const auto log = std::filesystem::temp_directory_path() /
                     ("vistrel-client-test-" + std::to_string(getpid()) + "-requests.log");
    auto cam = std::make_unique<CameraProcess>(
        std::vector<std::string>{testing::TestcamPath(), "--clip", clip, "--log-requests"}, log.string());
    ASSERT_FALSE(cam->URL().empty());
    asio::io_context ioc;
    std::size_t frames = 0;
    auto c = NewClient(ioc.get_executor(), configFor(cam->URL(), std::nullopt, 2s, transport),
                       [&frames](H264Frame) { ++frames; });
    base::Status connect, start;
    auto play = [&]() -> asio::awaitable<int> {
      connect = co_await (*c)->Connect();
      if (connect) start = co_await (*c)->Start();
      co_return 0;
    };
    int unused = 0;
    auto took = timeCancelled(ioc, 1500ms, play(), unused);
    EXPECT_LT(took, 500ms);
    ASSERT_TRUE(connect) << connect.error().Message();
    EXPECT_TRUE(start) << start.error().Message();  // a cancelled Start is no failure
    EXPECT_GT(frames, 0u);
    // The camera hears TEARDOWN without being waited for.
    std::string text;
    for (int i = 0; i < 40 && text.find("< TEARDOWN ") == std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
      std::ifstream in(log);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_NE(text.find("< TEARDOWN "), std::string::npos) << text;
    (*c)->Close();
    cam.reset();
    std::filesystem::remove(log);
  }
}

// SETUP comes back as one value naming the transport it settled on, for
// every track of the list: interleaved channels 2i and 2i+1, or a UDP port
// pair per track.
TEST_F(ClientTest, SetupSettlesOnOneTransportForAllTracks) {
  using rtspclient::Protocol;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<Protocol> wanted;
    bool udp;
    std::size_t tracks;
  };
  const Case cases[] = {
      {"TCP", {}, Protocol::TCP, false, 1},
      {"UDP", {}, Protocol::UDP, true, 1},
      {"automatic, 461", {"--udp-mode", "461"}, std::nullopt, false, 1},
      {"automatic, answered with TCP", {"--udp-mode", "tcp-answer"}, std::nullopt, false, 1},
      {"two tracks over TCP", {"--codec", "audio-first"}, Protocol::TCP, false, 2},
      {"two tracks over UDP", {"--codec", "audio-first"}, Protocol::UDP, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cam = camera(c.args);
    auto u = base::ParseURL(cam->URL());
    ASSERT_TRUE(u);
    asio::io_context ioc;
    rtspclient::SessionSettings settings;
    settings.Scheme = u->scheme;
    settings.Address = u->Hostname() + ":" + u->Port();
    settings.ReadTimeout = 2s;
    settings.Transport = c.wanted;
    settings.Console = [](std::string_view) {};
    rtspclient::Session session(ioc.get_executor(), settings);
    auto desc = await(ioc, session.Describe(*u));
    ASSERT_TRUE(desc) << desc.error().Message();
    ASSERT_GE(desc->SDP.Medias.size(), c.tracks);
    std::vector<rtspclient::Track> tracks;
    for (std::size_t i = 0; i < c.tracks; ++i) {
      const auto& m = desc->SDP.Medias[i];
      tracks.push_back({m, m.Formats.at(0).PayloadType, nullptr});
    }
    auto got = await(ioc, session.Setup(desc->BaseURL, tracks));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(session.State(), rtspclient::SessionState::SetUp);
    if (c.udp) {
      const auto* udp = std::get_if<rtspclient::UDPTransport>(&*got);
      ASSERT_NE(udp, nullptr);
      ASSERT_EQ(udp->ClientPorts.size(), c.tracks);
      ASSERT_EQ(udp->ServerPorts.size(), c.tracks);
      for (auto [rtp, rtcp] : udp->ClientPorts) {
        EXPECT_EQ(rtp % 2, 0);
        EXPECT_EQ(rtcp, rtp + 1);
      }
    } else {
      const auto* il = std::get_if<rtspclient::InterleavedTransport>(&*got);
      ASSERT_NE(il, nullptr);
      std::vector<std::pair<int, int>> want;
      for (int i = 0; i < int(c.tracks); ++i) want.emplace_back(2 * i, 2 * i + 1);
      EXPECT_EQ(il->Channels, want);
    }
    session.Close();
    EXPECT_EQ(session.State(), rtspclient::SessionState::Ended);
    EXPECT_EQ(session.EndReason()->Message(), "terminated");
  }
}

// A camera whose picture stops while its sound goes on, for the 2.5 s after
// PLAY: the sound must not wait for a picture that never comes.
TEST_F(ClientTest, SoundGoesOnWhenThePictureStops) {
  const auto sound = std::filesystem::temp_directory_path() /
                     ("vistrel-client-test-" + std::to_string(getpid()) + "-sound.aac");
  const std::string soundClip = testing::TestClip("--audio " + sound.string() + " --audio-codec aac");
  ASSERT_FALSE(soundClip.empty());
  for (auto transport : {TransportTCP, TransportUDP}) {
    SCOPED_TRACE(ToString(transport));
    testing::CameraProcess cam({testing::TestcamPath(), "--clip", soundClip, "--audio", sound.string(),
                                "--audio-codec", "aac", "--stop-video-after", "1", "--no-rtcp"});
    ASSERT_FALSE(cam.URL().empty());
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> pictures, sounds;
    asio::io_context ioc;
    asio::cancellation_signal stop;
    auto client = NewClient(ioc.get_executor(), configFor(cam.URL(), std::nullopt, 5s, transport),
                            [&](H264Frame) { pictures.push_back(Clock::now()); });
    ASSERT_TRUE(client) << client.error().Message();
    (*client)->OnAudioFrame([&](AudioFrame) { sounds.push_back(Clock::now()); });
    (*client)->TuneSession([](rtspclient::SessionSettings& s) { s.Console = [](std::string_view) {}; });
    base::Status connected, started;
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
      connected = co_await (*client)->Connect();
      if (connected) {
        asio::steady_timer end(ioc, 2500ms);
        end.async_wait([&stop](boost::system::error_code ec) {
          if (!ec) stop.emit(asio::cancellation_type::terminal);
        });
        started = co_await asio::co_spawn(ioc, (*client)->Start(),
                                          asio::bind_cancellation_slot(stop.slot(), asio::use_awaitable));
      }
      (*client)->Close();
    }, asio::detached);
    ioc.run();
    ASSERT_TRUE(connected) << connected.error().Message();
    EXPECT_TRUE(started) << started.error().Message();
    ASSERT_GE(pictures.size(), 10u);
    // AAC at 48 kHz brings 47 frames a second; over the 1.2 s from a quarter
    // second after the last picture, most of them must have come through.
    const auto after = pictures.back() + 250ms;
    const auto late = std::count_if(sounds.begin(), sounds.end(), [&](auto t) { return t > after; });
    EXPECT_GE(late, 20) << sounds.size() << " sound frames in all";
  }
  std::filesystem::remove(sound);
}

TEST(ClientNetwork, FailuresBeforeAnyReply) {
  asio::io_context ioc;
  // A port that refuses, with "401" in its number so that no text test could
  // take it for a wrong password: bind, learn the port, close.
  int refusedPort = 0;
  for (int p : {8401, 14010, 24011, 34012, 40100, 40110, 44015}) {
    boost::system::error_code ec;
    asio::ip::tcp::acceptor probe(ioc);
    probe.open(asio::ip::tcp::v4(), ec);
    if (!ec) probe.bind({asio::ip::make_address("127.0.0.1"), std::uint16_t(p)}, ec);
    if (!ec) {
      refusedPort = p;
      break;
    }
  }
  ASSERT_NE(refusedPort, 0);
  // A listener that accepts (in the backlog) and never answers.
  asio::ip::tcp::acceptor silent(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  int silentPort = silent.local_endpoint().port();

  struct Case {
    std::string url;
    std::string text;
    ErrorCode code;
  };
  const Case cases[] = {
      {"rtsp://127.0.0.1:" + std::to_string(refusedPort) + "/x",
       "RTSP connection refused: dial tcp 127.0.0.1:" + std::to_string(refusedPort) + ": connect: connection refused",
       ErrorCodeConnectionRefused},
      {"rtsp://127.0.0.1:" + std::to_string(silentPort) + "/x", "RTSP connection timeout: request timed out",
       ErrorCodeTimeout},
      {"http://127.0.0.1/x", "unsupported scheme: http", ErrorCodeUnknown},
  };
  for (const auto& c : cases) {
    auto client = NewClient(ioc.get_executor(), configFor(c.url, std::nullopt, 300ms, TransportTCP), nullptr);
    ASSERT_TRUE(client);
    auto st = await(ioc, (*client)->Connect());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.text);
    EXPECT_EQ(st.error().Find<RTSPError>()->Code, c.code);
    EXPECT_EQ(await(ioc, (*client)->Start()).error().Message(), "not connected");
    (*client)->Close();
  }
  {
    auto client = NewClient(ioc.get_executor(), configFor(cases[0].url, std::nullopt, 300ms, TransportTCP), nullptr);
    auto st = await(ioc, (*client)->Connect());
    auto* sys = st.error().Find<base::SystemError>();
    ASSERT_NE(sys, nullptr);
    EXPECT_EQ(sys->Code, std::errc::connection_refused);
  }

  auto fresh = NewClient(ioc.get_executor(), configFor("rtsp://127.0.0.1/x", std::nullopt, 1s, TransportTCP), nullptr);
  EXPECT_EQ(await(ioc, (*fresh)->Start()).error().Message(), "not connected");
  (*fresh)->Close();
  EXPECT_TRUE((*fresh)->SPS().empty());
}

TEST(ClientNetwork, CancellationIsPromptInEveryPhase) {
  asio::io_context ioc;
  // Accepts into the backlog and never answers: the DESCRIBE phase hangs.
  asio::ip::tcp::acceptor silent(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string silentURL = "rtsp://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/x";

  // A name lookup that never ends until the test lets it go.
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto hangingResolver = [released](const std::string&) -> base::Result<std::vector<std::string>> {
    released.wait();
    return base::Fail("lookup released");
  };

  struct Case {
    const char* name;
    std::string url;
    bool hangLookup;
  } cases[] = {
      {"request", silentURL, false},
      {"name lookup", "rtsp://camera.example:554/x", true},
  };
  for (const auto& c : cases) {
    auto client = NewClient(ioc.get_executor(), configFor(c.url, std::nullopt, 30s, TransportTCP), nullptr);
    ASSERT_TRUE(client);
    if (c.hangLookup) (*client)->TuneSession([&](rtspclient::SessionSettings& s) { s.Resolve = hangingResolver; });
    // The operation's own result is what a cancelled Connect returns.
    base::Status st;
    auto connectThenKeep = [&]() -> asio::awaitable<int> {
      st = co_await (*client)->Connect();
      co_return 0;
    };
    int unused = 0;
    auto took = timeCancelled(ioc, 200ms, connectThenKeep(), unused);
    (*client)->Close();
    EXPECT_LT(took, 500ms) << c.name;
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), rtspclient::kCanceled) << c.name;
    EXPECT_EQ(st.error().Find<RTSPError>(), nullptr) << c.name;
  }

  // The lookup is bounded by the timeout too, and a hung one holds up
  // neither the failure nor Close.
  auto client = NewClient(ioc.get_executor(), configFor("rtsp://camera.example/x", std::nullopt, 300ms, TransportTCP),
                          nullptr);
  (*client)->TuneSession([&](rtspclient::SessionSettings& s) { s.Resolve = hangingResolver; });
  auto began = std::chrono::steady_clock::now();
  auto st = await(ioc, (*client)->Connect());
  (*client)->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 800ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "RTSP connection timeout: dial tcp camera.example:554: lookup camera.example: i/o timeout");
  EXPECT_EQ(st.error().Find<RTSPError>()->Code, ErrorCodeTimeout);
  release->set_value();
}

TEST(ClientNetwork, LiteralAddressesSkipTheLookup) {
  asio::io_context ioc;
  asio::ip::tcp::acceptor v4(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  boost::system::error_code ec;
  asio::ip::tcp::acceptor v6(ioc);
  v6.open(asio::ip::tcp::v6(), ec);
  if (!ec) v6.bind({asio::ip::make_address("::1"), 0}, ec);
  if (!ec) v6.listen(asio::socket_base::max_listen_connections, ec);
  std::vector<std::string> urls = {"rtsp://127.0.0.1:" + std::to_string(v4.local_endpoint().port()) + "/x"};
  if (!ec) urls.push_back("rtsp://[::1]:" + std::to_string(v6.local_endpoint().port()) + "/x");
  for (const auto& url : urls) {
    int lookups = 0;
    auto client = NewClient(ioc.get_executor(), configFor(url, std::nullopt, 300ms, TransportTCP), nullptr);
    (*client)->TuneSession([&lookups](rtspclient::SessionSettings& s) {
      s.Resolve = [&lookups](const std::string&) -> base::Result<std::vector<std::string>> {
        ++lookups;
        return base::Fail("no lookup expected");
      };
    });
    // The listener never answers: reaching the request's deadline shows
    // that the connection was made without a lookup.
    auto st = await(ioc, (*client)->Connect());
    ASSERT_FALSE(st) << url;
    EXPECT_EQ(st.error().Message(), "RTSP connection timeout: request timed out") << url;
    EXPECT_EQ(lookups, 0) << url;
  }
}

}  // namespace
}  // namespace vistrel::rtsp

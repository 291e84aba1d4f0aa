// Interoperability with a camera written elsewhere: the GStreamer RTSP server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "src/rtsp/client.h"
#include "tests/src/rtsp/client_test_support.h"

namespace vistrel::rtsp {
namespace {

using namespace std::chrono_literals;

TEST(ClientGStreamer, EveryAccessUnitArrivesAtTheFrameRate) {
  if (std::system("/usr/bin/python3 -c 'import gi; gi.require_version(\"GstRtspServer\", \"1.0\")' 2>/dev/null") != 0) {
    GTEST_SKIP() << "GStreamer RTSP server bindings are not installed";
  }
  const std::string script = std::string(VISTREL_SOURCE_DIR) + "/tests/support/gst_rtsp_server.py";
  struct Case {
    std::vector<std::string> args;
    std::optional<Credentials> creds;
    TransportType transport;
  };
  const Case cases[] = {{{}, std::nullopt, TransportTCP},
                        {{"--digest", "cam:s3cret"}, Credentials{"cam", "s3cret"}, TransportTCP},
                        {{}, std::nullopt, TransportUDP},
                        {{"--digest", "cam:s3cret"}, Credentials{"cam", "s3cret"}, TransportAuto}};
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"/usr/bin/python3", script, "--fps", "25"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing::CameraProcess server(argv);
    ASSERT_FALSE(server.URL().empty());

    std::mutex mu;
    std::vector<H264Frame> frames;
    std::vector<std::string> console;
    auto ctx = base::Context::Background().WithCancel();
    auto client = NewClient(server.URL(), c.transport, 5s, c.creds, [&](H264Frame f) {
      std::lock_guard lock(mu);
      frames.push_back(std::move(f));
      if (frames.size() >= 50) ctx.Cancel();
    });
    ASSERT_TRUE(client);
    (*client)->TuneSession([&](rtspclient::SessionSettings& s) {
      s.Console = [&](std::string_view line) {
        std::lock_guard lock(mu);
        console.emplace_back(line);
      };
    });
    auto st = (*client)->Connect(ctx);
    ASSERT_TRUE(st) << ToString(c.transport) << ": " << st.error().Message();
    EXPECT_FALSE((*client)->SPS().empty());
    std::jthread guard([ctx](std::stop_token stop) {
      for (int i = 0; i < 150 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
      ctx.Cancel();
    });
    auto started = (*client)->Start(ctx);
    EXPECT_TRUE(started) << started.error().Message();
    (*client)->Close();

    std::lock_guard lock(mu);
    ASSERT_GE(frames.size(), 50u) << ToString(c.transport);
    // No fallback either: this server takes UDP as asked.
    EXPECT_TRUE(console.empty()) << console.front();
    bool sawIDR = false;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      for (const auto& n : frames[i].AU) sawIDR |= (n.at(0) & 0x1f) == 5;
      if (i == 0) continue;
      // 25 fps: 3600 ticks, 40 ms; one tick of slack for the encoder's rounding.
      auto step = frames[i].PTS - frames[i - 1].PTS;
      EXPECT_NEAR(double(step.count()), 40e6, 11112) << "frame " << i;
    }
    EXPECT_TRUE(sawIDR);
  }
}

}  // namespace
}  // namespace vistrel::rtsp

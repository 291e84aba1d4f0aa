// The adapter behind the real HTTP server, fed with clips made by ffmpeg and
// read by clients that nobody here wrote (curl, ffprobe, ffmpeg).
#include <future>
#include <sstream>
#include <regex>

#include <gtest/gtest.h>

#include "lib/http/server.h"
#include "src/hls/muxer.h"
#include "tests/src/hls/clip.h"

namespace vistrel::hls {
namespace {

using namespace std::chrono_literals;
using testing::RunCommand;

// Mounts the adapter's handler under /hls as the application's router does.
http::HandlerPtr mount(http::HandlerPtr inner) {
  return http::MakeHandler([inner](http::Request& req, http::Response& resp) -> boost::asio::awaitable<void> {
    if (!req.path.starts_with("/hls/")) {
      http::WriteError(resp, 404, "404 page not found");
      co_return;
    }
    req.path = req.path.substr(4);
    co_await inner->Serve(req, resp);
  });
}

struct ClipCase {
  std::string name, options;
  int segments;            // listed once the clip is written
  std::string target;      // #EXT-X-TARGETDURATION
  double listedSeconds;
};

void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.name; }

class Delivery : public ::testing::TestWithParam<ClipCase> {};

TEST_P(Delivery, RealClientsDecodeEveryServedFrame) {
  const auto& c = GetParam();
  const std::string path = testing::MakeClip(c.name, c.options);
  ASSERT_FALSE(path.empty()) << "ffmpeg could not make the clip";
  const auto clip = testing::LoadClip(path, 30);
  ASSERT_EQ(clip.units.size(), 300u);

  auto muxer = NewMuxer({2s, 10});
  muxer->SetH264Parameters(clip.sps, clip.pps);
  ASSERT_TRUE(muxer->Start());
  http::HttpServer server(mount(muxer->Handler()));
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  server.Serve();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.BoundPort()) + "/hls/";

  // Asked before any media exists, the playlist arrives once two segments are.
  auto early = std::async(std::launch::async, [&] { return RunCommand("curl -s -m 20 " + base + "index.m3u8"); });
  EXPECT_EQ(early.wait_for(300ms), std::future_status::timeout);
  for (const auto& au : clip.units) {
    auto st = muxer->WriteH264(std::chrono::nanoseconds(au.pts), std::chrono::nanoseconds(au.pts), au.nalus);
    ASSERT_TRUE(st) << st.error().Message();
  }
  const auto index = early.get();
  EXPECT_TRUE(std::regex_search(index.out, std::regex(R"(CODECS="avc1.64000d",RESOLUTION=320x240,FRAME-RATE=30.000\nvideo1_stream.m3u8\n$)")))
      << index.out;

  const auto media = RunCommand("curl -s " + base + "video1_stream.m3u8");
  EXPECT_NE(media.out.find("#EXT-X-TARGETDURATION:" + c.target + "\n"), std::string::npos) << media.out;
  int listed = 0;
  for (auto at = media.out.find("#EXTINF"); at != std::string::npos; at = media.out.find("#EXTINF", at + 1)) ++listed;
  EXPECT_EQ(listed, c.segments) << media.out;

  const auto probe = RunCommand("timeout -s KILL 20 ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " +
                                base + "index.m3u8 2>&1");
  EXPECT_NE(probe.out.find("h264,320,240\n"), std::string::npos) << probe.out;

  // Every listed frame decodes, and nothing is reported at the error level.
  // The duration stops ffmpeg just before the end of the list, where a live
  // playlist would have it wait for more. One decoding thread: each further
  // one holds a frame back, and on a machine with many cores those frames
  // would have ffmpeg wait for media past the list's end.
  const double wanted = c.listedSeconds - 0.25;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f", wanted);
  const auto decode = RunCommand("timeout -s KILL 30 ffmpeg -nostdin -v error -threads 1 -live_start_index 0 -i " +
                                 base + "index.m3u8 -t " + seconds + " -f framecrc - 2>&1");
  EXPECT_EQ(decode.status, 0);
  std::size_t frames = 0, errors = 0;
  std::istringstream lines(decode.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("0,")) ++frames;
    else if (!line.starts_with("#")) ++errors;
  }
  EXPECT_EQ(errors, 0u) << decode.out;
  EXPECT_GE(frames, static_cast<std::size_t>(wanted * 30) - 1);

  EXPECT_GE(muxer->SegmentsServed(), 4);
  EXPECT_GT(muxer->BytesServed(), 0);
  // The camera going away ends a period, not the stream.
  muxer->Close();
  const auto gap = RunCommand("curl -s -o /dev/null -w '%{http_code}' " + base + "video1_stream.m3u8");
  EXPECT_EQ(gap.out, "200");
  const std::int64_t countedBefore = muxer->SegmentsServed();
  muxer->Shutdown();
  const auto after = RunCommand("curl -s -w ' %{http_code}' " + base + "index.m3u8");
  EXPECT_EQ(after.out, "Stream not ready\n 503");
  EXPECT_EQ(muxer->SegmentsServed(), countedBefore);
  ASSERT_TRUE(server.Shutdown(2s));
}

INSTANTIATE_TEST_SUITE_P(
    Clips, Delivery,
    ::testing::Values(ClipCase{"hls_gop1", "--seconds 10 --gop 1", 4, "2", 8.0},
                      ClipCase{"hls_gop1_bframes", "--seconds 10 --gop 1 --bframes", 4, "2", 8.0},
                      ClipCase{"hls_gop2_5", "--seconds 10 --gop 2.5", 3, "3", 7.5}),
    [](const ::testing::TestParamInfo<ClipCase>& p) { return p.param.name; });

}  // namespace
}  // namespace vistrel::hls

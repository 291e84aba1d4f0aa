// The built program against H.265 cameras: which codec it takes with and
// without --h265, and what ffprobe and ffmpeg find in its H.265 output.

#include <gtest/gtest.h>

#include "tests/e2e/bridge/e2e_support.h"

namespace vistrel::e2e {
namespace {

using testcam::testing::Server;

const std::string kHint =
    "WARN: run with --h265 to pass H.265 through; it plays in Safari and in browsers with hardware H.265 decoding";

// The log line right after the first one holding `text`, without its time.
std::string lineAfter(const std::string& log, const std::string& text) {
  const auto at = log.find(text);
  if (at == std::string::npos) return "";
  const auto start = log.find('\n', at);
  if (start == std::string::npos) return "";
  const auto end = log.find('\n', start + 1);
  const std::string line = log.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
  const auto label = line.find("] ");
  return label == std::string::npos ? line : line.substr(label + 2);
}

// Without the flag an H.265-only camera ends the run as it always has, and
// one more line says what would take it; retrying or not, it is said once.
TEST(H265Choice, OnlyH265WithoutTheFlagEndsWithTheHint) {
  Server cam(testcamArgs({"--codec", "h265-only"}));
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--reconnect=false"}}) {
    SCOPED_TRACE(extra.empty() ? "retrying" : "not retrying");
    std::vector<std::string> args{"--rtsp", cam.URL(), "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    Vistrel v(args);
    EXPECT_EQ(v.Wait(30s), 5) << v.Log();
    const std::string error =
        "ERROR: Bridge error: camera sends H.265/HEVC which is not supported; only H.264/AVC is supported";
    const std::string log = v.Log();
    EXPECT_EQ(v.Count(error), 1u) << log;
    EXPECT_EQ(v.Count("Codec not supported - not retrying (set the camera's video stream to H.264)"),
              extra.empty() ? 1u : 0u)
        << log;
    EXPECT_EQ(lineAfter(log, error), kHint) << log;
    EXPECT_EQ(v.Count(kHint.substr(6)), 1u) << log;
  }
}

// A camera offering both keeps H.264 with the flag, and says so.
TEST(H265Choice, BothOfferedKeepsH264WithTheFlag) {
  Server cam(testcamArgs({"--codec", "h265-then-h264"}));
  Vistrel v({"--rtsp", cam.URL(), "--listen", "127.0.0.1:0", "--h265"});
  ASSERT_TRUE(v.WaitForState("streaming", 20s)) << v.Log();
  EXPECT_EQ(v.Count("INFO: Connected to RTSP stream (H.264, transport: tcp)"), 1u) << v.Log();
  EXPECT_EQ(v.Count("H.265"), 0u) << v.Log();
  const HTTPReply index = httpGet(v.Port(), "/hls/index.m3u8", 20s);
  ASSERT_EQ(index.status, 200) << v.Log();
  EXPECT_NE(index.body.find("CODECS=\"avc1."), std::string::npos) << index.body;
  v.Signal(SIGTERM);
  EXPECT_EQ(v.Wait(10s), 0) << v.Log();
}

// What the program makes of the GStreamer camera's x265 stream.
struct OutputCase {
  const char* name;
  const char* transport;
  bool lowLatency;
  bool sprop;  // the description carries the parameter sets
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class H265Output : public ::testing::TestWithParam<OutputCase> {};

TEST_P(H265Output, FFmpegDecodesTheCamerasPicture) {
  const OutputCase& c = GetParam();
  std::vector<std::string> camera{"--h265", "--size", "352x288", "--fps", "25"};
  if (!c.sprop) camera.push_back("--no-sprop");
  Server cam(gstArgs(camera));
  std::vector<std::string> args{"--rtsp", cam.URL(), "--listen", "127.0.0.1:0", "--transport", c.transport, "--h265"};
  if (c.lowLatency) args.push_back("--low-latency");
  Vistrel v(args);
  ASSERT_NE(v.Port(), 0) << v.Log();
  ASSERT_TRUE(v.WaitForState("streaming", 30s)) << v.Status() << v.Log();
  EXPECT_EQ(v.Count(std::string("INFO: Connected to RTSP stream (H.265, transport: ") + c.transport + ")"), 1u)
      << v.Log();

  const HTTPReply index = httpGet(v.Port(), "/hls/index.m3u8", 20s);
  ASSERT_EQ(index.status, 200) << v.Log();
  EXPECT_NE(index.body.find("CODECS=\"hvc1."), std::string::npos) << index.body;
  // A few segments, so that ffmpeg reads across segment boundaries.
  std::this_thread::sleep_for(6s);

  const std::string url = "http://127.0.0.1:" + std::to_string(v.Port()) + "/hls/index.m3u8";
  const auto probe = testcam::testing::run(
      {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name,codec_tag_string,width,height",
       "-of", "csv=p=0", url},
      30s);
  EXPECT_EQ(probe.code, 0) << probe.output;
  EXPECT_NE(probe.output.find("hevc,hvc1,352,288"), std::string::npos) << probe.output;

  const auto decode = testcam::testing::run({"ffmpeg", "-v", "error", "-i", url, "-t", "4", "-f", "null", "-"}, 60s);
  EXPECT_EQ(decode.code, 0) << decode.output;
  EXPECT_EQ(decode.output, "") << "ffmpeg reported errors while decoding";

  const std::string status = v.Status();
  EXPECT_EQ(jsonField(status, "state"), "\"streaming\"") << status;
  EXPECT_EQ(v.Count("HLS write error"), 0u) << v.Log();
  v.Signal(SIGTERM);
  EXPECT_EQ(v.Wait(10s), 0) << v.Log();
}

INSTANTIATE_TEST_SUITE_P(GStreamerX265, H265Output,
                         ::testing::Values(OutputCase{"PlainTCP", "tcp", false, true},
                                           OutputCase{"PlainUDP", "udp", false, true},
                                           OutputCase{"LowLatencyTCP", "tcp", true, true},
                                           OutputCase{"LowLatencyUDP", "udp", true, true},
                                           OutputCase{"SetsInBandOnly", "tcp", false, false}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace vistrel::e2e

// The camera and the GStreamer harness against peers nobody here wrote:
// ffprobe and ffmpeg.

#include <gtest/gtest.h>

#include "tests/tools/testcam/peer.h"

namespace vistrel::testcam::testing {
namespace {

std::string clip320() { return clip("peers-320x240", {"--seconds", "2", "--size", "320x240"}); }

RunResult ffprobe(const std::string& url) {
  return run({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name,width,height",
              "-of", "compact", url},
             std::chrono::seconds(20));
}

RunResult ffmpegDecode(const std::string& url, const char* seconds) {
  return run({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-t", seconds, "-f", "null", "-"},
             std::chrono::seconds(20));
}

struct DecodeCase {
  const char* name;
  std::vector<std::string> flags;
  std::string userinfo;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class CameraDecodes : public ::testing::TestWithParam<DecodeCase> {};

// ffmpeg prints nothing at -v error unless a packet or picture is broken.
TEST_P(CameraDecodes, WithoutErrors) {
  std::vector<std::string> argv{camPath(), "--clip", clip320()};
  argv.insert(argv.end(), GetParam().flags.begin(), GetParam().flags.end());
  Server cam(argv);
  const std::string url = GetParam().userinfo.empty() ? cam.URL() : cam.URLWith(GetParam().userinfo);
  auto probe = ffprobe(url);
  EXPECT_EQ(probe.code, 0) << probe.output;
  EXPECT_EQ(probe.output, "stream|codec_name=h264|width=320|height=240\n");
  auto dec = ffmpegDecode(url, "2.5");  // past the end of the 2 s clip
  EXPECT_EQ(dec.code, 0) << dec.output;
  EXPECT_EQ(dec.output, "");
}

INSTANTIATE_TEST_SUITE_P(
    Options, CameraDecodes,
    ::testing::Values(DecodeCase{"plain", {}, ""}, DecodeCase{"stap_a", {"--stap-a"}, ""},
                      DecodeCase{"no_sprop", {"--no-sprop"}, ""}, DecodeCase{"bare_lf", {"--bare-lf"}, ""},
                      DecodeCase{"timestamp_wrap", {"--ts-start", "4294967000"}, ""},
                      DecodeCase{"basic", {"--auth", "basic"}, "user:pass"},
                      DecodeCase{"digest", {"--auth", "digest", "--user", "cam", "--pass", "s3cret"}, "cam:s3cret"},
                      DecodeCase{"both_challenges", {"--auth", "both"}, "user:pass"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(CameraAuth, RefusesMissingAndWrongCredentials) {
  Server cam({camPath(), "--clip", clip320(), "--auth", "digest", "--log-requests"});
  for (const std::string& url : {cam.URL(), cam.URLWith("user:wrong")}) {
    auto r = ffprobe(url);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.output.find("401 Unauthorized"), std::string::npos) << r.output;
  }
  // ffmpeg answered the Digest challenge, so the log holds its attempt.
  EXPECT_NE(cam.Stderr().find("< Authorization: Digest username=\"user\""), std::string::npos);
}

TEST(CameraRedirect, FfprobeFollowsItToTheOtherCamera) {
  Server target({camPath(), "--clip", clip320(), "--path", "/real"});
  Server redirecting({camPath(), "--clip", clip320(), "--redirect", target.URL()});
  auto r = ffprobe(redirecting.URL());
  EXPECT_EQ(r.output, "stream|codec_name=h264|width=320|height=240\n");
}

TEST(GStreamerHarness, ServesH264WithAndWithoutDigest) {
  const std::string script = std::string(VISTREL_SOURCE_DIR) + "/tests/support/gst_rtsp_server.py";
  {
    Server gst({"/usr/bin/python3", script, "--size", "320x240", "--fps", "15"});
    auto r = ffprobe(gst.URL());
    EXPECT_EQ(r.output, "stream|codec_name=h264|width=320|height=240\n");
  }
  Server gst({"/usr/bin/python3", script, "--digest", "alice:secret"});
  EXPECT_NE(ffprobe(gst.URL()).output.find("401 Unauthorized"), std::string::npos);
  auto r = ffprobe(gst.URLWith("alice:secret"));
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("codec_name=h264"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace vistrel::testcam::testing

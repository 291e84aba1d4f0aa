// The camera and the GStreamer harness against peers nobody here wrote:
// ffprobe and ffmpeg.

#include <gtest/gtest.h>

#include "tests/tools/testcam/peer.h"

namespace vistrel::testcam::testing {
namespace {

// Tests here that need no sound share this one cached clip, so its size and length are tied to the
// 320x240 and 2 s they expect.
std::string clip320() { return clip("peers-320x240", {"--seconds", "2", "--size", "320x240"}); }

// TCP is forced so the result does not depend on ffprobe's transport choice. The compact format
// puts each stream on one line, and any error text follows it, because `run` appends stderr to
// stdout.
RunResult ffprobe(const std::string& url) {
  return run({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name,width,height",
              "-of", "compact", url},
             std::chrono::seconds(20));
}

// The null muxer throws the decoded pictures away, so an empty output means no complaint. -nostdin
// keeps ffmpeg from reading commands.
RunResult ffmpegDecode(const std::string& url, const char* seconds) {
  return run({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-t", seconds, "-f", "null", "-"},
             std::chrono::seconds(20));
}

struct DecodeCase {
  const char* name;
  std::vector<std::string> flags;
  // "name:password" put into the URL; empty means the plain URL.
  std::string userinfo;
};

// gtest finds this by argument type and shows the name in failures instead of the raw bytes of the
// struct.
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
  // An exact match also proves that stderr was empty.
  EXPECT_EQ(probe.output, "stream|codec_name=h264|width=320|height=240\n");
  auto dec = ffmpegDecode(url, "2.5");  // past the end of the 2 s clip
  EXPECT_EQ(dec.code, 0) << dec.output;
  EXPECT_EQ(dec.output, "");
}

// The timestamp case starts 296 ticks below 2^32, about 3.3 ms at the 90 kHz H.264 clock, so the
// wrap comes almost at once. Names become part of the gtest test names, which allow only letters,
// digits and underscores: write "stap_a", not "stap-a".
INSTANTIATE_TEST_SUITE_P(
    Options, CameraDecodes,
    ::testing::Values(DecodeCase{"plain", {}, ""}, DecodeCase{"stap_a", {"--stap-a"}, ""},
                      DecodeCase{"no_sprop", {"--no-sprop"}, ""}, DecodeCase{"bare_lf", {"--bare-lf"}, ""},
                      DecodeCase{"timestamp_wrap", {"--ts-start", "4294967000"}, ""},
                      DecodeCase{"basic", {"--auth", "basic"}, "user:pass"},
                      DecodeCase{"digest", {"--auth", "digest", "--user", "cam", "--pass", "s3cret"}, "cam:s3cret"},
                      DecodeCase{"both_challenges", {"--auth", "both"}, "user:pass"}),
    [](const auto& p) { return std::string(p.param.name); });

// Over UDP ffmpeg takes the server ports from the SETUP reply and reorders
// by sequence number; with 461 its own negotiation falls back to TCP.
// ffmpeg reports the refused UDP SETUP as an error even when TCP then
// works; that line is taken out, and counted.
std::string withoutRefusal(std::string out, int& refusals) {
  const std::string line = "method SETUP failed: 461 Unsupported Transport\n";
  for (auto at = out.find(line); at != std::string::npos; at = out.find(line)) {
    // Removes the whole line, including whatever prefix ffmpeg put before the text. In a probe the
    // refusal follows the stream line, so the cut starts after that newline; in a decode it may be
    // the first line, and the cut starts at 0.
    const auto newline = out.rfind('\n', at);
    const std::size_t start = newline == std::string::npos ? 0 : newline + 1;
    out.erase(start, at + line.size() - start);
    // Added to the caller's count, never reset, so one counter can cover several runs.
    ++refusals;
  }
  return out;
}

TEST(CameraUDP, FfmpegDecodesOverUDP) {
  struct Case {
    std::vector<std::string> flags;
    // Empty leaves the transport to ffmpeg; the checks below take that as the sign of the 461
    // case.
    std::vector<std::string> transport;
    const char* seconds;
  };
  const std::vector<Case> cases = {
      {{}, {"-rtsp_transport", "udp"}, "3"},
      {{"--udp-reorder", "3"}, {"-rtsp_transport", "udp"}, "1.5"},
      {{"--udp-mode", "461"}, {}, "1.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags.empty() ? "plain" : c.flags[0]);
    std::vector<std::string> argv{camPath(), "--clip", clip320()};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    Server cam(argv);
    std::vector<std::string> probe{"ffprobe", "-v", "error"};
    probe.insert(probe.end(), c.transport.begin(), c.transport.end());
    probe.insert(probe.end(), {"-show_entries", "stream=codec_name,width,height", "-of", "compact", cam.URL()});
    // Starts anew for each case and is shared by its probe and its decode.
    int refusals = 0;
    auto p = run(probe, std::chrono::seconds(20));
    EXPECT_EQ(p.code, 0) << p.output;
    EXPECT_EQ(withoutRefusal(p.output, refusals), "stream|codec_name=h264|width=320|height=240\n");
    std::vector<std::string> decode{"ffmpeg", "-nostdin", "-v", "error"};
    decode.insert(decode.end(), c.transport.begin(), c.transport.end());
    decode.insert(decode.end(), {"-i", cam.URL(), "-t", c.seconds, "-f", "null", "-"});
    auto d = run(decode, std::chrono::seconds(20));
    EXPECT_EQ(d.code, 0) << d.output;
    EXPECT_EQ(withoutRefusal(d.output, refusals), "");
    // The probe and the decode each open their own session and each is refused once, which makes
    // 2. With UDP requested and served there must be none.
    EXPECT_EQ(refusals, c.transport.empty() ? 2 : 0);
    const std::string log = cam.Stderr();
    // Compares two booleans, so it checks both ways: the log must mention a receiver report when
    // UDP was used and must not when the session fell back to TCP.
    EXPECT_EQ(log.find("RTCP receiver report") == std::string::npos, c.transport.empty()) << log;
  }
}

TEST(CameraAuth, RefusesMissingAndWrongCredentials) {
  Server cam({camPath(), "--clip", clip320(), "--auth", "digest", "--log-requests"});
  // The first URL carries no credentials, the second a wrong password; both must end in the same
  // 401.
  for (const std::string& url : {cam.URL(), cam.URLWith("user:wrong")}) {
    auto r = ffprobe(url);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.output.find("401 Unauthorized"), std::string::npos) << r.output;
  }
  // ffmpeg answered the Digest challenge, so the log holds its attempt.
  EXPECT_NE(cam.Stderr().find("< Authorization: Digest username=\"user\""), std::string::npos);
}

TEST(CameraRedirect, FfprobeFollowsItToTheOtherCamera) {
  // The target has to be up first, because its URL, with the port it bound, is an argument of the
  // other server.
  Server target({camPath(), "--clip", clip320(), "--path", "/real"});
  Server redirecting({camPath(), "--clip", clip320(), "--redirect", target.URL()});
  auto r = ffprobe(redirecting.URL());
  // The redirecting camera is given the same clip, so this shows that a stream arrives without
  // error output, not which server sent it.
  EXPECT_EQ(r.output, "stream|codec_name=h264|width=320|height=240\n");
}

TEST(GStreamerHarness, ServesH264WithAndWithoutDigest) {
  const std::string script = std::string(VISTREL_SOURCE_DIR) + "/tests/support/gst_rtsp_server.py";
  {
    // The inner scope stops this server before the one with Digest starts.
    Server gst({"/usr/bin/python3", script, "--size", "320x240", "--fps", "15"});
    auto r = ffprobe(gst.URL());
    EXPECT_EQ(r.output, "stream|codec_name=h264|width=320|height=240\n");
  }
  Server gst({"/usr/bin/python3", script, "--digest", "alice:secret"});
  EXPECT_NE(ffprobe(gst.URL()).output.find("401 Unauthorized"), std::string::npos);
  auto r = ffprobe(gst.URLWith("alice:secret"));
  EXPECT_EQ(r.code, 0) << r.output;
  // No size was passed to this server, so only the codec is looked for.
  EXPECT_NE(r.output.find("codec_name=h264"), std::string::npos) << r.output;
}

// ffprobe names the codec and rate of both media for each sound codec, and
// ffmpeg decodes the AAC and Opus payloads without a complaint.
TEST(CameraSound, FfprobeSeesBothMedia) {
  if (run({"ffprobe", "-version"}, std::chrono::seconds(5)).code != 0) GTEST_SKIP() << "no ffprobe";
  struct Case {
    // `rate` goes to the clip maker and is part of the cached name; empty leaves the rate to the
    // script. The camera learns of it only through `flags`, so a case with a rate needs it in both
    // places, as "pcma" has.
    std::string codec, rate;
    std::vector<std::string> flags;
    std::string sound;  // ffprobe's line for the sound
    // False stops the case after the probe, as for the two PCM codecs.
    bool decode;
  };
  const std::vector<Case> cases = {
      {"aac", "", {}, "codec_name=aac|sample_rate=48000", true},
      {"aac", "", {"--aac-latm"}, "codec_name=aac|sample_rate=48000", true},
      {"pcmu", "", {}, "codec_name=pcm_mulaw|sample_rate=8000", false},
      {"pcma", "16000", {"--audio-rate", "16000"}, "codec_name=pcm_alaw|sample_rate=16000", false},
      {"opus", "", {}, "codec_name=opus|sample_rate=48000", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec + (c.flags.empty() ? "" : " " + c.flags[0]));
    // Both AAC cases resolve to the same files, so they differ only in how the camera is told to
    // send them.
    const SoundFiles f = soundClip("peers-sound", c.codec, c.rate);
    std::vector<std::string> argv{camPath(), "--clip", f.video, "--audio", f.audio, "--audio-codec", c.codec};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    Server cam(argv);
    auto probe = run({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                      "stream=codec_name,sample_rate", "-of", "compact", cam.URL()},
                     std::chrono::seconds(20));
    EXPECT_EQ(probe.code, 0) << probe.output;
    // Pins the order as well: video first, then sound. The compact output leaves out sample_rate
    // for the video stream, as it has none.
    EXPECT_EQ(probe.output, "stream|codec_name=h264\nstream|" + c.sound + "\n");
    if (!c.decode) continue;
    auto dec = ffmpegDecode(cam.URL(), "1.5");  // past the end of the 1 s clip
    EXPECT_EQ(dec.code, 0) << dec.output;
    EXPECT_EQ(dec.output, "");
  }
}

}  // namespace
}  // namespace vistrel::testcam::testing

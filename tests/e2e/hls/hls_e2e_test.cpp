// The program's HLS as long-running players meet it while the camera goes
// away and comes back: one presentation that goes on.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <regex>
#include <sstream>

#include "tests/e2e/bridge/e2e_support.h"

namespace vistrel::e2e {
namespace {

using testcam::testing::Server;

std::string mediaPlaylist(std::uint16_t port) { return httpGet(port, "/hls/video1_stream.m3u8", 20s).body; }

std::size_t decodedFrames(const std::string& framecrc) {
  std::size_t n = 0;
  std::istringstream lines(framecrc);
  for (std::string line; std::getline(lines, line);) n += line.starts_with("0,") ? 1 : 0;
  return n;
}

// Waits until `pred` holds for the media playlist, returning the last one read.
template <class Pred>
std::string waitForPlaylist(std::uint16_t port, Pred pred, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  std::string playlist;
  while (Clock::now() < end) {
    playlist = mediaPlaylist(port);
    if (pred(playlist)) break;
    std::this_thread::sleep_for(250ms);
  }
  return playlist;
}

// An ffmpeg HLS client reads from before the camera goes away until well
// after it is back: it never gives up on the playlist and decodes pictures
// of the new attempt. The playlist answers throughout the gap and, after
// the return, goes on with the next numbers behind a discontinuity.
TEST(Restart, FFmpegKeepsDecodingAndTheTimelineGoesOn) {
  const std::string camAddress = "127.0.0.1:" + std::to_string(restartablePort());
  auto cam = std::make_unique<Server>(testcamArgs({"--listen", camAddress}));
  Vistrel v({"--rtsp", cam->URL(), "--listen", "127.0.0.1:0", "--reconnect-max", "2s"});
  ASSERT_TRUE(v.WaitForState("streaming", 20s)) << v.Log();
  const std::uint16_t port = v.Port();
  ASSERT_FALSE(segmentNames(mediaPlaylist(port)).empty()) << v.Log();

  const std::string base = scratchDir() + "/hls-ffmpeg-" + std::to_string(getpid());
  auto ffmpeg = testcam::testing::spawn({"ffmpeg", "-nostdin", "-v", "warning", "-i",
                                         "http://127.0.0.1:" + std::to_string(port) + "/hls/index.m3u8", "-f",
                                         "framecrc", "-"},
                                        base + ".err", base + ".out");
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      kill(pid, SIGKILL);
      testcam::testing::waitFor(pid, 5s);
    }
  } reaper{ffmpeg.pid};
  std::this_thread::sleep_for(5s);
  ASSERT_GT(decodedFrames(readFile(base + ".out")), 0u) << readFile(base + ".err");

  const auto before = segmentNames(mediaPlaylist(port));
  cam->Stop();
  cam.reset();
  ASSERT_TRUE(v.WaitForLog("Connection lost", 15s)) << v.Log();
  const HTTPReply gap = httpGet(port, "/hls/video1_stream.m3u8");
  EXPECT_EQ(gap.status, 200) << gap.body;
  EXPECT_EQ(segmentNames(gap.body), segmentNames(mediaPlaylist(port))) << "the list changed while no camera was there";
  const auto lastBefore = segmentNames(gap.body).back();
  std::this_thread::sleep_for(2s);

  Server back(testcamArgs({"--listen", camAddress}));
  ASSERT_TRUE(v.WaitForLog("Streaming started", 15s, 2)) << v.Log();
  const std::size_t framesAtReturn = decodedFrames(readFile(base + ".out"));

  // The first segment of the new attempt follows the last of the old one.
  const std::string joined =
      waitForPlaylist(port, [](const std::string& p) { return p.find("#EXT-X-DISCONTINUITY\n") != std::string::npos; }, 15s);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(joined, m,
                                std::regex("([0-9a-f]{12})_video1_seg([0-9]+)\\.mp4\n#EXT-X-DISCONTINUITY\n"
                                           "#EXT-X-MAP:URI=\"([0-9a-f]{12})_video1_init\\.mp4\"\n"
                                           "#EXT-X-PROGRAM-DATE-TIME:[^\n]+\n#EXTINF:[0-9.]+,\n"
                                           "([0-9a-f]{12})_video1_seg([0-9]+)\\.mp4\n")))
      << joined;
  EXPECT_EQ(m[1].str() + "_video1_seg" + m[2].str() + ".mp4", lastBefore) << joined;
  EXPECT_EQ(std::stol(m[5].str()), std::stol(m[2].str()) + 1) << joined;
  EXPECT_NE(m[3].str(), m[1].str()) << "a new attempt needs a new init name";
  EXPECT_EQ(m[4].str(), m[3].str());
  EXPECT_GT(segmentNumber(segmentNames(joined).back()), segmentNumber(before.back()));

  std::this_thread::sleep_for(10s);
  const std::size_t framesLater = decodedFrames(readFile(base + ".out"));
  const std::string complaints = readFile(base + ".err");
  int status = 0;
  EXPECT_EQ(waitpid(ffmpeg.pid, &status, WNOHANG), 0) << "ffmpeg ended: " << complaints;
  // 10 s at 30 fps; half of it is enough to show that decoding goes on.
  EXPECT_GE(framesLater, framesAtReturn + 150) << complaints;
  EXPECT_EQ(complaints.find("Failed to reload playlist"), std::string::npos) << complaints;
  std::printf("ffmpeg decoded %zu frames, %zu of them after the camera's return\n", framesLater,
              framesLater - framesAtReturn);

  // Well after the return the discontinuity has left the list and is
  // counted instead.
  const std::string later = waitForPlaylist(
      port, [](const std::string& p) { return p.find("#EXT-X-DISCONTINUITY\n") == std::string::npos; }, 15s);
  EXPECT_NE(later.find("#EXT-X-DISCONTINUITY-SEQUENCE:1\n"), std::string::npos) << later;
  EXPECT_EQ(later.find("#EXT-X-TARGETDURATION:2\n") != std::string::npos, true) << later;
  // Segments of the first attempt: gone from the list and past their grace.
  EXPECT_EQ(httpGet(port, "/hls/" + before.front()).status, 404);
}

}  // namespace
}  // namespace vistrel::e2e

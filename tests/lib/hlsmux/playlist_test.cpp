#include "lib/hlsmux/playlist.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace vistrel::hlsmux {
namespace {

using namespace std::chrono;

class TZ {
 public:
  explicit TZ(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TZ() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(Playlist, SegmentQueryRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"_HLS_msn=5&b=2&a=1", "?a=1&b=2"},
      {"_HLS_msn=5&_HLS_part=1&_HLS_skip=YES", ""},
      {"q=a b&z=%2F", "?q=a+b&z=%2F"},
      {"b=2&a=3&b=1", "?a=3&b=2&b=1"},
      {"a=%zz", "?a=%zz"},  // unparseable: kept as it is
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SegmentQuery(in), want) << in;
}

TEST(Playlist, RoundsHalvesAwayFromZero) {
  EXPECT_EQ(RoundSeconds(0), 0);
  EXPECT_EQ(RoundSeconds(44999), 0);
  EXPECT_EQ(RoundSeconds(45000), 1);
  EXPECT_EQ(RoundSeconds(180000), 2);
  EXPECT_EQ(RoundSeconds(225000), 3);  // 2.5 s
}

TEST(Playlist, DateTimeInLocalZone) {
  const auto t = sys_days{2024y / 3 / 5} + 13h + 4min + 5s;
  {
    TZ utc("UTC");
    EXPECT_EQ(FormatDateTime(t), "2024-03-05T13:04:05Z");
    EXPECT_EQ(FormatDateTime(t + 120ms), "2024-03-05T13:04:05.12Z");
    EXPECT_EQ(FormatDateTime(t + 7ms + 900us), "2024-03-05T13:04:05.007Z");
  }
  {
    TZ east("XST-5:30");
    EXPECT_EQ(FormatDateTime(t + 500ms), "2024-03-05T18:34:05.5+05:30");
  }
  {
    TZ west("YST7");
    EXPECT_EQ(FormatDateTime(t), "2024-03-05T06:04:05-07:00");
  }
}

std::vector<SegmentInfo> threeSegments() {
  const auto t = sys_days{2024y / 3 / 5} + 13h;
  return {
      {4, 180000, t, 500000, "p_video1_seg4.mp4"},
      {5, 180000, t + 2s, 1000000, "p_video1_seg5.mp4"},
      {6, 90000, t + 4s, 100000, "p_video1_seg6.mp4"},
  };
}

TEST(Playlist, MediaPlaylistText) {
  TZ utc("UTC");
  const auto segs = threeSegments();
  EXPECT_EQ(MediaPlaylist(segs, 2, 4, "p_video1_init.mp4", "_HLS_msn=5&b=2&a=1"),
            "#EXTM3U\n#EXT-X-VERSION:10\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:4\n"
            "#EXT-X-MAP:URI=\"p_video1_init.mp4?a=1&b=2\"\n"
            "#EXTINF:2.00000,\np_video1_seg4.mp4?a=1&b=2\n"
            "#EXT-X-PROGRAM-DATE-TIME:2024-03-05T13:00:02Z\n"
            "#EXTINF:2.00000,\np_video1_seg5.mp4?a=1&b=2\n"
            "#EXT-X-PROGRAM-DATE-TIME:2024-03-05T13:00:04Z\n"
            "#EXTINF:1.00000,\np_video1_seg6.mp4?a=1&b=2\n");
}

TEST(Playlist, MultivariantAttributes) {
  h264::SPS sps;
  sps.profileIdc = 0x64;
  sps.levelIdc = 0x1f;
  sps.width = 1280;
  sps.height = 720;
  const auto segs = threeSegments();
  // Peak: 1000000 bytes in 2 s; average: 1600000 bytes in 5 s.
  EXPECT_EQ(MultivariantPlaylist(segs, sps, "video1_stream.m3u8", "x=1"),
            "#EXTM3U\n#EXT-X-VERSION:9\n#EXT-X-INDEPENDENT-SEGMENTS\n\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=4000000,AVERAGE-BANDWIDTH=2560000,CODECS=\"avc1.64001f\","
            "RESOLUTION=1280x720\nvideo1_stream.m3u8?x=1\n");
  sps.timingInfoPresent = true;
  sps.numUnitsInTick = 1001;
  sps.timeScale = 60000;
  EXPECT_NE(MultivariantPlaylist(segs, sps, "m", "").find(",FRAME-RATE=29.970\nm\n"), std::string::npos);
}

}  // namespace
}  // namespace vistrel::hlsmux

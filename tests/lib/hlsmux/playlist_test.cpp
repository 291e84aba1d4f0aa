/*
 * Pins the exact text of the playlists and of the file names they point to. Segment lists, a
 * header and, for low latency, a view of the segment being built are written out by hand, passed
 * to the playlist functions, and the returned string is compared whole or at its two ends.
 * Durations are in ticks of 1/90000 s, so 180000 prints as 2.00000. Dates come out in the local
 * time zone, so tests that expect dates set the zone first. The names test also runs the other
 * way, from request path back to kind, prefix and number.
 */
#include "lib/hlsmux/playlist.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "lib/hlsmux/names.h"
#include "tests/support/tz.h"

namespace vistrel::hlsmux {
namespace {

using namespace std::chrono;

using testsupport::TZ;

TEST(Playlist, SegmentQueryRules) {
  // Parameters beginning with _HLS_ are dropped, and the rest are sorted by key. Equal keys keep
  // their incoming order: b=2&a=3&b=1 gives a=3, then b=2 before b=1. If nothing is left, the
  // question mark goes too.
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

TEST(Playlist, DateTimeInLocalZone) {
  const auto t = sys_days{2024y / 3 / 5} + 13h + 4min + 5s;
  {
    TZ utc("UTC");
    EXPECT_EQ(FormatDateTime(t), "2024-03-05T13:04:05Z");
    // Trailing zeros of the fraction are trimmed, so 120 ms prints as .12.
    EXPECT_EQ(FormatDateTime(t + 120ms), "2024-03-05T13:04:05.12Z");
    // Anything below a millisecond is cut off, not rounded: 7.9 ms gives .007.
    EXPECT_EQ(FormatDateTime(t + 7ms + 900us), "2024-03-05T13:04:05.007Z");
  }
  {
    // POSIX zone strings count hours west of UTC as positive, so -5:30 lies east and prints as
    // +05:30; 13:04 becomes 18:34.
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
  // The fields are number, duration, start time, size in bytes, discontinuity and name prefix. The
  // sizes matter to the bandwidth test below, so changing them changes its expected figures.
  return {
      {4, Ticks{180000}, t, 500000, false, "p"},
      {5, Ticks{180000}, t + 2s, 1000000, false, "p"},
      {6, Ticks{90000}, t + 4s, 100000, false, "p"},
  };
}

TEST(Playlist, MediaPlaylistText) {
  TZ utc("UTC");
  const auto segs = threeSegments();
  // The header holds target duration, first media sequence number and discontinuity sequence; a
  // zero in the last leaves its tag out. Segment 4 has no date because, without a discontinuity,
  // just the last two segments get one.
  EXPECT_EQ(MediaPlaylist(segs, {2, 4, 0}, "_HLS_msn=5&b=2&a=1"),
            "#EXTM3U\n#EXT-X-VERSION:10\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:4\n"
            "#EXT-X-MAP:URI=\"p_video1_init.mp4?a=1&b=2\"\n"
            "#EXTINF:2.00000,\np_video1_seg4.mp4?a=1&b=2\n"
            "#EXT-X-PROGRAM-DATE-TIME:2024-03-05T13:00:02Z\n"
            "#EXTINF:2.00000,\np_video1_seg5.mp4?a=1&b=2\n"
            "#EXT-X-PROGRAM-DATE-TIME:2024-03-05T13:00:04Z\n"
            "#EXTINF:1.00000,\np_video1_seg6.mp4?a=1&b=2\n");
}

TEST(Playlist, DiscontinuitiesAndInitChanges) {
  TZ utc("UTC");
  const auto t = sys_days{2024y / 3 / 5} + 13h;
  const std::vector<SegmentInfo> segs = {
      {10, Ticks{180000}, t, 1, true, "a"},  // its tag stays while it is listed
      {11, Ticks{90000}, t + 2s, 1, false, "a"},
      {12, Ticks{180000}, t + 9s, 1, true, "a"},  // tagged without a new init: the map stays
      {13, Ticks{180000}, t + 11s, 1, true, "b"},
      {14, Ticks{180000}, t + 13s, 1, false, "b"},
      {15, Ticks{180000}, t + 15s, 1, false, "b"},
  };
  // Segments 10, 12 and 13 are dated for their discontinuities, 14 and 15 for being the last two,
  // and 11 not at all. The map is repeated when the prefix changes, at 13, and then stands between
  // the discontinuity and the date.
  EXPECT_EQ(MediaPlaylist(segs, {2, 10, 7}, ""),
            "#EXTM3U\n#EXT-X-VERSION:10\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:10\n"
            "#EXT-X-DISCONTINUITY-SEQUENCE:7\n"
            "#EXT-X-MAP:URI=\"a_video1_init.mp4\"\n"
            "#EXT-X-DISCONTINUITY\n#EXT-X-PROGRAM-DATE-TIME:2024-03-05T13:00:00Z\n"
            "#EXTINF:2.00000,\na_video1_seg10.mp4\n"
            "#EXTINF:1.00000,\na_video1_seg11.mp4\n"
            "#EXT-X-DISCONTINUITY\n#EXT-X-PROGRAM-DATE-TIME:2024-03-05T13:00:09Z\n"
            "#EXTINF:2.00000,\na_video1_seg12.mp4\n"
            "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"b_video1_init.mp4\"\n"
            "#EXT-X-PROGRAM-DATE-TIME:2024-03-05T13:00:11Z\n"
            "#EXTINF:2.00000,\nb_video1_seg13.mp4\n"
            "#EXT-X-PROGRAM-DATE-TIME:2024-03-05T13:00:13Z\n"
            "#EXTINF:2.00000,\nb_video1_seg14.mp4\n"
            "#EXT-X-PROGRAM-DATE-TIME:2024-03-05T13:00:15Z\n"
            "#EXTINF:2.00000,\nb_video1_seg15.mp4\n");
}

TEST(Playlist, LowLatencyPartsAndHint) {
  TZ utc("UTC");
  const auto t = sys_days{2024y / 3 / 5} + 13h;
  const std::vector<PartInfo> parts = {{Ticks{18000}, true}, {Ticks{18000}, false}};
  const std::vector<SegmentInfo> segs = {
      {7, Ticks{180000}, t, 1, false, "a", parts},
      {8, Ticks{180000}, t + 2s, 1, false, "a", parts},
      {9, Ticks{180000}, t + 4s, 1, false, "a", parts},
      {10, Ticks{180000}, t + 6s, 1, false, "a", parts},
  };
  // Parts are listed for segments that begin within 6 s of the end.
  LowLatencyView ll{Ticks{18000}, std::nullopt, 11, 0, "a"};
  // The list ends at t + 8 s. Segment 7 begins 8 s before that and shows no parts; segment 8
  // begins exactly 6 s before and still does, so the limit is inclusive. Parts precede the EXTINF
  // of their segment. The hold-back is three part targets, 3 x 0.2 s.
  const std::string head =
      "#EXTM3U\n#EXT-X-VERSION:10\n#EXT-X-TARGETDURATION:2\n"
      "#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=0.60000\n#EXT-X-PART-INF:PART-TARGET=0.20000\n"
      "#EXT-X-MEDIA-SEQUENCE:7\n#EXT-X-MAP:URI=\"a_video1_init.mp4\"\n"
      "#EXTINF:2.00000,\na_video1_seg7.mp4\n"
      "#EXT-X-PART:DURATION=0.20000,URI=\"a_video1_seg8_part0.mp4\",INDEPENDENT=YES\n"
      "#EXT-X-PART:DURATION=0.20000,URI=\"a_video1_seg8_part1.mp4\"\n"
      "#EXTINF:2.00000,\na_video1_seg8.mp4\n";
  const std::string tail =
      "#EXT-X-PROGRAM-DATE-TIME:2024-03-05T13:00:06Z\n"
      "#EXT-X-PART:DURATION=0.20000,URI=\"a_video1_seg10_part0.mp4\",INDEPENDENT=YES\n"
      "#EXT-X-PART:DURATION=0.20000,URI=\"a_video1_seg10_part1.mp4\"\n"
      "#EXTINF:2.00000,\na_video1_seg10.mp4\n";
  std::string got = MediaPlaylist(segs, {2, 7, 0}, "", &ll);
  // Head and tail leave the lines of segment 9 unchecked.
  EXPECT_TRUE(got.starts_with(head)) << got;
  EXPECT_TRUE(got.ends_with(tail + "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"a_video1_seg11_part0.mp4\"\n")) << got;

  // The segment being built, begun after a reconnect: its tags precede its
  // parts, and the hint follows them.
  ll.building = SegmentInfo{11, Ticks{0}, t + 20s, 0, true, "b", {{Ticks{18000}, true}}};
  // The hint has to move along with the segment being built: part 0 of segment 11 now exists under
  // prefix b, so the next part to come is b's part 1.
  ll.hintPrefix = "b";
  ll.hintIndex = 1;
  got = MediaPlaylist(segs, {2, 7, 0}, "x=1&_HLS_msn=11", &ll);
  EXPECT_TRUE(got.ends_with(
      "#EXTINF:2.00000,\na_video1_seg10.mp4?x=1\n"
      "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"b_video1_init.mp4?x=1\"\n#EXT-X-PROGRAM-DATE-TIME:2024-03-05T13:00:20Z\n"
      "#EXT-X-PART:DURATION=0.20000,URI=\"b_video1_seg11_part0.mp4?x=1\",INDEPENDENT=YES\n"
      "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"b_video1_seg11_part1.mp4?x=1\"\n"))
      << got;
}

TEST(Names, MadeAndRecognisedInOnePlace) {
  EXPECT_EQ(SegmentName("0123456789ab", 42), "0123456789ab_video1_seg42.mp4");
  EXPECT_EQ(InitName("0123456789ab"), "0123456789ab_video1_init.mp4");
  EXPECT_EQ(PartName("0123456789ab", 7, 3), "0123456789ab_video1_seg7_part3.mp4");
  // The table below has no column for the part index, so it is checked here.
  EXPECT_EQ(ParseName("/0123456789ab_video1_seg7_part3.mp4").part, 3u);
  struct Case {
    std::string path;
    NameKind kind;
    std::string prefix;
    std::uint64_t number;
  };
  // Directories, backslashes and trailing slashes around the name are ignored. Numbers with a
  // leading zero are refused, which leaves one spelling for each file. The 20-digit number is
  // refused although it would fit in 64 bits, while the 17-digit one passes.
  const Case cases[] = {
      {"/index.m3u8", NameKind::Multivariant, "", 0},
      {"/a/b\\index.m3u8//", NameKind::Multivariant, "", 0},
      {"/video1_stream.m3u8", NameKind::MediaPlaylist, "", 0},
      {"/0123456789ab_video1_seg0.mp4", NameKind::Segment, "0123456789ab", 0},
      {"/x/0123456789ab_video1_seg18446744073709551.mp4", NameKind::Segment, "0123456789ab", 18446744073709551},
      {"/0123456789ab_video1_init.mp4", NameKind::Init, "0123456789ab", 0},
      {"/0123456789ab_video1_seg01.mp4", NameKind::Unknown, "", 0},
      {"/0123456789ab_video1_seg.mp4", NameKind::Unknown, "", 0},
      {"/0123456789ab_video1_seg12345678901234567890.mp4", NameKind::Unknown, "", 0},
      {"/0123456789ab_video1_seg-1.mp4", NameKind::Unknown, "", 0},
      {"/0123456789AB_video1_seg1.mp4", NameKind::Unknown, "", 0},
      {"/0123456789a_video1_seg1.mp4", NameKind::Unknown, "", 0},
      {"/0123456789ab_video1_init0.mp4", NameKind::Unknown, "", 0},
      {"/0123456789ab_video1_seg7_part3.mp4", NameKind::Part, "0123456789ab", 7},
      {"/0123456789ab_video1_seg7_part03.mp4", NameKind::Unknown, "", 0},
      {"/0123456789ab_video1_seg7_part.mp4", NameKind::Unknown, "", 0},
      {"/stream.m3u8", NameKind::Unknown, "", 0},
      {"/", NameKind::Unknown, "", 0},
  };
  for (const auto& c : cases) {
    const Name n = ParseName(c.path);
    EXPECT_EQ(static_cast<int>(n.kind), static_cast<int>(c.kind)) << c.path;
    // Unknown names must come back with an empty prefix and number 0, even where part of the name
    // was well formed, as in seg7_part03.
    EXPECT_EQ(n.prefix, c.prefix) << c.path;
    EXPECT_EQ(n.number, c.number) << c.path;
  }
}

TEST(Playlist, MultivariantAttributes) {
  h264::SPS sps;
  // Profile and level become the first and last hex pairs of avc1.64001f. Segment 5 sets the peak,
  // 1000000 x 8 / 2 = 4000000 bits a second; the average is 1600000 x 8 / 5 = 2560000.
  sps.profileIdc = 0x64;
  sps.levelIdc = 0x1f;
  sps.width = 1280;
  sps.height = 720;
  const auto segs = threeSegments();
  // Peak: 1000000 bytes in 2 s; average: 1600000 bytes in 5 s.
  EXPECT_EQ(MultivariantPlaylist(segs, sps, "x=1"),
            "#EXTM3U\n#EXT-X-VERSION:9\n#EXT-X-INDEPENDENT-SEGMENTS\n\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=4000000,AVERAGE-BANDWIDTH=2560000,CODECS=\"avc1.64001f\","
            "RESOLUTION=1280x720\nvideo1_stream.m3u8?x=1\n");
  // Without timing info the playlist above has no FRAME-RATE. H.264 counts two ticks to a frame,
  // so the rate is 60000 / (2 x 1001) = 29.970.
  sps.timingInfoPresent = true;
  sps.numUnitsInTick = 1001;
  sps.timeScale = 60000;
  EXPECT_NE(MultivariantPlaylist(segs, sps, "").find(",FRAME-RATE=29.970\nvideo1_stream.m3u8\n"), std::string::npos);
  // With sound, both formats are named, the picture's first.
  EXPECT_NE(MultivariantPlaylist(segs, sps, "", "mp4a.40.2").find(",CODECS=\"avc1.64001f,mp4a.40.2\",RESOLUTION="),
            std::string::npos);
}

}  // namespace
}  // namespace vistrel::hlsmux

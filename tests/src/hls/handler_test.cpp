// The answers to HLS requests over a real muxer fed with synthetic streams:
// names, playlists, blocking reloads and preload hints, the 404 and 503
// rules, and what a viewer sees of the timeline across attempts.
#include "src/hls/handler.h"

#include <cstdlib>
#include <ctime>
#include <regex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

#include "lib/hlsmux/names.h"
#include "lib/hlsmux/playlist.h"
#include "tests/lib/hlsmux/box_reader.h"
#include "tests/support/tz.h"

namespace vistrel::hlsmux {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::system_clock;
using SteadyTime = std::chrono::steady_clock::time_point;

// x264 parameter sets: 320x240 without reordering, 1920x1080 with B-frames
// (reorder depth 2), constrained baseline 176x144; all with VUI timing.
const Bytes kSPS = {0x67, 0x64, 0x00, 0x0d, 0xac, 0xb4, 0x0a, 0x0f, 0xd8, 0x08, 0x80, 0x00,
                    0x00, 0x03, 0x00, 0x80, 0x00, 0x00, 0x1e, 0x47, 0x8a, 0x15, 0x50};
const Bytes kSPSReorder = {0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x40, 0x78, 0x02, 0x27, 0xe5, 0xc0, 0x44, 0x00,
                           0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xf2, 0x3c, 0x60, 0xc6, 0x58};
const Bytes kSPSBaseline = {0x67, 0x42, 0xc0, 0x0b, 0xd9, 0x02, 0xc4, 0xec, 0x04, 0x40, 0x00,
                            0x00, 0x03, 0x00, 0x40, 0x00, 0x00, 0x0c, 0x83, 0xc5, 0x0a, 0x92};
const Bytes kPPS = {0x68, 0xef, 0x0f, 0xcb};
const Bytes kIDR = {0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes kNonIDR = {0x41, 0x9a, 0x02, 0x04};
const Bytes kSEI = {0x06, 0x05, 0x01, 0x00, 0x80};

using testsupport::TZ;

struct Answer {
  bool done = false;
  int status = 0;
  std::string body;
  std::string contentType, cacheControl;
  std::shared_ptr<const void> owner;  // of the first shared chunk
};

class Harness {
 public:
  explicit Harness(Bytes sps = kSPS, std::int64_t count = 3, Ticks minDuration = 2s,
                   std::uint64_t maxSize = kDefaultSegmentMaxSize, bool lowLatency = false)
      : sps_(std::move(sps)) {
    config_.lowLatency = lowLatency;
    config_.segmentCount = count;
    config_.segmentMinDuration = minDuration;
    config_.segmentMaxSize = maxSize;
    config_.onWarning = [this](const std::string& line) { warnings.push_back(line); };
    config_.wallClock = [this] { return wall; };
    config_.steadyClock = [this] { return steady; };
  }

  // Makes the muxer and starts its first period with the harness's
  // parameter sets.
  base::Status Start() {
    auto made = Muxer::Make(config_);
    if (!made) return tl::unexpected(made.error());
    mux = std::move(*made);
    mux->BeginPeriod(sps_, kPPS);
    return {};
  }

  // Arrival follows the PTS on the steady clock, as a live camera's would.
  base::Status Write(std::int64_t pts, const std::vector<Bytes>& au, bool discontinuity = false) {
    std::vector<std::span<const std::uint8_t>> views(au.begin(), au.end());
    steady = arrivalBase + std::chrono::duration_cast<SteadyTime::duration>(Ticks{pts});
    auto st = mux->WriteH264(Ticks{pts}, views, discontinuity);
    if (prefixes.empty() || prefixes.back() != mux->Prefix()) prefixes.push_back(mux->Prefix());
    if (afterWrite) afterWrite();
    return st;
  }
  // Frames at `fps` from `from` to before `to` seconds with an IDR (carrying
  // `sps`) every `gop` seconds.
  void Feed(double from, double to, double gop = 1, int fps = 30, const Bytes* sps = &kSPS) {
    const int every = static_cast<int>(gop * fps + 0.5);
    for (int i = static_cast<int>(from * fps + 0.5); i < static_cast<int>(to * fps + 0.5); ++i) {
      const std::int64_t pts = std::int64_t{i} * 90000 / fps;
      auto st = i % every == 0 ? Write(pts, {*sps, kPPS, kIDR}) : Write(pts, {kNonIDR});
      ASSERT_TRUE(st) << st.error().Message();
    }
  }

  // Starts a request; the answer fills in as the io_context runs.
  std::shared_ptr<Answer> Request(std::string path, std::string query = {},
                                  asio::cancellation_signal* cancel = nullptr) {
    auto answer = std::make_shared<Answer>();
    // Parameters, not lambda captures: the coroutine outlives this call.
    auto run = [](Muxer* m, std::shared_ptr<Answer> a, std::string p, std::string q) -> asio::awaitable<void> {
      http::Request req;
      req.method = "GET";
      req.path = std::move(p);
      req.rawQuery = std::move(q);
      http::Response resp;
      co_await hls::Serve(*m, req, resp);
      a->status = resp.Status();
      for (const auto& c : resp.Body()) {
        auto v = c.View();
        a->body.append(v.begin(), v.end());
        if (c.shared.owner && !a->owner) a->owner = c.shared.owner;
      }
      a->contentType = resp.HeaderValue("Content-Type");
      a->cacheControl = resp.HeaderValue("Cache-Control");
      a->done = true;
    };
    if (cancel) {
      asio::co_spawn(io, run(mux.get(), answer, path, query), asio::bind_cancellation_slot(cancel->slot(), asio::detached));
    } else {
      asio::co_spawn(io, run(mux.get(), answer, path, query), asio::detached);
    }
    Poll();
    return answer;
  }
  Answer Get(std::string path, std::string query = {}) {
    auto a = Request(std::move(path), std::move(query));
    EXPECT_TRUE(a->done) << "request held";
    return *a;
  }
  // Segment n under whichever period's prefix serves it.
  std::string SegmentPath(int n) {
    for (const auto& p : prefixes) {
      std::string path = "/" + SegmentName(p, static_cast<std::uint64_t>(n));
      if (Get(path).status == 200) return path;
    }
    return "/" + SegmentName(mux->Prefix(), static_cast<std::uint64_t>(n));
  }
  testing::Fragment Fragment(int n) {
    auto seg = Get(SegmentPath(n));
    EXPECT_EQ(seg.status, 200) << n;
    return testing::ReadFragment({reinterpret_cast<const std::uint8_t*>(seg.body.data()), seg.body.size()});
  }
  void Poll() {
    io.restart();
    io.poll();
  }

  // Before the io_context: requests still held when a test ends unwind
  // against a living muxer.
  std::shared_ptr<Muxer> mux;
  asio::io_context io;
  std::vector<std::string> warnings;
  Clock::time_point wall = Clock::time_point(std::chrono::hours(24 * 365 * 50));
  SteadyTime steady{};
  SteadyTime arrivalBase{};  // where the current period's PTS 0 arrives
  std::vector<std::string> prefixes;  // of every period so far
  std::function<void()> afterWrite;   // runs after every access unit

 private:
  Config config_;
  Bytes sps_;
};

std::string segName(const Muxer& m, int n) { return SegmentName(m.Prefix(), static_cast<std::uint64_t>(n)); }
std::string initName(const Muxer& m) { return InitName(m.Prefix()); }

TEST(HLSHandler, ServesSlidingListOfSegments) {
  Harness h;
  ASSERT_TRUE(h.Start());
  h.Feed(0, 8.5);  // segments 0..3 finish at the IDRs of 2, 4, 6 and 8 s
  const std::string p = h.mux->Prefix();

  auto media = h.Get("/video1_stream.m3u8", "_HLS_msn=5&b=2&a=1");
  EXPECT_EQ(media.contentType, "application/vnd.apple.mpegurl");
  EXPECT_EQ(media.cacheControl, "no-cache");
  const std::string tail = std::regex_replace(media.body, std::regex("#EXT-X-PROGRAM-DATE-TIME:.*\n"), "");
  EXPECT_EQ(tail, "#EXTM3U\n#EXT-X-VERSION:10\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:1\n"
                  "#EXT-X-MAP:URI=\"" + initName(*h.mux) + "?a=1&b=2\"\n"
                  "#EXTINF:2.00000,\n" + segName(*h.mux, 1) + "?a=1&b=2\n"
                  "#EXTINF:2.00000,\n" + segName(*h.mux, 2) + "?a=1&b=2\n"
                  "#EXTINF:2.00000,\n" + segName(*h.mux, 3) + "?a=1&b=2\n");

  for (const auto& path : {"/index.m3u8", "/a/b/index.m3u8", "/x\\index.m3u8/"}) {
    auto index = h.Get(path, "x=1");
    EXPECT_EQ(index.cacheControl, "max-age=30");
    EXPECT_TRUE(std::regex_search(
        index.body, std::regex("CODECS=\"avc1.64000d\",RESOLUTION=320x240,FRAME-RATE=30.000\nvideo1_stream.m3u8\\?x=1\n$")))
        << index.body;
  }

  auto seg1 = h.Get("/" + segName(*h.mux, 1));
  EXPECT_EQ(seg1.contentType, "video/mp4");
  EXPECT_EQ(seg1.cacheControl, "max-age=3600");
  const auto f = h.Fragment(1);
  EXPECT_EQ(f.sequence, 1u);
  EXPECT_EQ(f.samples.size(), 60u);
  EXPECT_EQ(f.baseDecodeTime, 900000u + 2 * 90000);

  auto init = h.Get("/" + initName(*h.mux));
  EXPECT_EQ(init.contentType, "video/mp4");
  EXPECT_EQ(init.cacheControl, "max-age=30");
  EXPECT_FALSE(init.body.empty());
  // Left the list a moment ago: a player that read the last playlist may
  // still ask for it.
  EXPECT_EQ(h.Get("/" + segName(*h.mux, 0)).status, 200);

  // Names never issued: a miss, never an empty success.
  for (const auto& name : {std::string("/stream.m3u8"), std::string("/"), "/" + segName(*h.mux, 4),
                           "/" + p + "_video1_seg01.mp4", "/" + p + "_video1_init0.mp4",
                           std::string("/000000000000_video1_init.mp4")}) {
    auto a = h.Get(name);
    EXPECT_EQ(a.status, 404) << name;
    EXPECT_EQ(a.body, "404 page not found\n") << name;
  }
}

TEST(HLSHandler, PlaylistsWaitForTwoSegmentsAcrossGapsAndEndAtClose) {
  Harness h;
  ASSERT_TRUE(h.Start());
  auto index = h.Request("/index.m3u8");
  auto media = h.Request("/video1_stream.m3u8");
  asio::cancellation_signal cancel;
  auto abandoned = h.Request("/index.m3u8", "", &cancel);
  h.Feed(0, 1.5);
  h.Poll();
  EXPECT_FALSE(index->done);
  // A request the server gives up on (timeout, shutdown) ends at once.
  cancel.emit(asio::cancellation_type::terminal);
  h.Poll();
  EXPECT_TRUE(abandoned->done && abandoned->body.empty());  // ended without an answer
  // The camera goes away: the half-built segment is finished, and one
  // segment being not enough, the requests stay held across the gap.
  h.mux->EndPeriod();
  h.Poll();
  EXPECT_FALSE(index->done || media->done);
  h.mux->BeginPeriod(kSPS, kPPS);
  h.arrivalBase += 10s;
  h.Feed(0, 2.5);
  h.Poll();
  ASSERT_TRUE(index->done && media->done);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(media->body.find("#EXT-X-MEDIA-SEQUENCE:0\n"), std::string::npos) << media->body;
  EXPECT_NE(media->body.find("#EXT-X-DISCONTINUITY\n"), std::string::npos) << media->body;

  // Between attempts the playlist answers at once with what it has.
  h.mux->EndPeriod();
  EXPECT_EQ(h.Get("/video1_stream.m3u8").status, 200);

  Harness g;
  ASSERT_TRUE(g.Start());
  auto held = g.Request("/video1_stream.m3u8");
  g.Feed(0, 2.5);
  g.mux->Close();
  g.Poll();
  ASSERT_TRUE(held->done);
  EXPECT_EQ(held->status, 503);
  EXPECT_EQ(held->body, "Stream not ready\n");
  for (const auto& name : {std::string("/index.m3u8"), std::string("/x.mp4"), "/" + segName(*g.mux, 0)}) {
    EXPECT_EQ(g.Get(name).status, 503) << name;
  }
  EXPECT_FALSE(g.Write(3 * 90000, {kSPS, kPPS, kIDR}));
}

// One presentation across attempts: numbers go on, each attempt's first
// segment carries a discontinuity and follows the last one's end in decode
// time, new parameter sets get a new init file, and dates come from the
// arrival clock anchored once per attempt.
TEST(HLSHandler, OneTimelineAcrossAttempts) {
  TZ utc("UTC");
  Harness h(kSPS, 3, 2s);
  ASSERT_TRUE(h.Start());
  const Clock::time_point firstWall = h.wall;
  h.Feed(0, 6.5);  // segments 0..2 and half of 3
  h.wall -= 1h;     // the wall clock steps back mid-attempt: dates must not
  h.mux->EndPeriod();

  // The camera returns 20 s later; its timestamps start over, lower.
  h.arrivalBase += 26s;
  h.wall = firstWall + 26s + 3ms;
  h.mux->BeginPeriod(kSPS, kPPS);
  h.Feed(1, 5.5);  // segments 4 and 5, half of 6
  h.mux->EndPeriod();
  // Then with new parameter sets.
  h.arrivalBase += 30s;
  h.mux->BeginPeriod(kSPSBaseline, kPPS);
  h.Feed(0, 2.5, 1, 30, &kSPSBaseline);  // segment 7

  auto media = h.Get("/video1_stream.m3u8");
  // Every segment's tfdt is the end of the one before, across both joins.
  std::uint64_t end = 0;
  for (int n = 2; n <= 7; ++n) {  // 0 and 1 are past their grace
    const auto f = h.Fragment(n);
    EXPECT_EQ(f.sequence, static_cast<std::uint32_t>(n));
    if (n > 2) {
      EXPECT_EQ(f.baseDecodeTime, end) << n;
    }
    end = f.baseDecodeTime;
    for (const auto& smp : f.samples) end += smp.duration;
  }
  EXPECT_EQ(h.Fragment(3).samples.size(), 15u);  // the attempt's last half segment is kept
  EXPECT_EQ(h.Fragment(4).baseDecodeTime, 900000u + 6 * 90000 + 15 * 3000);

  // Listed: whatever keeps three target durations (6 s) behind the newest.
  // Each attempt has its own prefix, so its own init name.
  ASSERT_EQ(h.prefixes.size(), 3u);
  const std::string& p2 = h.prefixes[1];
  const std::string& p3 = h.prefixes[2];
  const std::string want =
      "#EXT-X-MEDIA-SEQUENCE:4\n#EXT-X-MAP:URI=\"" + InitName(p2) + "\"\n"
      "#EXT-X-DISCONTINUITY\n#EXT-X-PROGRAM-DATE-TIME:" + FormatDateTime(firstWall + 26s + 3ms) + "\n"
      "#EXTINF:2.00000,\n" + SegmentName(p2, 4) + "\n"
      "#EXTINF:2.00000,\n" + SegmentName(p2, 5) + "\n"
      "#EXT-X-PROGRAM-DATE-TIME:" + FormatDateTime(firstWall + 30s + 3ms) + "\n"
      "#EXTINF:0.50000,\n" + SegmentName(p2, 6) + "\n"
      "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"" + InitName(p3) + "\"\n"
      "#EXT-X-PROGRAM-DATE-TIME:";
  EXPECT_NE(media.body.find(want), std::string::npos) << media.body;
  // The first attempt's init stays while its last segments are in their grace.
  for (const auto& p : h.prefixes) EXPECT_EQ(h.Get("/" + InitName(p)).status, 200) << p;
  auto index = h.Get("/index.m3u8");
  EXPECT_NE(index.body.find("avc1.42c00b\",RESOLUTION=176x144"), std::string::npos) << index.body;

  // The first attempt's segments are dated from its own anchor, untouched
  // by the clock step: segment 2 arrived 4 s after the first.
  Harness again(kSPS, 10, 2s);
  again.wall = firstWall;
  ASSERT_TRUE(again.Start());
  again.Feed(0, 3.5);
  again.wall -= 1h;
  again.Feed(3.5, 6.5);
  const auto listed = again.Get("/video1_stream.m3u8").body;
  EXPECT_NE(listed.find("#EXT-X-PROGRAM-DATE-TIME:" + FormatDateTime(firstWall + 4s) + "\n#EXTINF:2.00000,\n" +
                        segName(*again.mux, 2)),
            std::string::npos)
      << listed;
}

// A jump that the camera's client marks within an attempt is joined like a
// reconnect: no complaint about time going backwards, a discontinuity, and
// decode times that go on rising.
TEST(HLSHandler, MarkedTimestampJumpBecomesADiscontinuity) {
  Harness h(kSPS, 3, 2s);
  ASSERT_TRUE(h.Start());
  h.Feed(0, 4.5);
  auto st = h.Write(1000 * 90000, {kNonIDR}, true);  // the jump lands on a picture that needs its past
  ASSERT_TRUE(st) << st.error().Message();
  h.arrivalBase += 4500ms - 1000s;
  h.Feed(1000, 1004.5);
  const auto media = h.Get("/video1_stream.m3u8").body;
  EXPECT_NE(media.find("#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI="), std::string::npos) << media;
  EXPECT_EQ(h.Fragment(3).baseDecodeTime, h.Fragment(2).baseDecodeTime + 15 * 3000);
  EXPECT_EQ(h.Fragment(4).baseDecodeTime, h.Fragment(3).baseDecodeTime + 2 * 90000);
  // Unmarked, the same jump back is refused.
  EXPECT_FALSE(h.Write(0, {kNonIDR}));
}

// The target duration never changes once fixed. A camera whose key frames
// come later than it allows gets its segment ended early; pictures up to the
// next key frame are dropped, and that key frame starts a discontinuity
// placed right after, so every segment still starts with an IDR.
TEST(HLSHandler, TargetDurationNeverChanges) {
  Harness h;
  ASSERT_TRUE(h.Start());
  // IDRs at 0, 2, 4, 7, 9, 11, 13, 15 s: the GOP at 4 s lasts 3 s.
  for (double t : {0.0, 2.0, 4.0, 7.0, 9.0, 11.0, 13.0}) {
    h.Feed(t, t + 1.0 / 30, 1);  // the IDR alone
    const double next = t == 4.0 ? 7.0 : t + 2;
    for (double u = t + 1.0 / 30; u < next - 1e-9; u += 1.0 / 30) {
      ASSERT_TRUE(h.Write(static_cast<std::int64_t>(u * 90000 + 0.5), {kNonIDR}));
    }
  }
  h.Feed(15, 15 + 1.0 / 30);
  ASSERT_EQ(h.warnings.size(), 1u);
  EXPECT_TRUE(std::regex_match(h.warnings[0], std::regex(R"(key frames further apart )"
                                                         R"(than the target duration of 2s: .*)")))
      << h.warnings[0];
  auto media = h.Get("/video1_stream.m3u8");
  EXPECT_NE(media.body.find("#EXT-X-TARGETDURATION:2\n"), std::string::npos) << media.body;
  const auto f2 = h.Fragment(2), f3 = h.Fragment(3);
  std::uint64_t end2 = f2.baseDecodeTime;
  for (const auto& smp : f2.samples) end2 += smp.duration;
  EXPECT_EQ(f2.samples.size(), 74u);             // 2.466 s: the last picture that fits
  EXPECT_EQ(end2 - f2.baseDecodeTime, 74u * 3000 + 3);  // its end on the files' 100 µs grid
  EXPECT_EQ(f3.baseDecodeTime, end2);            // the IDR at 7 s follows at once
  EXPECT_EQ(f3.samples[0].flags, 0x02000000u);
  for (int n = 0; n <= 6; ++n) {
    const auto f = h.Fragment(n);
    std::uint64_t d = 0;
    for (const auto& smp : f.samples) d += smp.duration;
    EXPECT_LT(d, 225000u) << n;  // rounds to 2 s at most
  }

  Harness odd(kSPS, 3, 2s);
  ASSERT_TRUE(odd.Start());
  odd.Feed(0, 8, 2.5);
  media = odd.Get("/video1_stream.m3u8");
  EXPECT_NE(media.body.find("#EXT-X-TARGETDURATION:3\n"), std::string::npos);
  EXPECT_NE(media.body.find("#EXTINF:2.50000,"), std::string::npos);
  EXPECT_TRUE(odd.warnings.empty());
}

TEST(HLSHandler, DropsRefusesAndCuts) {
  Harness h(kSPS, 3, 10s, 2000);
  ASSERT_TRUE(h.Start());
  // Before the first IDR, and without any slice: dropped without error.
  EXPECT_TRUE(h.Write(0, {kNonIDR}));
  EXPECT_TRUE(h.Write(0, {kSEI}));
  h.Feed(1, 3);
  // A new SPS cuts at its IDR although the minimum duration is far off.
  h.Feed(3, 5, 1, 30, &kSPSBaseline);
  h.Feed(5, 6);
  auto media = h.Get("/video1_stream.m3u8");
  ASSERT_GE(h.prefixes.size(), 2u);
  EXPECT_NE(media.body.find("#EXTINF:2.00000,\n" + SegmentName(h.prefixes[0], 0) +
                            "\n#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"" + InitName(h.prefixes[1]) +
                            "\"\n#EXT-X-PROGRAM-DATE-TIME"),
            std::string::npos)
      << media.body;
  EXPECT_NE(media.body.find("#EXTINF:2.00000,\n" + SegmentName(h.prefixes[1], 1) + "\n"), std::string::npos);
  // The newest init file describes the stream.
  auto index = h.Get("/index.m3u8");
  EXPECT_NE(index.body.find("avc1.42c00b"), std::string::npos) << index.body;

  // Too large for a segment: lost with an error, the next one is fine.
  auto st = h.Write(6 * 90000, {Bytes(2000, 0x41)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "reached maximum segment size");
  EXPECT_TRUE(h.Write(6 * 90000 + 3000, {kNonIDR}));
  // Decode time going backwards: refused, and the stream goes on.
  st = h.Write(6 * 90000 - 3000, {kNonIDR});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("backwards"), std::string::npos);
  EXPECT_TRUE(h.Write(6 * 90000 + 6000, {kNonIDR}));
}

TEST(HLSHandler, ReorderedPicturesGetIncreasingDecodeTimes) {
  Harness h(kSPSReorder, 3, 1s);
  ASSERT_TRUE(h.Start());
  // Decode order of a B-pyramid GOP in frame units: I0 P4 B2 b1 b3 P8 B6 b5 b7 ...
  std::vector<int> order{0};
  for (int b = 0; b < 30; b += 4) {
    if (b + 4 < 30) {
      for (int d : {4, 2, 1, 3}) order.push_back(b + d);
    } else {
      for (int f = b + 1; f < 30; ++f) order.push_back(f);
    }
  }
  for (int gop = 0; gop < 4; ++gop) {
    for (int frame : order) {
      const std::int64_t pts = (gop * 30 + frame) * 3000;
      auto st = frame == 0 ? h.Write(pts, {kSPSReorder, kPPS, kIDR}) : h.Write(pts, {kNonIDR});
      ASSERT_TRUE(st) << st.error().Message() << " at " << gop << "/" << frame;
    }
  }
  std::uint64_t nextBase = 0;
  for (int s = 0; s < 3; ++s) {
    auto seg = h.Get("/" + segName(*h.mux, s));
    const auto f = testing::ReadFragment({reinterpret_cast<const std::uint8_t*>(seg.body.data()), seg.body.size()});
    ASSERT_FALSE(f.samples.empty()) << s;
    if (s > 0) {
      EXPECT_EQ(f.baseDecodeTime, nextBase);
    }
    std::uint64_t dts = f.baseDecodeTime;
    // The IDR is presented at its own PTS plus the file offset.
    EXPECT_EQ(dts + static_cast<std::uint64_t>(f.samples[0].offset), 900000u + static_cast<std::uint64_t>(s) * 90000);
    for (const auto& smp : f.samples) {
      EXPECT_GT(smp.duration, 0u);
      EXPECT_GE(smp.offset, 0);  // never decoded after it is shown
      dts += smp.duration;
    }
    nextBase = dts;
  }
}

TEST(HLSHandler, ParameterSetsGivenAtStartSuffice) {
  Harness h;
  ASSERT_TRUE(h.Start());
  for (int i = 0; i < 5 * 30; ++i) {
    ASSERT_TRUE(h.Write(i * 3000, {i % 30 == 0 ? kIDR : kNonIDR}));
  }
  auto index = h.Get("/index.m3u8");
  EXPECT_NE(index.body.find("RESOLUTION=320x240"), std::string::npos);
  EXPECT_FALSE(h.Get("/" + initName(*h.mux)).body.empty());

  // New parameter sets in a unit of their own apply from the next IDR.
  ASSERT_TRUE(h.Write(150 * 3000, {kSPSBaseline, kPPS}));
  for (int i = 150; i < 241; ++i) {
    ASSERT_TRUE(h.Write(i * 3000, {i % 30 == 0 ? kIDR : kNonIDR}));
  }
  index = h.Get("/index.m3u8");
  EXPECT_NE(index.body.find("avc1.42c00b\",RESOLUTION=176x144"), std::string::npos) << index.body;
}

// Low-latency mode: the segment being built is served in parts of at most
// 200 ms as they come, the segment is its parts back to back, and
// playlist requests block until the segment or part they name exists.
TEST(HLSHandler, LowLatencyPartsAndBlockingReloads) {
  Harness h(kSPS, 3, 2s, kDefaultSegmentMaxSize, true);
  ASSERT_TRUE(h.Start());
  h.Feed(0, 4.3);  // segments 0 and 1; of segment 2 one part is closed
  const std::string p = h.mux->Prefix();
  auto media = h.Get("/video1_stream.m3u8");
  EXPECT_NE(media.body.find("#EXT-X-PART-INF:PART-TARGET=0.20000\n"), std::string::npos) << media.body;
  EXPECT_NE(media.body.find("#EXTINF:2.00000,\n" + segName(*h.mux, 1) + "\n#EXT-X-PART:DURATION=0.20000,URI=\"" +
                            PartName(p, 2, 0) + "\",INDEPENDENT=YES\n#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"" +
                            PartName(p, 2, 1) + "\"\n"),
            std::string::npos)
      << media.body;

  // Ten parts make segment 1, in decode order without a gap.
  std::string joined;
  std::uint64_t next = 900000 + 2 * 90000;
  for (std::size_t i = 0; i < 10; ++i) {
    auto part = h.Get("/" + PartName(p, 1, i));
    ASSERT_EQ(part.status, 200) << i;
    const auto f = testing::ReadFragment({reinterpret_cast<const std::uint8_t*>(part.body.data()), part.body.size()});
    EXPECT_EQ(f.baseDecodeTime, next) << i;
    EXPECT_EQ(f.samples.size(), 6u) << i;
    EXPECT_EQ(f.samples[0].flags == 0x02000000u, i == 0 || i == 5) << i;  // IDRs at 2 and 3 s
    for (const auto& smp : f.samples) next += smp.duration;
    joined += part.body;
  }
  EXPECT_EQ(joined, h.Get("/" + segName(*h.mux, 1)).body);
  EXPECT_EQ(h.Get("/" + PartName(p, 1, 10)).status, 404);

  struct Case {
    const char* query;
    double feedTo;  // held until the stream gets this far; 0: answered at once
    int status;
  };
  const Case cases[] = {
      {"_HLS_msn=1", 0, 200},                // already there
      {"_HLS_msn=2&_HLS_part=0", 0, 200},
      {"_HLS_msn=2&_HLS_part=1", 4.45, 200},  // the next part
      {"_HLS_msn=2", 6.05, 200},             // the whole of segment 2, finished at 6 s
      {"_HLS_msn=3&_HLS_part=0", 6.25, 200},  // segment 3's first part
      {"_HLS_msn=9", 0, 400},                // too far ahead
      {"_HLS_msn=3&_HLS_part=16", 0, 400},   // more parts ahead than three seconds' worth
      {"_HLS_msn=4&_HLS_part=15", 0, 400},
      {"_HLS_msn=x", 0, 400},
      {"_HLS_part=1", 0, 400},
  };
  double fed = 4.3;
  for (const auto& c : cases) {
    auto held = h.Request("/video1_stream.m3u8", c.query);
    if (c.feedTo > fed) {
      EXPECT_FALSE(held->done) << c.query;
      h.Feed(fed, c.feedTo);
      fed = c.feedTo;
      h.Poll();
    }
    ASSERT_TRUE(held->done) << c.query;
    EXPECT_EQ(held->status, c.status) << c.query;
  }

  // A blocking reload the stream never satisfies is answered 503 after
  // three target durations (6 s here), not held for ever.
  auto stuck = h.Request("/video1_stream.m3u8", "_HLS_msn=4&_HLS_part=0");
  EXPECT_FALSE(stuck->done);
  for (auto end = std::chrono::steady_clock::now() + 10s; !stuck->done && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
    h.Poll();
  }
  ASSERT_TRUE(stuck->done);
  EXPECT_EQ(stuck->status, 503);

  // A preload hint's request waits for its part; a part that cannot come
  // is a miss at once.
  const std::string hinted = PartName(h.mux->Prefix(), 3, 1);
  auto preload = h.Request("/" + hinted);
  EXPECT_FALSE(preload->done);
  h.Feed(fed, 6.45);
  h.Poll();
  ASSERT_TRUE(preload->done);
  EXPECT_EQ(preload->status, 200);
  EXPECT_EQ(preload->contentType, "video/mp4");
  EXPECT_EQ(h.Get("/" + PartName(h.mux->Prefix(), 3, 9)).status, 404);  // the hint has moved on to index 2
  EXPECT_EQ(h.Get("/" + PartName(h.mux->Prefix(), 7, 0)).status, 404);
}

// Every time in the files is a whole number of microseconds, so that a
// browser buffers each part up to the very end its playlist gives: at 30 fps
// (1/30 s is no whole number of them) and at 25 fps, with B-frames, in parts
// and in whole segments; the last presented picture of each ends exactly
// there, and the next part's decode time follows with no gap.
TEST(HLSHandler, FileTimesAreWholeMicrosecondsAndPartsEndWhereListed) {
  for (const int fps : {30, 25}) {
    SCOPED_TRACE(::testing::Message() << fps << " fps");
    Harness h(kSPSReorder, 3, 1s, kDefaultSegmentMaxSize, true);
    ASSERT_TRUE(h.Start());
    // Decode order I0 P2 b1 P4 b3 ...: each P is shown after the B before it.
    const int frames = 4 * fps;
    for (int i = 0; i < frames; ++i) {
      const int shown = i == 0 || i % fps == 0 ? i : i % 2 == 1 ? std::min(i + 1, (i / fps + 1) * fps - 1) : i - 1;
      const std::int64_t pts = std::int64_t{shown} * 90000 / fps + 3 * 90000 / fps;
      auto st = i % fps == 0 ? h.Write(pts, {kSPSReorder, kPPS, kIDR}) : h.Write(pts, {kNonIDR});
      ASSERT_TRUE(st) << st.error().Message() << " at " << i;
    }
    const auto snap = h.mux->Current();
    ASSERT_GE(snap->listed.size(), 2u);
    std::optional<std::uint64_t> next;
    Ticks listedEnd{0};
    bool first = true;
    for (const auto& seg : snap->listed) {
      for (std::size_t i = 0; i < seg.parts.size(); ++i) {
        auto part = h.Get("/" + PartName(seg.prefix, seg.number, i));
        ASSERT_EQ(part.status, 200);
        const auto f = testing::ReadFragment({reinterpret_cast<const std::uint8_t*>(part.body.data()), part.body.size()});
        if (first) listedEnd = Ticks{static_cast<std::int64_t>(f.baseDecodeTime)}, first = false;
        if (next) {
          EXPECT_EQ(f.baseDecodeTime, *next) << seg.number << "/" << i;
        }
        EXPECT_EQ(f.baseDecodeTime % kGridTicks, 0u);
        std::uint64_t dts = f.baseDecodeTime, shownEnd = 0;
        for (const auto& smp : f.samples) {
          EXPECT_EQ(smp.duration % kGridTicks, 0u);
          EXPECT_EQ(smp.offset % kGridTicks, 0);
          shownEnd = std::max<std::uint64_t>(shownEnd, dts + static_cast<std::uint64_t>(smp.offset) + smp.duration);
          dts += smp.duration;
        }
        next = dts;
        listedEnd += seg.parts[i].duration;
        // The decode timeline ends where the playlist says the part ends.
        EXPECT_EQ(static_cast<std::int64_t>(dts), listedEnd.count()) << seg.number << "/" << i;
        // In microseconds, as a browser counts: exact, not 1 µs short.
        EXPECT_EQ(dts * 1'000'000 % kTicksPerSecond, 0u);
        EXPECT_EQ(shownEnd * 1'000'000 % kTicksPerSecond, 0u);
      }
    }
  }
}

// Whatever a low-latency playlist names can be fetched the moment it is
// published: every init, segment and part, while periods start, parameter
// sets change and key frames come too late; the hint is held while its part
// can still come, and a miss at once when it cannot.
TEST(HLSHandler, EveryListedNameIsFetchableWhenListed) {
  Harness h(kSPS, 3, 1s, kDefaultSegmentMaxSize, true);
  ASSERT_TRUE(h.Start());
  const std::regex uri(R"re(URI="([^"?]+)")re");
  int checked = 0;
  std::string lastPlaylist;
  auto listed = [&]() {
    if (!h.mux->Current()->Ready()) return;
    const auto media = h.Get("/video1_stream.m3u8");
    if (media.body == lastPlaylist) return;
    lastPlaylist = media.body;
    std::istringstream lines(media.body);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (line.starts_with("#EXT-X-PRELOAD-HINT")) {
        // While the period goes on; between periods it is a miss at once.
        ASSERT_TRUE(std::regex_search(line, m, uri));
        auto hint = h.Request("/" + m[1].str());
        const bool mayCome = h.mux->Current()->continuing && m[1].str().starts_with(h.mux->Prefix());
        EXPECT_EQ(!hint->done || hint->status == 200, mayCome) << m[1] << " " << hint->status << "\n" << media.body;
      } else if (std::regex_search(line, m, uri)) {
        EXPECT_EQ(h.Get("/" + m[1].str()).status, 200) << m[1] << "\n" << media.body;
        ++checked;
      } else if (!line.empty() && line[0] != '#') {
        EXPECT_EQ(h.Get("/" + line).status, 200) << line << "\n" << media.body;
      }
    }
  };
  h.afterWrite = listed;
  h.Feed(0, 3.5);
  // The camera comes back: a new period, whose parts come before its init
  // would have been made at the end of its first segment.
  h.mux->EndPeriod();
  listed();
  h.mux->BeginPeriod(kSPS, kPPS);
  h.arrivalBase += 5s;
  h.Feed(0, 2.5);
  // New parameter sets mid-stream.
  h.Feed(2.5, 4.5, 1, 30, &kSPSBaseline);
  // Key frames too far apart for the fixed target of 1 s: a segment ends
  // early and the next IDR opens a new period.
  h.Feed(4.5, 9.5, 2.5);
  ASSERT_EQ(h.warnings.size(), 1u);
  EXPECT_GE(h.prefixes.size(), 4u);
  EXPECT_GT(checked, 200);
}

// A request for a part that cannot come is a miss at once; one for a part
// that can is held three target durations at most, then answered 503.
TEST(HLSHandler, PartsThatCannotComeAreMissesAndHintsEndInTime) {
  Harness h(kSPS, 3, 1s, kDefaultSegmentMaxSize, true);
  ASSERT_TRUE(h.Start());
  h.Feed(0, 2.7);
  const std::string p = h.mux->Prefix();
  const std::string hint = PartName(p, 2, 3);  // the one after the three that segment 2 has
  EXPECT_NE(h.Get("/video1_stream.m3u8").body.find("#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"" + hint + "\""),
            std::string::npos);
  auto waiting = h.Request("/" + hint);
  auto ahead = h.Request("/" + PartName(p, 2, 4));
  EXPECT_FALSE(waiting->done);
  ASSERT_TRUE(ahead->done);  // only the next part can come
  EXPECT_EQ(ahead->status, 404);

  // The camera goes: the building segment ends, its last part is made, and
  // nothing more can come under this prefix, the hint included.
  h.mux->EndPeriod();
  h.Poll();
  ASSERT_TRUE(waiting->done);
  EXPECT_EQ(waiting->status, 200);  // the hinted part was the segment's last
  const auto between = h.Get("/video1_stream.m3u8");
  EXPECT_EQ(between.status, 200);
  EXPECT_NE(between.body.find("#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"" + PartName(p, 3, 0) + "\""), std::string::npos)
      << between.body;
  for (const auto& name : {PartName(p, 3, 0), PartName(p, 2, 4)}) {
    auto a = h.Request("/" + name);
    ASSERT_TRUE(a->done) << name;
    EXPECT_EQ(a->status, 404) << name;
  }

  // A new period: the old prefix's next names stay misses; the new one's
  // hint is held until its part comes.
  h.mux->BeginPeriod(kSPS, kPPS);
  h.arrivalBase += 5s;
  EXPECT_EQ(h.Request("/" + PartName(p, 3, 0))->status, 404);
  h.Feed(0, 0.1);
  const std::string q = h.mux->Prefix();
  ASSERT_NE(q, p);
  EXPECT_EQ(h.Request("/" + PartName(p, 3, 0))->status, 404);
  auto next = h.Request("/" + PartName(q, 3, 0));
  EXPECT_FALSE(next->done);
  h.Feed(0.1, 0.3);
  h.Poll();
  ASSERT_TRUE(next->done);
  EXPECT_EQ(next->status, 200);

  // A hint the camera never fulfils (it stalls without going away) ends
  // with 503 after three target durations of 1 s.
  auto stalled = h.Request("/" + PartName(q, 3, 1));
  const auto asked = std::chrono::steady_clock::now();
  for (auto end = asked + 10s; !stalled->done && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
    h.Poll();
  }
  ASSERT_TRUE(stalled->done);
  EXPECT_EQ(stalled->status, 503);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 2900ms);
  EXPECT_LE(std::chrono::steady_clock::now() - asked, 4s);

  // Plain mode has no parts at all.
  Harness plain(kSPS, 3, 1s);
  ASSERT_TRUE(plain.Start());
  plain.Feed(0, 2.5);
  for (const auto& name : {PartName(plain.mux->Prefix(), 2, 0), PartName(plain.mux->Prefix(), 3, 0)}) {
    auto a = plain.Request("/" + name);
    ASSERT_TRUE(a->done) << name;
    EXPECT_EQ(a->status, 404) << name;
  }
}

// The prefixes remembered against collisions are those still served: a
// camera that reconnects all day keeps a handful, not one per period.
TEST(HLSHandler, PrefixesKeptAreThoseStillServed) {
  Harness h(kSPS, 3, 1s);
  ASSERT_TRUE(h.Start());
  std::set<std::string> all;
  for (int period = 0; period < 40; ++period) {
    if (period > 0) {
      h.mux->EndPeriod();
      h.mux->BeginPeriod(kSPS, kPPS);
      h.arrivalBase += 3s;
      h.steady = h.arrivalBase;
    }
    h.Feed(0, 2.05);
    all.insert(h.mux->Prefix());
    // Every prefix still listed or in its grace is kept.
    const auto s = h.mux->Current();
    for (const auto& seg : s->listed) EXPECT_TRUE(s->window.Serves(seg.prefix));
  }
  EXPECT_EQ(all.size(), 40u);
  EXPECT_LE(h.mux->PrefixesKept(), 8u);
}

TEST(HLSHandler, ReleasesSegmentMemory) {
  Harness h;
  ASSERT_TRUE(h.Start());
  h.Feed(0, 4.5);
  std::weak_ptr<const void> seg0 = h.Get("/" + segName(*h.mux, 0)).owner;
  std::weak_ptr<const void> init = h.Get("/" + initName(*h.mux)).owner;
  ASSERT_FALSE(seg0.expired());
  h.Feed(4.5, 8.5);  // segment 0 leaves the list of three, into its grace
  EXPECT_FALSE(seg0.expired());
  h.arrivalBase += 60s;
  h.Feed(8.5, 10.5);  // the next segment finished after the grace frees it
  EXPECT_TRUE(seg0.expired());
  EXPECT_FALSE(init.expired());
  h.mux->Close();
  EXPECT_TRUE(init.expired());
}

}  // namespace
}  // namespace vistrel::hlsmux

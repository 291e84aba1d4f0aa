#include "lib/hlsmux/muxer.h"

#include <regex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/lib/hlsmux/box_reader.h"

namespace vistrel::hlsmux {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::system_clock;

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

struct Answer {
  bool done = false;
  int status = 0;
  std::string body;
  std::string contentType, cacheControl;
  std::shared_ptr<const void> owner;  // of the first shared chunk
};

class Harness {
 public:
  explicit Harness(Bytes sps = kSPS, std::int64_t count = 3, base::Duration minDuration = 2s,
                   std::uint64_t maxSize = 0) {
    track_ = std::make_shared<Track>(Track{sps, kPPS});
    Config c;
    c.segmentCount = count;
    c.segmentMinDuration = minDuration;
    c.segmentMaxSize = maxSize;
    c.tracks = {track_};
    c.onWarning = [this](const std::string& line) { warnings.push_back(line); };
    mux = std::make_unique<Muxer>(std::move(c));
  }

  base::Status Write(std::int64_t pts, const std::vector<Bytes>& au) {
    std::vector<std::span<const std::uint8_t>> views(au.begin(), au.end());
    return mux->WriteH264(*track_, Clock::time_point(std::chrono::milliseconds(pts / 90)), pts, views);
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
      co_await m->Serve(req, resp);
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
  void Poll() {
    io.restart();
    io.poll();
  }

  asio::io_context io;
  std::unique_ptr<Muxer> mux;
  std::vector<std::string> warnings;

 private:
  std::shared_ptr<Track> track_;
};

std::string segName(const Muxer& m, int n) { return m.Prefix() + "_video1_seg" + std::to_string(n) + ".mp4"; }

TEST(Muxer, StartChecksSettings) {
  auto track = std::make_shared<Track>(Track{kSPS, kPPS});
  struct Case {
    std::int64_t count;
    std::vector<std::shared_ptr<const Track>> tracks;
    std::string error;
  };
  const Case cases[] = {
      {3, {track}, ""},
      {0, {track}, ""},
      {2, {track}, "the minimum number of HLS segments is 3"},
      {-1, {track}, "the minimum number of HLS segments is 3"},
      {3, {}, "at least one track must be provided"},
      {3, {track, track}, "only one video track is currently supported"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.segmentCount = c.count;
    cfg.tracks = c.tracks;
    Muxer m(cfg);
    auto st = m.Start();
    EXPECT_EQ(st ? "" : st.error().Message(), c.error) << c.count;
  }
  Muxer a(Config{.tracks = {track}}), b(Config{.tracks = {track}});
  ASSERT_TRUE(a.Start() && b.Start());
  EXPECT_TRUE(std::regex_match(a.Prefix(), std::regex("[0-9a-f]{12}")));
  EXPECT_NE(a.Prefix(), b.Prefix());
}

TEST(Muxer, ServesSlidingListOfSegments) {
  Harness h;
  ASSERT_TRUE(h.mux->Start());
  h.Feed(0, 8.5);  // segments 0..3 finish at the IDRs of 2, 4, 6 and 8 s
  const std::string p = h.mux->Prefix();

  auto media = h.Get("/video1_stream.m3u8", "_HLS_msn=5&b=2&a=1");
  EXPECT_EQ(media.contentType, "application/vnd.apple.mpegurl");
  EXPECT_EQ(media.cacheControl, "no-cache");
  const std::string tail = std::regex_replace(media.body, std::regex("#EXT-X-PROGRAM-DATE-TIME:.*\n"), "");
  EXPECT_EQ(tail, "#EXTM3U\n#EXT-X-VERSION:10\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:1\n"
                  "#EXT-X-MAP:URI=\"" + p + "_video1_init.mp4?a=1&b=2\"\n"
                  "#EXTINF:2.00000,\n" + segName(*h.mux, 1) + "?a=1&b=2\n"
                  "#EXTINF:2.00000,\n" + segName(*h.mux, 2) + "?a=1&b=2\n"
                  "#EXTINF:2.00000,\n" + segName(*h.mux, 3) + "?a=1&b=2\n");
  // The program date-time precedes the last two segments only.
  std::size_t stamps = 0;
  for (auto at = media.body.find("DATE-TIME"); at != std::string::npos; at = media.body.find("DATE-TIME", at + 1)) ++stamps;
  EXPECT_EQ(stamps, 2u);
  EXPECT_LT(media.body.find("DATE-TIME"), media.body.find(segName(*h.mux, 2)));
  EXPECT_GT(media.body.find("DATE-TIME"), media.body.find(segName(*h.mux, 1)));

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
  const auto f = testing::ReadFragment({reinterpret_cast<const std::uint8_t*>(seg1.body.data()), seg1.body.size()});
  EXPECT_EQ(f.sequence, 1u);
  EXPECT_EQ(f.samples.size(), 60u);
  EXPECT_EQ(f.baseDecodeTime, 900000u + 2 * 90000);

  auto init = h.Get("/" + p + "_video1_init.mp4");
  EXPECT_EQ(init.contentType, "video/mp4");
  EXPECT_EQ(init.cacheControl, "max-age=30");
  EXPECT_FALSE(init.body.empty());

  // Names not served: 200, nothing written.
  for (const auto& name : {std::string("/stream.m3u8"), std::string("/"), "/" + segName(*h.mux, 0),
                           "/" + segName(*h.mux, 4), "/" + p + "_video1_seg01.mp4", std::string("/000000000000_video1_init.mp4")}) {
    auto a = h.Get(name);
    EXPECT_EQ(a.status, 200) << name;
    EXPECT_TRUE(a.body.empty()) << name;
    EXPECT_TRUE(a.contentType.empty()) << name;
  }
}

TEST(Muxer, PlaylistsWaitForTwoSegmentsAndFailOnClose) {
  Harness h;
  ASSERT_TRUE(h.mux->Start());
  auto index = h.Request("/index.m3u8");
  auto media = h.Request("/video1_stream.m3u8");
  asio::cancellation_signal cancel;
  auto abandoned = h.Request("/index.m3u8", "", &cancel);
  h.Feed(0, 2.5);
  h.Poll();
  EXPECT_FALSE(index->done);  // one segment is not enough
  // A request the server gives up on (timeout, shutdown) ends at once.
  cancel.emit(asio::cancellation_type::terminal);
  h.Poll();
  EXPECT_TRUE(abandoned->done && abandoned->body.empty());  // ended without an answer
  h.Feed(2.5, 4.5);
  h.Poll();
  ASSERT_TRUE(index->done && media->done);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(media->body.find("#EXT-X-MEDIA-SEQUENCE:0\n"), std::string::npos);

  Harness g;
  ASSERT_TRUE(g.mux->Start());
  auto held = g.Request("/video1_stream.m3u8");
  g.Feed(0, 2.5);
  g.mux->Close();
  g.Poll();
  ASSERT_TRUE(held->done);
  EXPECT_EQ(held->status, 500);
  EXPECT_TRUE(held->body.empty());
  EXPECT_EQ(g.Get("/index.m3u8").status, 500);
}

TEST(Muxer, TargetDurationOnlyGrowsAndWarns) {
  Harness h;
  ASSERT_TRUE(h.mux->Start());
  // IDRs at 0, 2, 4, 7, 9, 11, 13, 15 s: durations 2, 2, 3, 2, 2, 2, 2.
  for (double t : {0.0, 2.0, 4.0, 7.0, 9.0, 11.0, 13.0}) {
    h.Feed(t, t + 1.0 / 30, 1);  // the IDR alone
    const double next = t == 4.0 ? 7.0 : t + 2;
    for (double u = t + 1.0 / 30; u < next - 1e-9; u += 1.0 / 30) {
      ASSERT_TRUE(h.Write(static_cast<std::int64_t>(u * 90000 + 0.5), {kNonIDR}));
    }
  }
  h.Feed(15, 15 + 1.0 / 30);
  ASSERT_EQ(h.warnings.size(), 1u);
  EXPECT_TRUE(std::regex_match(h.warnings[0],
                               std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d segment duration changed from 2s to 3s - )"
                                          R"(this will cause an error in iOS clients)")))
      << h.warnings[0];
  auto media = h.Get("/video1_stream.m3u8");
  EXPECT_NE(media.body.find("#EXT-X-TARGETDURATION:3\n"), std::string::npos);
  EXPECT_EQ(media.body.find("#EXTINF:3"), std::string::npos);  // the long one has left the list

  Harness odd(kSPS, 3, 2s);
  ASSERT_TRUE(odd.mux->Start());
  odd.Feed(0, 8, 2.5);
  media = odd.Get("/video1_stream.m3u8");
  EXPECT_NE(media.body.find("#EXT-X-TARGETDURATION:3\n"), std::string::npos);
  EXPECT_NE(media.body.find("#EXTINF:2.50000,"), std::string::npos);
  EXPECT_TRUE(odd.warnings.empty());
}

TEST(Muxer, DropsRefusesAndCuts) {
  Harness h(kSPS, 3, 10s, 2000);
  ASSERT_TRUE(h.mux->Start());
  // Before the first IDR, and without any slice: dropped without error.
  EXPECT_TRUE(h.Write(0, {kNonIDR}));
  EXPECT_TRUE(h.Write(0, {kSEI}));
  h.Feed(1, 3);
  // A new SPS cuts at its IDR although the minimum duration is far off.
  h.Feed(3, 5, 1, 30, &kSPSBaseline);
  h.Feed(5, 6);
  auto media = h.Get("/video1_stream.m3u8");
  EXPECT_NE(media.body.find("#EXTINF:2.00000,\n" + segName(*h.mux, 0) + "\n#EXT-X-PROGRAM-DATE-TIME"),
            std::string::npos)
      << media.body;
  EXPECT_NE(media.body.find("#EXTINF:2.00000,\n" + segName(*h.mux, 1) + "\n"), std::string::npos);
  // The init file follows the segment begun by the cut.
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

TEST(Muxer, ReorderedPicturesGetIncreasingDecodeTimes) {
  Harness h(kSPSReorder, 3, 1s);
  ASSERT_TRUE(h.mux->Start());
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

TEST(Muxer, ParameterSetsGivenAtStartSuffice) {
  Harness h;
  ASSERT_TRUE(h.mux->Start());
  for (int i = 0; i < 5 * 30; ++i) {
    ASSERT_TRUE(h.Write(i * 3000, {i % 30 == 0 ? kIDR : kNonIDR}));
  }
  auto index = h.Get("/index.m3u8");
  EXPECT_NE(index.body.find("RESOLUTION=320x240"), std::string::npos);
  EXPECT_FALSE(h.Get("/" + h.mux->Prefix() + "_video1_init.mp4").body.empty());

  // New parameter sets in a unit of their own apply from the next IDR.
  ASSERT_TRUE(h.Write(150 * 3000, {kSPSBaseline, kPPS}));
  for (int i = 150; i < 241; ++i) {
    ASSERT_TRUE(h.Write(i * 3000, {i % 30 == 0 ? kIDR : kNonIDR}));
  }
  index = h.Get("/index.m3u8");
  EXPECT_NE(index.body.find("avc1.42c00b\",RESOLUTION=176x144"), std::string::npos) << index.body;
}

TEST(Muxer, ReleasesSegmentMemory) {
  Harness h;
  ASSERT_TRUE(h.mux->Start());
  h.Feed(0, 4.5);
  std::weak_ptr<const void> seg0 = h.Get("/" + segName(*h.mux, 0)).owner;
  std::weak_ptr<const void> init = h.Get("/" + h.mux->Prefix() + "_video1_init.mp4").owner;
  ASSERT_FALSE(seg0.expired());
  h.Feed(4.5, 8.5);  // segment 0 leaves the list of three
  EXPECT_TRUE(seg0.expired());
  EXPECT_FALSE(init.expired());
  h.mux->Close();
  EXPECT_TRUE(init.expired());
}

}  // namespace
}  // namespace vistrel::hlsmux

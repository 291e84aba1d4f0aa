#include "src/hls/muxer.h"

#include <unistd.h>

#include <cstdio>
#include <atomic>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lib/hlsmux/muxer.h"

namespace vistrel::hls {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const Bytes kSPS = {0x67, 0x64, 0x00, 0x0d, 0xac, 0xb4, 0x0a, 0x0f, 0xd8, 0x08, 0x80, 0x00,
                    0x00, 0x03, 0x00, 0x80, 0x00, 0x00, 0x1e, 0x47, 0x8a, 0x15, 0x50};
const Bytes kPPS = {0x68, 0xef, 0x0f, 0xcb};
const Bytes kIDR = {0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes kNonIDR = {0x41, 0x9a, 0x02, 0x04};

struct Answer {
  bool done = false;
  int status = 0;
  std::string body, contentType, nosniff;
};

Answer serve(http::Handler& h, std::string path, std::string method = "GET") {
  asio::io_context io;
  Answer a;
  auto run = [](http::Handler* hp, Answer* out, std::string p, std::string m) -> asio::awaitable<void> {
    http::Request req;
    req.method = std::move(m);
    req.path = std::move(p);
    http::Response resp;
    co_await hp->Serve(req, resp);
    out->status = resp.Status();
    for (const auto& c : resp.Body()) out->body.append(c.View().begin(), c.View().end());
    out->contentType = resp.HeaderValue("Content-Type");
    out->nosniff = resp.HeaderValue("X-Content-Type-Options");
    out->done = true;
  };
  asio::co_spawn(io, run(&h, &a, std::move(path), std::move(method)), asio::detached);
  io.run_for(2s);
  return a;
}

// What the process writes to standard error while `fn` runs.
std::string captureStderr(const std::function<void()>& fn) {
  std::fflush(stderr);
  const int saved = dup(2);
  std::FILE* tmp = std::tmpfile();
  dup2(fileno(tmp), 2);
  fn();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string out;
  std::rewind(tmp);
  for (int c; (c = std::fgetc(tmp)) != EOF;) out.push_back(static_cast<char>(c));
  std::fclose(tmp);
  return out;
}

// One second of 30 fps video starting at `from` seconds (nanosecond PTS).
void feedSecond(Muxer& m, double from, base::Duration offset = 0ns) {
  for (int i = 0; i < 30; ++i) {
    const auto pts = offset + std::chrono::nanoseconds(static_cast<std::int64_t>((from + i / 30.0) * 1e9));
    auto st = i == 0 ? m.WriteH264(pts, pts, {kSPS, kPPS, kIDR}) : m.WriteH264(pts, pts, {kNonIDR});
    ASSERT_TRUE(st) << st.error().Message();
  }
}

TEST(HLSMuxer, LifecycleErrorsAndAnswersWhileIdle) {
  auto m = NewMuxer({2s, 3});
  auto h = m->Handler();
  auto idle = serve(*h, "/index.m3u8");
  EXPECT_EQ(idle.status, 503);
  EXPECT_EQ(idle.body, "Stream not ready\n");
  EXPECT_EQ(idle.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(idle.nosniff, "nosniff");

  auto st = m->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "H.264 SPS/PPS not set; call SetH264Parameters() first");
  st = m->WriteH264(0ns, 0ns, {kIDR});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "muxer not started");
  m->Close();  // never started: nothing to do
  m->Close();
  EXPECT_FALSE(m->IsStarted());

  auto two = NewMuxer({2s, 2});
  two->SetH264Parameters(kSPS, kPPS);
  st = two->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to start HLS muxer: the minimum number of HLS segments is 3");
  ASSERT_NE(st.error().Cause(), nullptr);
  EXPECT_EQ(st.error().Cause()->Message(), "the minimum number of HLS segments is 3");
  EXPECT_FALSE(two->IsStarted());
  EXPECT_EQ(serve(*two->Handler(), "/index.m3u8").status, 503);
  EXPECT_EQ(m->SegmentsServed() + two->SegmentsServed(), 0);
  // Zero is no setting of its own here: the settings layer picks defaults.
  auto zero = NewMuxer({0s, 3});
  zero->SetH264Parameters(kSPS, kPPS);
  EXPECT_FALSE(zero->Start());
  EXPECT_FALSE(zero->IsStarted());
}

TEST(HLSMuxer, StartLogsOnceWithTheGivenSettings) {
  auto m = NewMuxer({1s, 7});
  m->SetH264Parameters(kSPS, kPPS);
  std::string first = captureStderr([&] { ASSERT_TRUE(m->Start()); });
  EXPECT_NE(first.find("HLS muxer started (segment: 1s, playlist: 7 segments)"), std::string::npos) << first;
  auto h = m->Handler();
  for (int s = 0; s < 9; ++s) feedSecond(*m, s);
  auto media = serve(*h, "/video1_stream.m3u8");
  EXPECT_NE(media.body.find("#EXT-X-MEDIA-SEQUENCE:1\n"), std::string::npos) << media.body;
  EXPECT_NE(media.body.find("#EXTINF:1.00000,"), std::string::npos);

  m->SetH264Parameters(Bytes{0x67}, kPPS);  // for the next attempt only
  std::string second = captureStderr([&] { ASSERT_TRUE(m->Start()); });
  EXPECT_EQ(second, "");
  EXPECT_EQ(serve(*h, "/index.m3u8").status, 200);
}

// The sound's configuration is kept for the next attempt like the
// parameter sets, and an attempt without it has no sound to write.
TEST(HLSMuxer, SoundPerAttempt) {
  const Bytes kASC = {0x11, 0x88};  // AAC-LC, 48 kHz, mono
  const Bytes kFrame = {0x21, 0x10, 0x04, 0x60, 0x8c, 0x1c};
  auto m = NewMuxer({1s, 3});
  m->SetH264Parameters(kSPS, kPPS);
  m->SetAudioConfig(kASC);
  ASSERT_TRUE(m->Start());
  auto h = m->Handler();
  for (int s = 0; s < 4; ++s) {
    feedSecond(*m, s);
    for (int f = 0; f < 47; ++f) {
      const auto pts = std::chrono::nanoseconds(static_cast<std::int64_t>((s + f * 1024 / 48000.0) * 1e9));
      auto st = m->WriteAAC(pts, kFrame);
      ASSERT_TRUE(st) << st.error().Message();
    }
  }
  auto index = serve(*h, "/index.m3u8");
  EXPECT_NE(index.body.find(",mp4a.40.2\""), std::string::npos) << index.body;

  m->Close();
  m->SetAudioConfig(std::nullopt);
  ASSERT_TRUE(m->Start());
  feedSecond(*m, 0);
  EXPECT_FALSE(m->WriteAAC(0ns, kFrame));
}

TEST(HLSMuxer, PTSBasePerAttemptAndClampAtZero) {
  auto m = NewMuxer({1s, 3});
  m->SetH264Parameters(kSPS, kPPS);
  ASSERT_TRUE(m->Start());
  // First write at 5 s becomes 0, 5.5 s becomes 45000; 4 s would be -90000
  // and is clamped to 0, which the muxer refuses as going backwards.
  ASSERT_TRUE(m->WriteH264(5s, 5s, {kSPS, kPPS, kIDR}));
  ASSERT_TRUE(m->WriteH264(5500ms, 0s, {kNonIDR}));
  auto st = m->WriteH264(4s, 4s, {kNonIDR});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("(0 < 45000)"), std::string::npos) << st.error().Message();

  m->Close();
  EXPECT_EQ(m->WriteH264(6s, 6s, {kNonIDR}).error().Message(), "muxer not started");
  ASSERT_TRUE(m->Start());
  // A new attempt counts from its own first access unit, placed after the
  // first attempt's 48000 ticks (its last picture lasting one frame).
  ASSERT_TRUE(m->WriteH264(100s, 100s, {kSPS, kPPS, kIDR}));
  ASSERT_TRUE(m->WriteH264(100500ms, 100500ms, {kNonIDR}));
  st = m->WriteH264(99s, 99s, {kNonIDR});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("(48000 < 93000)"), std::string::npos) << st.error().Message();
  // Marked as a jump by the camera's client, the same time is a new base.
  st = m->WriteH264(99s, 99s, {kSPS, kPPS, kIDR}, true);
  EXPECT_TRUE(st) << st.error().Message();
}

// One presentation for the process: between attempts the playlist answers
// with what it has and numbers go on; only Shutdown ends it, answering what
// is held.
TEST(HLSMuxer, ServesAcrossAttemptsUntilShutdown) {
  auto m = NewMuxer({1s, 3});
  auto h = m->Handler();
  m->SetH264Parameters(kSPS, kPPS);
  ASSERT_TRUE(m->Start());
  for (int s = 0; s < 3; ++s) feedSecond(*m, s, 10s);
  m->Close();
  const auto gap = serve(*h, "/video1_stream.m3u8");
  EXPECT_EQ(gap.status, 200);
  EXPECT_NE(gap.body.find("_video1_seg2.mp4\n"), std::string::npos) << gap.body;  // the last second, finished at Close

  ASSERT_TRUE(m->Start());
  for (int s = 0; s < 2; ++s) feedSecond(*m, s, 50s);  // the camera's clock restarted elsewhere
  const auto back = serve(*h, "/video1_stream.m3u8");
  EXPECT_NE(back.body.find("#EXT-X-DISCONTINUITY\n"), std::string::npos) << back.body;
  EXPECT_NE(back.body.find("_video1_seg3.mp4\n"), std::string::npos) << back.body;
  EXPECT_EQ(serve(*h, "/nothing.mp4").status, 404);

  // A request held by a fresh presentation is answered at Shutdown.
  auto fresh = NewMuxer({1s, 3});
  fresh->SetH264Parameters(kSPS, kPPS);
  ASSERT_TRUE(fresh->Start());
  asio::io_context io;
  Answer held;
  auto run = [](http::HandlerPtr hp, Answer* out) -> asio::awaitable<void> {
    http::Request req;
    req.method = "GET";
    req.path = "/index.m3u8";
    http::Response resp;
    co_await hp->Serve(req, resp);
    out->status = resp.Status();
    out->done = true;
  };
  asio::co_spawn(io, run(fresh->Handler(), &held), asio::detached);
  io.poll();
  EXPECT_FALSE(held.done);
  fresh->Shutdown();
  io.run_for(1s);
  EXPECT_TRUE(held.done);
  EXPECT_EQ(held.status, 503);
  EXPECT_EQ(serve(*fresh->Handler(), "/index.m3u8").status, 503);
  EXPECT_FALSE(fresh->Start());
  EXPECT_FALSE(fresh->IsStarted());
}

// The codec of the parameters set last decides each attempt's; writes of
// the other codec fail by kind, and H.265 sets may come in-band only.
TEST(HLSMuxer, CodecPerAttempt) {
  // libx265's sets for 1280x720 at 25 fps, and slices with the headers of
  // an IDR and a trailing picture.
  const Bytes vps = {0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00,
                     0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x5d, 0x95, 0x98, 0x09};
  const Bytes sps = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00, 0x00,
                     0x03, 0x00, 0x5d, 0xa0, 0x02, 0x80, 0x80, 0x2d, 0x16, 0x59, 0x59, 0xa4, 0x93, 0x2b, 0xc0,
                     0x5a, 0x02, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00, 0x00, 0x03, 0x00, 0x32, 0x10};
  const Bytes pps = {0x44, 0x01, 0xc1, 0x72, 0xb4, 0x62, 0x40};
  const Bytes idr = {0x26, 0x01, 0xaf, 0x01}, trail = {0x02, 0x01, 0xd0, 0x02};
  auto wrongCodec = [](const base::Status& st) { return !st && st.error().Find<hlsmux::WrongCodec>() != nullptr; };
  // One second of 25 fps pictures from `from` seconds, with the sets
  // in-band or not.
  auto feedH265 = [&](Muxer& m, int from, bool inBand) {
    for (int i = 0; i < 25; ++i) {
      const base::Duration pts = std::chrono::seconds(from) + i * 40ms;
      auto st = i > 0     ? m.WriteH265(pts, pts, {trail})
                : inBand ? m.WriteH265(pts, pts, {vps, sps, pps, idr})
                         : m.WriteH265(pts, pts, std::vector<std::span<const std::uint8_t>>{idr});
      ASSERT_TRUE(st) << st.error().Message();
    }
  };
  auto m = NewMuxer({1s, 3});
  auto h = m->Handler();
  m->SetH265Parameters(vps, sps, pps);
  ASSERT_TRUE(m->Start());
  for (int s = 0; s < 3; ++s) feedH265(*m, s, false);
  EXPECT_TRUE(wrongCodec(m->WriteH264(3s, 3s, {kSPS, kPPS, kIDR})));
  auto index = serve(*h, "/index.m3u8");
  EXPECT_NE(index.body.find("CODECS=\"hvc1.1.6.L93.90\",RESOLUTION=1280x720"), std::string::npos) << index.body;

  m->Close();
  m->SetH264Parameters(kSPS, kPPS);
  ASSERT_TRUE(m->Start());
  EXPECT_TRUE(wrongCodec(m->WriteH265(0s, 0s, {idr})));
  for (int s = 0; s < 3; ++s) feedSecond(*m, s);
  index = serve(*h, "/index.m3u8");
  EXPECT_NE(index.body.find("CODECS=\"avc1.64000d\""), std::string::npos) << index.body;

  m->Close();
  m->SetH265Parameters({}, {}, {});
  ASSERT_TRUE(m->Start());
  for (int s = 0; s < 3; ++s) feedH265(*m, s, true);
  index = serve(*h, "/index.m3u8");
  EXPECT_NE(index.body.find("CODECS=\"hvc1.1.6.L93.90\""), std::string::npos) << index.body;
  EXPECT_NE(serve(*h, "/video1_stream.m3u8").body.find("#EXT-X-DISCONTINUITY\n"), std::string::npos);
}

// Parameter sets found in the stream may be handed over, and a period
// begun, from the receiving thread while the main one closes attempts.
TEST(HLSMuxer, ParameterSetsAndStartFromTheReceivingThread) {
  auto m = NewMuxer({1s, 3});
  auto h = m->Handler();
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    for (int i = 0; !stop; ++i) {
      if (!m->IsStarted()) {
        m->SetH264Parameters(kSPS, kPPS);
        (void)m->Start();
      }
      const auto pts = std::chrono::nanoseconds(std::int64_t{i} * 1'000'000'000 / 30);
      (void)m->WriteH264(pts, pts, {i % 30 == 0 ? kIDR : kNonIDR});
    }
  });
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(1ms);
    m->Close();
    (void)serve(*h, "/video1_stream.m3u8");
  }
  stop = true;
  receiver.join();
  m->Shutdown();
  EXPECT_FALSE(m->IsStarted());
}

TEST(HLSMuxer, DTSPlaysNoPart) {
  std::string segments[2];
  for (int run = 0; run < 2; ++run) {
    auto m = NewMuxer({1s, 3});
    m->SetH264Parameters(kSPS, kPPS);
    ASSERT_TRUE(m->Start());
    for (int i = 0; i < 75; ++i) {
      const auto pts = std::chrono::nanoseconds(std::int64_t{i} * 1'000'000'000 / 25);
      const auto dts = run == 0 ? pts : pts - 1h;
      ASSERT_TRUE(m->WriteH264(pts, dts, {i % 25 == 0 ? kIDR : kNonIDR}));
    }
    auto media = serve(*m->Handler(), "/video1_stream.m3u8");
    const auto at = media.body.find("\n", media.body.rfind("#EXTINF")) + 1;
    const std::string name = media.body.substr(at, media.body.find('\n', at) - at);
    segments[run] = serve(*m->Handler(), "/" + name).body;
  }
  EXPECT_FALSE(segments[0].empty());
  EXPECT_EQ(segments[0], segments[1]);
}

TEST(HLSMuxer, CountsForwardedRequestsAndTheirBytes) {
  auto m = NewMuxer({1s, 3});
  auto h = m->Handler();
  m->SetH264Parameters(kSPS, kPPS);
  ASSERT_TRUE(m->Start());
  for (int s = 0; s < 3; ++s) feedSecond(*m, s, 10s);
  const auto index = serve(*h, "/index.m3u8");
  const auto unknown = serve(*h, "/stream.m3u8");
  EXPECT_EQ(unknown.status, 404);
  const auto head = serve(*h, "/index.m3u8", "HEAD");
  EXPECT_EQ(m->SegmentsServed(), 3);
  EXPECT_EQ(m->BytesServed(), static_cast<std::int64_t>(index.body.size() + unknown.body.size()));

  // A new SPS waits for the next attempt; between attempts requests are
  // still answered and counted, after Shutdown no more.
  m->SetH264Parameters(Bytes{0x67, 0x42}, kPPS);
  EXPECT_EQ(serve(*h, "/index.m3u8").status, 200);
  m->Close();
  EXPECT_EQ(serve(*h, "/index.m3u8").status, 200);
  m->Shutdown();
  EXPECT_EQ(serve(*h, "/index.m3u8").status, 503);
  EXPECT_EQ(m->SegmentsServed(), 5);
  EXPECT_FALSE(head.body.empty());  // the server, not the handler, drops it
}

}  // namespace
}  // namespace vistrel::hls

// What the muxer publishes and how it is waited for: settings, snapshots
// that share their files, the camera's time counted per period, and waits
// woken from another thread, timed out, closed or cancelled.
#include "lib/hlsmux/muxer.h"

#include <cmath>
#include <regex>
#include <thread>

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

const Bytes kSPS = {0x67, 0x64, 0x00, 0x0d, 0xac, 0xb4, 0x0a, 0x0f, 0xd8, 0x08, 0x80, 0x00,
                    0x00, 0x03, 0x00, 0x80, 0x00, 0x00, 0x1e, 0x47, 0x8a, 0x15, 0x50};
const Bytes kPPS = {0x68, 0xef, 0x0f, 0xcb};
const Bytes kIDR = {0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes kNonIDR = {0x41, 0x9a, 0x02, 0x04};

std::shared_ptr<Muxer> make(bool lowLatency = false) {
  auto m = Muxer::Make(Config{.segmentCount = 3, .segmentMinDuration = 1s, .lowLatency = lowLatency});
  EXPECT_TRUE(m) << m.error().Message();
  return *m;
}

// Pictures `first` to before `end` at 30 fps, an IDR each second, on a
// camera clock that reads `origin` ticks at picture 0.
void feed(Muxer& m, int first, int end, std::int64_t origin = 0) {
  for (int i = first; i < end; ++i) {
    const auto au = i % 30 == 0 ? std::vector<std::span<const std::uint8_t>>{kSPS, kPPS, kIDR}
                                : std::vector<std::span<const std::uint8_t>>{kNonIDR};
    auto st = m.WriteH264(Ticks{origin + i * 3000}, au);
    ASSERT_TRUE(st) << st.error().Message();
  }
}

TEST(Muxer, MakeChecksSettings) {
  struct Case {
    std::int64_t count;
    Ticks duration;
    std::uint64_t maxSize;
    const char* error;
  };
  const Case cases[] = {
      {3, 1s, kDefaultSegmentMaxSize, ""},
      {0, 1s, kDefaultSegmentMaxSize, "the minimum number of HLS segments is 3"},
      {2, 1s, kDefaultSegmentMaxSize, "the minimum number of HLS segments is 3"},
      {-1, 1s, kDefaultSegmentMaxSize, "the minimum number of HLS segments is 3"},
      {3, 0s, kDefaultSegmentMaxSize, "the HLS segment duration must be above zero"},
      {3, -1s, kDefaultSegmentMaxSize, "the HLS segment duration must be above zero"},
      {3, 1s, 0, "the largest HLS segment must hold some bytes"},
  };
  for (const auto& c : cases) {
    auto m = Muxer::Make(Config{.segmentCount = c.count, .segmentMinDuration = c.duration, .segmentMaxSize = c.maxSize});
    EXPECT_EQ(m ? "" : m.error().Message(), c.error) << c.count << " " << c.duration.count();
  }
  auto a = make(), b = make();
  EXPECT_TRUE(std::regex_match(a->Prefix(), std::regex("[0-9a-f]{12}")));
  EXPECT_NE(a->Prefix(), b->Prefix());
  EXPECT_EQ(a->Current()->prefix, a->Prefix());
  EXPECT_FALSE(a->Current()->Ready());
  EXPECT_FALSE(a->WriteH264(Ticks{0}, std::vector<std::span<const std::uint8_t>>{kIDR}));  // outside a period
}

// Each publication is a new snapshot; the old ones stay as they were, and
// a finished file is one buffer however many snapshots hold it.
TEST(Muxer, SnapshotsAreImmutableAndShareFiles) {
  auto m = make();
  m->BeginPeriod(kSPS, kPPS);
  EXPECT_TRUE(m->InPeriod());
  const SnapshotPtr empty = m->Current();
  feed(*m, 0, 61);  // segments 0 and 1 finish at the IDRs of 1 and 2 s
  const SnapshotPtr two = m->Current();
  EXPECT_EQ(m->SegmentsFinished(), 2);
  EXPECT_TRUE(empty->listed.empty());
  ASSERT_TRUE(two->Ready());
  ASSERT_EQ(two->listed.size(), 2u);
  EXPECT_EQ(two->listed[1].number, 1u);
  EXPECT_EQ(two->window.Header().targetDuration, 1);
  ASSERT_NE(two->window.CurrentVideo(), nullptr);
  EXPECT_EQ(two->window.CurrentVideo()->width, 320u);
  const auto seg0 = two->window.FindSegment(two->prefix, 0, m->Now());
  ASSERT_NE(seg0, nullptr);
  EXPECT_NE(two->window.FindInit(two->prefix), nullptr);
  feed(*m, 61, 91);
  const SnapshotPtr three = m->Current();
  EXPECT_EQ(three->listed.size(), 3u);
  EXPECT_EQ(two->listed.size(), 2u);
  EXPECT_EQ(three->window.FindSegment(two->prefix, 0, m->Now()), seg0);  // the same bytes, not a copy

  // Closing ends the presentation: a last snapshot without files, while
  // those held elsewhere keep theirs.
  m->Close();
  EXPECT_FALSE(m->InPeriod());
  EXPECT_TRUE(m->Current()->closed);
  EXPECT_EQ(m->Current()->window.FindSegment(two->prefix, 0, m->Now()), nullptr);
  EXPECT_EQ(two->window.FindSegment(two->prefix, 0, m->Now()), seg0);
  EXPECT_FALSE(m->WriteH264(Ticks{0}, std::vector<std::span<const std::uint8_t>>{kIDR}));
}

// The camera's clock may start anywhere; each period counts from its first
// unit, and what comes stamped before that counts as it.
TEST(Muxer, CountsEachPeriodFromItsFirstUnit) {
  auto m = make();
  m->BeginPeriod(kSPS, kPPS);
  const std::int64_t camera = 123456789012;  // ticks
  ASSERT_TRUE(m->WriteH264(Ticks{camera - 3000}, std::vector<std::span<const std::uint8_t>>{kNonIDR}));  // dropped, but the base
  feed(*m, 0, 61, camera);
  auto s = m->Current();
  ASSERT_EQ(s->listed.size(), 2u);
  const auto first = testing::ReadFragment(*s->window.FindSegment(s->prefix, 0, m->Now()));
  EXPECT_EQ(first.baseDecodeTime, 900000u + 2997);  // the files' 10 s offset plus one frame, on the grid
  auto st = m->WriteH264(Ticks{camera - 93000}, std::vector<std::span<const std::uint8_t>>{kNonIDR});
  ASSERT_FALSE(st);  // counted as the first unit: behind the newest
  EXPECT_NE(st.error().Message().find("(0 < 183000)"), std::string::npos) << st.error().Message();
}

// Sound written beside the pictures lands in the same segments and parts:
// its own track in each fragment, continuous in samples from the first
// picture's instant, every cut within a frame of the video's; the
// multivariant playlist names both codecs. A later period without sound
// is the picture alone again.
TEST(Muxer, CarriesSoundBesideThePictures) {
  const Bytes kMono48k = {0x11, 0x88};
  constexpr std::int64_t kFrame = 1920;  // ticks of 1024 samples at 48 kHz
  for (bool lowLatency : {false, true}) {
    SCOPED_TRACE(lowLatency ? "low latency" : "segments");
    auto m = make(lowLatency);
    EXPECT_FALSE(m->WriteAAC(Ticks{0}, Bytes{1}));  // outside a period
    m->BeginPeriod(kSPS, kPPS, AudioTrackConfig{kMono48k});
    const std::int64_t origin = 5000000;
    ASSERT_TRUE(m->WriteAAC(Ticks{origin - kFrame}, Bytes{0xaa}));  // before the first picture: dropped
    EXPECT_FALSE(m->WriteAAC(Ticks{origin}, Bytes{}));
    std::int64_t nextSound = origin;
    for (int i = 0; i < 91; ++i) {
      // The sound comes a little ahead of the pictures, as it does.
      for (; nextSound <= origin + i * 3000 + 4000; nextSound += kFrame) {
        ASSERT_TRUE(m->WriteAAC(Ticks{nextSound}, Bytes{0x21, 0x10, 0x04}));
      }
      feed(*m, i, i + 1, origin);
    }
    auto s = m->Current();
    ASSERT_EQ(s->listed.size(), 3u);
    EXPECT_EQ(s->window.CurrentAudioCodec(), "mp4a.40.2");
    EXPECT_NE(MultivariantPlaylist(s->listed, *s->window.CurrentVideo(), "", s->window.CurrentAudioCodec())
                  .find("CODECS=\"avc1.64000d,mp4a.40.2\""),
              std::string::npos);
    auto moov = testing::Children(testing::Children(*s->window.FindInit(s->prefix))[1].body);
    EXPECT_EQ(testing::Types(moov), "mvhd trak trak mvex");

    std::uint64_t soundEnd = 480000;  // the first picture's instant, 10 s into the files
    for (const auto& seg : s->listed) {
      std::vector<std::shared_ptr<const Bytes>> files;
      for (std::size_t p = 0; p < seg.parts.size(); ++p) files.push_back(s->window.FindPart(s->prefix, seg.number, p, m->Now()));
      if (!lowLatency) files = {s->window.FindSegment(s->prefix, seg.number, m->Now())};
      ASSERT_EQ(files.size(), lowLatency ? 5u : 1u) << seg.number;
      for (const auto& file : files) {
        ASSERT_NE(file, nullptr);
        auto tracks = testing::ReadTracks(*file);
        ASSERT_EQ(tracks.count(1), 1u);
        ASSERT_EQ(tracks.count(2), 1u) << seg.number;
        const auto& video = tracks[1];
        const auto& sound = tracks[2];
        EXPECT_EQ(sound.baseDecodeTime, soundEnd) << seg.number;
        for (const auto& f : sound.samples) EXPECT_EQ(f.duration, 1024u);
        soundEnd = sound.End();
        // Sound is cut where the picture is: its end is within a frame.
        const double gap = static_cast<double>(soundEnd) / 48000 - static_cast<double>(video.End()) / 90000;
        EXPECT_LT(std::abs(gap), 1024.0 / 48000) << seg.number;
      }
    }

    // No sound in this period: one track, and sound is refused.
    m->BeginPeriod(kSPS, kPPS);
    feed(*m, 0, 61, 0);
    s = m->Current();
    EXPECT_EQ(s->window.CurrentAudioCodec(), "");
    moov = testing::Children(testing::Children(*s->window.FindInit(s->prefix))[1].body);
    EXPECT_EQ(testing::Types(moov), "mvhd trak mvex");
    EXPECT_FALSE(m->WriteAAC(Ticks{0}, Bytes{1}));
  }
}

// A configuration that cannot be used leaves the sound out with a warning,
// never the picture.
TEST(Muxer, UnusableSoundLeavesThePictureAlone) {
  std::vector<std::string> warnings;
  auto m = *Muxer::Make(Config{.segmentCount = 3,
                               .segmentMinDuration = 1s,
                               .onWarning = [&](const std::string& w) { warnings.push_back(w); }});
  m->BeginPeriod(kSPS, kPPS, AudioTrackConfig{{0x31, 0x88}});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("sound left out"), std::string::npos) << warnings[0];
  feed(*m, 0, 61);
  EXPECT_FALSE(m->WriteAAC(Ticks{0}, Bytes{1}));
  EXPECT_EQ(m->Current()->listed.size(), 2u);
}

struct Outcome {
  bool done = false;
  Waited waited;
};

void spawnWait(asio::io_context& io, Muxer& m, std::shared_ptr<Outcome> out, std::uint64_t segments,
               std::chrono::steady_clock::time_point deadline, asio::cancellation_signal* cancel = nullptr) {
  auto run = [](Muxer* mp, std::shared_ptr<Outcome> o, std::uint64_t n,
                std::chrono::steady_clock::time_point d) -> asio::awaitable<void> {
    o->waited = co_await mp->Wait([n](const Snapshot& s) { return s.listed.size() >= n; }, d);
    o->done = true;
  };
  if (cancel) {
    asio::co_spawn(io, run(&m, out, segments, deadline), asio::bind_cancellation_slot(cancel->slot(), asio::detached));
  } else {
    asio::co_spawn(io, run(&m, out, segments, deadline), asio::detached);
  }
}

// The writer and the waiters meet only in the muxer: waits run on their own
// thread's io_context and are woken by what another thread publishes.
TEST(Muxer, WaitsEndOnPublicationTimeoutCloseOrCancellation) {
  auto m = make();
  m->BeginPeriod(kSPS, kPPS);
  const auto never = std::chrono::steady_clock::time_point::max();
  asio::io_context io;
  auto ready = std::make_shared<Outcome>(), soon = std::make_shared<Outcome>(),
       closing = std::make_shared<Outcome>(), cancelled = std::make_shared<Outcome>();
  asio::cancellation_signal cancel;
  spawnWait(io, *m, ready, 2, never);
  spawnWait(io, *m, soon, 99, std::chrono::steady_clock::now() + 50ms);
  spawnWait(io, *m, closing, 99, never);
  spawnWait(io, *m, cancelled, 99, never, &cancel);
  io.poll();
  EXPECT_FALSE(ready->done || soon->done || closing->done || cancelled->done);

  // Cancelled: it ends at once, and no later publication reaches it.
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(cancelled->done);
  EXPECT_EQ(cancelled->waited.end, WaitEnd::Cancelled);

  std::thread writer([&] { feed(*m, 0, 61); });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!(ready->done && soon->done) && std::chrono::steady_clock::now() < until) io.run_one_for(10ms);
  writer.join();
  ASSERT_TRUE(ready->done && soon->done);
  EXPECT_EQ(ready->waited.end, WaitEnd::Ready);
  EXPECT_GE(ready->waited.snapshot->listed.size(), 2u);
  EXPECT_EQ(soon->waited.end, WaitEnd::TimedOut);
  EXPECT_FALSE(closing->done);

  std::thread closer([&] { m->Close(); });
  closer.join();
  io.restart();
  io.run_for(1s);
  ASSERT_TRUE(closing->done);
  EXPECT_EQ(closing->waited.end, WaitEnd::Closed);
  EXPECT_TRUE(closing->waited.snapshot->closed);
}

}  // namespace
}  // namespace vistrel::hlsmux

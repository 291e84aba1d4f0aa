#include "lib/hlsmux/muxer.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include "lib/hlsmux/segmenter.h"

namespace vistrel::hlsmux {
namespace {

namespace asio = boost::asio;

// A suspended Wait: its timer is cancelled to wake it, on its own executor.
struct Waiter {
  asio::any_io_executor ex;
  std::shared_ptr<asio::steady_timer> timer;
};

std::string localStamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

const char* codecName(VideoCodec c) { return c == VideoCodec::H265 ? "H.265" : "H.264"; }

}  // namespace

struct Muxer::Impl {
  const Config config;
  std::atomic<std::int64_t> segmentsFinished{0};  // read by monitoring on any thread

  // Writer side, under writeMu.
  std::mutex writeMu;
  std::optional<Segmenter> segmenter;  // until Close
  Window window;                       // what the next snapshot copies
  std::optional<Ticks> partTarget;     // low-latency mode
  std::string prefix;                  // the newest period's, or the one the first will use
  bool prefixUsed = false;
  std::string publishedPrefix;         // the newest snapshot's
  bool publishedContinuing = false;    // the newest snapshot's
  std::set<std::string> drawn;         // prefixes still served and the newest, so none comes twice
  bool inPeriod = false;
  bool warnedOverrun = false;          // once per period

  // Published side, under mu: held only to swap or copy the pointer and to
  // list or unlist a waiter.
  mutable std::mutex mu;
  SnapshotPtr current;
  std::vector<Waiter> waiters;

  Impl(Config c, Ticks minDuration)
      : config(std::move(c)), window(config.segmentCount, minDuration) {}

  void begin(VideoCodec codec, const ParamSetViews& sets, std::optional<AudioTrackConfig> audio);
  base::Status write(VideoCodec codec, Ticks pts, std::span<const std::span<const std::uint8_t>> au,
                     bool discontinuity);

  void warn(const std::string& line) {
    if (config.onWarning) {
      config.onWarning(line);
    } else {
      const std::string stamped = localStamp(std::chrono::system_clock::now()) + " " + line + "\n";
      std::fwrite(stamped.data(), 1, stamped.size(), stderr);
    }
  }

  base::Result<std::string> draw() {
    // Only a name still served can collide: a prefix whose files have all
    // gone is forgotten, so a flapping camera does not grow the set.
    std::erase_if(drawn, [this](const std::string& p) { return p != prefix && !window.Serves(p); });
    for (;;) {
      std::uint8_t random[6];
      if (RAND_bytes(random, sizeof random) != 1) return base::Fail("unable to read the random source");
      std::string p = fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", random[0], random[1], random[2],
                                  random[3], random[4], random[5]);
      if (drawn.insert(p).second) return p;
    }
  }

  // For the segmenter, under writeMu: the prefix drawn at Make serves the
  // first period.
  base::Result<std::string> nextPrefix() {
    if (prefixUsed) {
      auto p = draw();
      if (!p) return p;
      prefix = std::move(*p);
    }
    prefixUsed = true;
    return prefix;
  }

  // Under writeMu: the writer's state becomes the newest snapshot, and
  // every waiter looks at it.
  void publish(bool closed = false) {
    auto next = std::make_shared<Snapshot>(window);
    next->closed = closed;
    next->prefix = prefix;
    publishedPrefix = prefix;
    next->partTarget = segmenter ? segmenter->PartTarget() : partTarget;
    next->continuing = inPeriod && segmenter && segmenter->Continuing();
    publishedContinuing = next->continuing;
    next->listed = window.Listed();
    std::vector<Waiter> woken;
    {
      std::lock_guard lock(mu);
      current = std::move(next);
      woken.swap(waiters);
    }
    for (auto& w : woken) asio::post(w.ex, [t = std::move(w.timer)] { t->cancel(); });
  }

  // Under writeMu: what the segmenter made, in order: the finished segment,
  // the init of the segment begun, then a part of it, so that a playlist
  // never lists a part before its init can be fetched. A new prefix or the
  // end of a period alone is published too, so that requests for names
  // that can no longer come are answered at once.
  void take(const std::optional<Finished>& f, const std::optional<Init>& init = std::nullopt,
            const std::optional<Part>& part = std::nullopt) {
    const bool continuing = inPeriod && segmenter && segmenter->Continuing();
    if (!f && !init && !part && publishedPrefix == prefix && publishedContinuing == continuing) return;
    if (f) {
      window.Add(f->info, f->data, config.steadyClock(), f->partData);
      segmentsFinished.fetch_add(1, std::memory_order_relaxed);
    }
    if (init) window.AddInit(init->prefix, init->data, init->video, init->audioCodec);
    if (part) window.AddPart(part->segment, part->info, part->data);
    segmenter->SetMaxDuration(window.MaxSegmentDuration());
    publish();
  }
};

base::Result<std::shared_ptr<Muxer>> Muxer::Make(Config config) {
  if (config.segmentCount < 3) return base::Fail("the minimum number of HLS segments is 3");
  if (config.segmentMinDuration <= Ticks{0}) return base::Fail("the HLS segment duration must be above zero");
  if (config.segmentMaxSize == 0) return base::Fail("the largest HLS segment must hold some bytes");
  if (config.lowLatency && config.partDuration <= Ticks{0}) {
    return base::Fail("the HLS part duration must be above zero");
  }
  if (!config.wallClock) config.wallClock = [] { return std::chrono::system_clock::now(); };
  if (!config.steadyClock) config.steadyClock = [] { return std::chrono::steady_clock::now(); };
  const Ticks minDuration = config.segmentMinDuration;
  auto impl = std::make_unique<Impl>(std::move(config), minDuration);
  auto& m = *impl;
  auto prefix = m.draw();
  if (!prefix) return tl::unexpected(prefix.error());
  m.prefix = std::move(*prefix);
  m.segmenter.emplace(minDuration, m.config.segmentMaxSize, m.config.wallClock, [&m] { return m.nextPrefix(); });
  if (m.config.lowLatency) {
    m.partTarget = m.config.partDuration;
    m.segmenter->SetPartTarget(m.partTarget);
  }
  std::lock_guard lock(m.writeMu);
  m.publish();
  return std::shared_ptr<Muxer>(new Muxer(std::move(impl)));
}

Muxer::Muxer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Muxer::~Muxer() = default;

std::int64_t Muxer::SegmentsFinished() const {
  return impl_->segmentsFinished.load(std::memory_order_relaxed);
}

std::size_t Muxer::PrefixesKept() const {
  std::lock_guard lock(impl_->writeMu);
  return impl_->drawn.size();
}

std::string Muxer::Prefix() const {
  std::lock_guard lock(impl_->writeMu);
  return impl_->prefix;
}

std::chrono::steady_clock::time_point Muxer::Now() const { return impl_->config.steadyClock(); }

SnapshotPtr Muxer::Current() const {
  std::lock_guard lock(impl_->mu);
  return impl_->current;
}

bool Muxer::InPeriod() const {
  std::lock_guard lock(impl_->writeMu);
  return impl_->inPeriod;
}

void Muxer::BeginPeriod(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps,
                        std::optional<AudioTrackConfig> audio) {
  impl_->begin(VideoCodec::H264, ParamSetViews{{{}, sps, pps}}, std::move(audio));
}

void Muxer::BeginH265Period(std::span<const std::uint8_t> vps, std::span<const std::uint8_t> sps,
                            std::span<const std::uint8_t> pps, std::optional<AudioTrackConfig> audio) {
  impl_->begin(VideoCodec::H265, ParamSetViews{{vps, sps, pps}}, std::move(audio));
}

void Muxer::Impl::begin(VideoCodec codec, const ParamSetViews& sets, std::optional<AudioTrackConfig> audio) {
  std::lock_guard lock(writeMu);
  if (!segmenter) return;
  inPeriod = true;
  warnedOverrun = false;
  std::optional<AudioTrack> sound;
  if (audio) {
    auto made = AudioTrack::Make(*audio);
    if (made) {
      sound = std::move(*made);
    } else {
      warn(fmt::format("sound left out: {}", made.error().Message()));
    }
  }
  auto f = segmenter->BeginPeriodOf(codec, sets, std::move(sound));
  take(f ? *f : std::nullopt);
}

void Muxer::EndPeriod() {
  auto& m = *impl_;
  std::lock_guard lock(m.writeMu);
  if (!m.segmenter) return;
  m.inPeriod = false;
  auto f = m.segmenter->EndPeriod();
  m.take(f ? *f : std::nullopt);
}

base::Status Muxer::WriteH264(Ticks pts, std::span<const std::span<const std::uint8_t>> au, bool discontinuity) {
  return impl_->write(VideoCodec::H264, pts, au, discontinuity);
}

base::Status Muxer::WriteH265(Ticks pts, std::span<const std::span<const std::uint8_t>> au, bool discontinuity) {
  return impl_->write(VideoCodec::H265, pts, au, discontinuity);
}

base::Status Muxer::Impl::write(VideoCodec codec, Ticks pts, std::span<const std::span<const std::uint8_t>> au,
                                bool discontinuity) {
  std::lock_guard lock(writeMu);
  if (!segmenter) return base::Fail("muxer is closed");
  if (!inPeriod) return base::Fail("muxer not started");
  if (codec != segmenter->Codec()) {
    return base::Fail(base::WithDetail<WrongCodec>(
        fmt::format("{} access unit written into an {} period", codecName(codec), codecName(segmenter->Codec())),
        segmenter->Codec(), codec));
  }
  auto written = segmenter->Write(pts, config.steadyClock(), au, discontinuity);
  if (!written) return tl::unexpected(written.error());
  if (discontinuity) warnedOverrun = false;
  take(written->finished, written->init, written->part);
  if (written->overran && !warnedOverrun) {
    warnedOverrun = true;
    warn(fmt::format("key frames further apart than the target duration of {}s: segment ended early, "
                     "pictures dropped until the next key frame",
                     window.TargetDuration().value_or(0)));
  }
  return {};
}

base::Status Muxer::WriteAAC(Ticks pts, std::span<const std::uint8_t> frame) {
  auto& m = *impl_;
  std::lock_guard lock(m.writeMu);
  if (!m.segmenter) return base::Fail("muxer is closed");
  if (!m.inPeriod) return base::Fail("muxer not started");
  // Sound alone never publishes: it reaches viewers with the part or
  // segment that the pictures end.
  return m.segmenter->WriteAudio(pts, frame);
}

void Muxer::Close() {
  auto& m = *impl_;
  std::lock_guard lock(m.writeMu);
  if (!m.segmenter) return;
  m.segmenter.reset();
  m.inPeriod = false;
  m.window.Clear();
  m.publish(true);
}

boost::asio::awaitable<Waited> Muxer::Wait(std::function<bool(const Snapshot&)> done,
                                           std::chrono::steady_clock::time_point deadline) {
  auto& m = *impl_;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<asio::steady_timer> timer;
    {
      // Checked and listed under the lock that publishing takes, so no
      // snapshot can slip in between unseen.
      std::lock_guard lock(m.mu);
      if (m.current->closed) co_return Waited{WaitEnd::Closed, m.current};
      if (done(*m.current)) co_return Waited{WaitEnd::Ready, m.current};
      if (std::chrono::steady_clock::now() >= deadline) co_return Waited{WaitEnd::TimedOut, m.current};
      timer = std::make_shared<asio::steady_timer>(ex, deadline);
      m.waiters.push_back(Waiter{ex, timer});
    }
    // Removes our entry however the wait ends: woken, cancelled by the
    // server's timeout or shutdown, or unwound by an exception.
    struct Unlist {
      Impl& m;
      asio::steady_timer* t;
      ~Unlist() {
        std::lock_guard lock(m.mu);
        std::erase_if(m.waiters, [this](const Waiter& w) { return w.timer.get() == t; });
      }
    } unlist{m, timer.get()};
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return Waited{WaitEnd::Cancelled, Current()};
  }
}

}  // namespace vistrel::hlsmux

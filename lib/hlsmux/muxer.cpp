#include "lib/hlsmux/muxer.h"

#include <atomic>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <charconv>
#include <optional>
#include <set>
#include <shared_mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include "lib/base/url.h"
#include "lib/hlsmux/names.h"
#include "lib/hlsmux/playlist.h"
#include "lib/hlsmux/segmenter.h"
#include "lib/hlsmux/window.h"

namespace vistrel::hlsmux {
namespace {

namespace asio = boost::asio;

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

void writeFile(http::Response& resp, const std::shared_ptr<const Bytes>& data, const char* cacheControl) {
  resp.SetHeader("Content-Type", "video/mp4");
  resp.SetHeader("Cache-Control", cacheControl);
  resp.WriteHeader(200);
  resp.WriteShared({data, std::span<const std::uint8_t>(*data)});
}

}  // namespace

struct Muxer::Impl {
  Config config;
  std::atomic<std::int64_t> segmentsFinished{0};  // read by monitoring on any thread
  std::int64_t segmentCount = 7;
  Ticks minDuration = std::chrono::seconds(1);
  std::string prefix;              // the newest period's, or the one the first will use
  bool prefixUsed = false;
  std::set<std::string> drawn;     // every prefix of the process, so none comes twice

  // Writer side, under writeMu.
  std::mutex writeMu;
  std::optional<Segmenter> segmenter;
  std::optional<Ticks> partTarget;  // low-latency mode
  bool warnedOverrun = false;  // once per period

  // Published side, under mu.
  mutable std::shared_mutex mu;
  std::optional<Window> window;
  bool started = false;
  bool closed = false;
  std::vector<Waiter> waiters;

  explicit Impl(Config c) : config(std::move(c)) {
    if (!config.wallClock) config.wallClock = [] { return std::chrono::system_clock::now(); };
    if (!config.steadyClock) config.steadyClock = [] { return std::chrono::steady_clock::now(); };
  }

  void warn(const std::string& line) {
    if (config.onWarning) {
      config.onWarning(line);
    } else {
      std::string withLF = line + "\n";
      std::fwrite(withLF.data(), 1, withLF.size(), stderr);
    }
  }

  void wakeAll() {
    for (auto& w : waiters) asio::post(w.ex, [t = w.timer] { t->cancel(); });
    waiters.clear();
  }

  // Under writeMu.
  void publish(const std::optional<Finished>& f, const std::optional<Part>& part = std::nullopt) {
    if (!f && !part) return;
    std::optional<Ticks> max;
    {
      std::unique_lock lock(mu);
      if (f) {
        if (f->init) window->AddInit(f->info.prefix, f->init, *f->initSPS);
        window->Add(f->info, f->data, config.steadyClock(), f->partData);
        segmentsFinished.fetch_add(1, std::memory_order_relaxed);
      }
      if (part) window->AddPart(part->segment, part->info, part->data);
      // Held requests wait for different things (two segments, a blocking
      // reload's segment or part, a hinted part): each checks its own.
      if (window->Ready()) wakeAll();
      max = window->MaxSegmentDuration();
    }
    segmenter->SetMaxDuration(max);
  }

  // Under mu.
  base::Result<std::string> draw() {
    for (;;) {
      std::uint8_t random[6];
      if (RAND_bytes(random, sizeof random) != 1) return base::Fail("unable to read the random source");
      std::string p = fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", random[0], random[1], random[2],
                                  random[3], random[4], random[5]);
      if (drawn.insert(p).second) return p;
    }
  }

  // For the segmenter, under writeMu: the prefix drawn at Start serves the
  // first period.
  base::Result<std::string> nextPrefix() {
    std::unique_lock lock(mu);
    if (prefixUsed) {
      auto p = draw();
      if (!p) return p;
      prefix = std::move(*p);
    }
    prefixUsed = true;
    return prefix;
  }

  enum class Wait { Ready, Closed, Cancelled, TimedOut };
  template <class Pred>
  boost::asio::awaitable<Wait> waitUntil(
      Pred pred, std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  bool reached(std::uint64_t msn, std::optional<std::uint64_t> part) const;
  bool tooFarAhead(std::uint64_t msn, std::optional<std::uint64_t> part, std::uint64_t last) const;
  bool partMayCome(const Name& name) const;
  boost::asio::awaitable<void> servePlaylist(bool multivariant, http::Request& req, http::Response& resp);
  boost::asio::awaitable<void> servePart(const Name& name, http::Response& resp);
};

Muxer::Muxer(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}
Muxer::~Muxer() = default;

std::int64_t Muxer::SegmentsFinished() const {
  return impl_->segmentsFinished.load(std::memory_order_relaxed);
}

std::string Muxer::Prefix() const {
  std::shared_lock lock(impl_->mu);
  return impl_->prefix;
}

base::Status Muxer::Start() {
  auto& m = *impl_;
  std::scoped_lock lock(m.writeMu, m.mu);
  if (m.started) return {};
  m.segmentCount = m.config.segmentCount == 0 ? 7 : m.config.segmentCount;
  if (m.segmentCount < 3) return base::Fail("the minimum number of HLS segments is 3");
  if (m.config.segmentMinDuration > Ticks{0}) m.minDuration = m.config.segmentMinDuration;
  const std::uint64_t maxSize = m.config.segmentMaxSize == 0 ? kDefaultSegmentMaxSize : m.config.segmentMaxSize;

  auto prefix = m.draw();
  if (!prefix) return tl::unexpected(prefix.error());
  m.prefix = std::move(*prefix);
  m.segmenter.emplace(m.minDuration, maxSize, m.config.wallClock, [&m] { return m.nextPrefix(); });
  m.window.emplace(m.segmentCount, m.minDuration);
  if (m.config.lowLatency) {
    m.partTarget = m.config.partDuration > Ticks{0} ? m.config.partDuration : kDefaultPartDuration;
    m.segmenter->SetPartTarget(m.partTarget);
  }
  m.started = true;
  return {};
}

void Muxer::BeginPeriod(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps) {
  auto& m = *impl_;
  std::lock_guard lock(m.writeMu);
  if (!m.segmenter || m.closed) return;
  m.warnedOverrun = false;
  // A segment left unfinished has lost only its init file's making; the
  // period begins regardless.
  if (auto f = m.segmenter->BeginPeriod(sps, pps)) m.publish(*f);
}

void Muxer::EndPeriod() {
  auto& m = *impl_;
  std::lock_guard lock(m.writeMu);
  if (!m.segmenter || m.closed) return;
  if (auto f = m.segmenter->EndPeriod()) m.publish(*f);
}

base::Status Muxer::WriteH264(std::chrono::steady_clock::time_point arrival, Ticks pts,
                              std::span<const std::span<const std::uint8_t>> au, bool discontinuity) {
  auto& m = *impl_;
  std::lock_guard lock(m.writeMu);
  if (!m.segmenter) return base::Fail("muxer not started");
  if (m.closed) return base::Fail("muxer is closed");
  auto written = m.segmenter->Write(pts, arrival, au, discontinuity);
  if (!written) return tl::unexpected(written.error());
  if (discontinuity) m.warnedOverrun = false;
  m.publish(written->finished, written->part);
  if (written->overran && !m.warnedOverrun) {
    m.warnedOverrun = true;
    std::int64_t target = 0;
    {
      std::shared_lock rl(m.mu);
      target = m.window->TargetDuration().value_or(0);
    }
    m.warn(fmt::format("{} key frames further apart than the target duration of {}s: segment ended early, "
                       "pictures dropped until the next key frame",
                       localStamp(std::chrono::system_clock::now()), target));
  }
  return {};
}

void Muxer::Close() {
  auto& m = *impl_;
  std::lock_guard wl(m.writeMu);
  m.segmenter.reset();
  std::unique_lock lock(m.mu);
  m.closed = true;
  if (m.window) m.window->Clear();
  m.wakeAll();
}

// A request held until `pred` holds (checked under mu) or the muxer
// closes; it waits without holding any lock.
template <class Pred>
boost::asio::awaitable<Muxer::Impl::Wait> Muxer::Impl::waitUntil(Pred pred,
                                                                  std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<asio::steady_timer> timer;
    {
      std::unique_lock lock(mu);
      if (closed || !window) co_return Wait::Closed;
      if (pred()) co_return Wait::Ready;
      if (std::chrono::steady_clock::now() >= deadline) co_return Wait::TimedOut;
      timer = std::make_shared<asio::steady_timer>(ex, deadline);
      waiters.push_back(Waiter{ex, timer});
    }
    // Removes our entry however the wait ends: woken, cancelled by the
    // server's timeout or shutdown, or unwound by an exception.
    struct Unlist {
      Impl* m;
      asio::steady_timer* t;
      ~Unlist() {
        std::unique_lock lock(m->mu);
        std::erase_if(m->waiters, [this](const Waiter& w) { return w.timer.get() == t; });
      }
    } unlist{this, timer.get()};
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return Wait::Cancelled;
  }
}

namespace {

// RFC 8216bis §6.2.5.2: the blocking reload's parameters.
struct Reload {
  std::optional<std::uint64_t> msn;
  std::optional<std::uint64_t> part;
};

std::optional<std::uint64_t> number(std::string_view v) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// Nothing when the query asks for no blocking; an error for values that
// are not numbers or a part without a segment.
std::optional<Reload> parseReload(std::string_view rawQuery) {
  Reload r;
  auto values = base::ParseQuery(rawQuery);
  if (!values) return r;
  for (const auto& [k, v] : *values) {
    if (k == "_HLS_msn") {
      r.msn = number(v);
      if (!r.msn) return std::nullopt;
    } else if (k == "_HLS_part") {
      r.part = number(v);
      if (!r.part) return std::nullopt;
    }
  }
  if (r.part && !r.msn) return std::nullopt;
  return r;
}

}  // namespace

// Under mu: whether a blocking reload asks for more than two segments, or
// more parts than the Advance Part Limit, beyond what exists.
bool Muxer::Impl::tooFarAhead(std::uint64_t msn, std::optional<std::uint64_t> part, std::uint64_t last) const {
  if (msn > last + 2) return true;
  if (!part || msn <= last) return false;
  const auto limit = static_cast<std::uint64_t>(std::chrono::seconds(3) / *partTarget);
  if (msn == last + 2) return *part >= limit;
  const auto building = window->Building();
  const std::uint64_t have = building && building->number == msn ? building->parts.size() : 0;
  return *part >= have + limit;
}

// Under mu: whether the playlist holds what a blocking reload waits for.
bool Muxer::Impl::reached(std::uint64_t msn, std::optional<std::uint64_t> part) const {
  const auto last = window->LastNumber();
  if (last && *last >= msn) return true;
  if (!part) return false;
  const auto building = window->Building();
  return building && building->number == msn && building->parts.size() > *part;
}

boost::asio::awaitable<void> Muxer::Impl::servePlaylist(bool multivariant, http::Request& req,
                                                        http::Response& resp) {
  Reload reload;
  auto blockUntil = std::chrono::steady_clock::time_point::max();
  if (!multivariant && partTarget) {
    auto parsed = parseReload(req.rawQuery);
    if (!parsed) {
      http::WriteError(resp, 400, "Bad Request");
      co_return;
    }
    reload = *parsed;
    std::shared_lock lock(mu);
    // §6.2.5.2: a request too far ahead is refused at once, by segments or
    // by more parts than three seconds' worth (the Advance Part Limit).
    const auto last = window ? window->LastNumber() : std::nullopt;
    if (reload.msn && window && window->Ready() && last && tooFarAhead(*reload.msn, reload.part, *last)) {
      http::WriteError(resp, 400, "Bad Request");
      co_return;
    }
    // §6.2.5.2: a blocking reload is answered within three target durations.
    if (reload.msn) {
      const auto target = window ? window->TargetDuration() : std::nullopt;
      blockUntil = std::chrono::steady_clock::now() + 3 * std::chrono::seconds(target.value_or(0) > 0 ? *target : 2);
    }
  }
  const Wait w = co_await waitUntil(
      [&] { return window->Ready() && (!reload.msn || reached(*reload.msn, reload.part)); }, blockUntil);
  if (w == Wait::Cancelled) co_return;
  if (w == Wait::TimedOut) {
    http::WriteError(resp, 503, "Service Unavailable");
    co_return;
  }
  std::string body;
  {
    std::shared_lock lock(mu);
    if (w == Wait::Closed || closed) {
      http::WriteError(resp, 503, "Stream not ready");
      co_return;
    }
    const auto list = window->Listed();
    if (multivariant) {
      const h264::SPS* sps = window->CurrentSPS();
      if (sps == nullptr) {
        resp.WriteHeader(500);
        co_return;
      }
      body = MultivariantPlaylist(list, *sps, req.rawQuery);
    } else if (partTarget) {
      LowLatencyView ll;
      ll.partTarget = *partTarget;
      ll.building = window->Building();
      if (ll.building) {
        ll.hintPrefix = ll.building->prefix;
        ll.hintNumber = ll.building->number;
        ll.hintIndex = ll.building->parts.size();
      } else {
        ll.hintPrefix = prefix;
        ll.hintNumber = list.back().number + 1;
      }
      body = MediaPlaylist(list, window->Header(), req.rawQuery, &ll);
    } else {
      body = MediaPlaylist(list, window->Header(), req.rawQuery);
    }
  }
  resp.SetHeader("Content-Type", "application/vnd.apple.mpegurl");
  resp.SetHeader("Cache-Control", multivariant ? "max-age=30" : "no-cache");
  resp.WriteHeader(200);
  resp.Write(body);
}

// Under mu: a part not there yet that the playlist hints at, or might: the
// next of the segment being built, or the first of the next segment.
bool Muxer::Impl::partMayCome(const Name& name) const {
  if (!window || name.prefix != prefix) return false;
  const auto building = window->Building();
  if (building) return building->number == name.number && name.part == building->parts.size();
  const auto last = window->LastNumber();
  return name.part == 0 && (last ? *last + 1 : 0) == name.number;
}

boost::asio::awaitable<void> Muxer::Impl::servePart(const Name& name, http::Response& resp) {
  bool hinted = false;
  {
    std::shared_lock lock(mu);
    hinted = partMayCome(name);
  }
  if (hinted) {
    // §6.2.6: a preload hint's request is answered when the part exists.
    const Wait w = co_await waitUntil([&] {
      return window->FindPart(name.prefix, name.number, name.part, config.steadyClock()) || !partMayCome(name);
    });
    if (w == Wait::Cancelled) co_return;
  }
  std::shared_ptr<const Bytes> file;
  {
    std::shared_lock lock(mu);
    if (closed) {
      http::WriteError(resp, 503, "Stream not ready");
      co_return;
    }
    if (window) file = window->FindPart(name.prefix, name.number, name.part, config.steadyClock());
  }
  if (!file) {
    http::WriteError(resp, 404, "404 page not found");
    co_return;
  }
  writeFile(resp, file, "max-age=3600");
}

boost::asio::awaitable<void> Muxer::Serve(http::Request& req, http::Response& resp) {
  auto& m = *impl_;
  const Name name = ParseName(req.path);
  if (name.kind == NameKind::Multivariant || name.kind == NameKind::MediaPlaylist) {
    co_await m.servePlaylist(name.kind == NameKind::Multivariant, req, resp);
    co_return;
  }
  if (name.kind == NameKind::Part) {
    co_await m.servePart(name, resp);
    co_return;
  }
  std::shared_ptr<const Bytes> file;
  const char* cacheControl = nullptr;
  {
    std::shared_lock lock(m.mu);
    if (m.closed) {
      http::WriteError(resp, 503, "Stream not ready");
      co_return;
    }
    if (m.window && name.kind == NameKind::Segment) {
      file = m.window->FindSegment(name.prefix, name.number, m.config.steadyClock());
      cacheControl = "max-age=3600";
    } else if (m.window && name.kind == NameKind::Init) {
      file = m.window->FindInit(name.prefix);
      cacheControl = "max-age=30";
    }
  }
  // Names never issued, and those long gone: a plain miss, so that a
  // player or cache never takes an empty body for media.
  if (!file) {
    http::WriteError(resp, 404, "404 page not found");
    co_return;
  }
  writeFile(resp, file, cacheControl);
}

}  // namespace vistrel::hlsmux

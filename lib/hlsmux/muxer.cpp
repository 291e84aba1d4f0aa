#include "lib/hlsmux/muxer.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include "lib/h264/nal.h"
#include "lib/h264/sps.h"
#include "lib/hlsmux/mp4.h"
#include "lib/hlsmux/playlist.h"

namespace vistrel::hlsmux {
namespace {

// Products of times and rates that must not overflow for any 64-bit input.
__extension__ typedef __int128 Int128;

namespace asio = boost::asio;
using Clock = std::chrono::system_clock;
using Bytes = std::vector<std::uint8_t>;

// Decode times in the media files start 10 s up so that pictures decoded
// before the first presented one (reordered streams) never go below zero.
constexpr std::int64_t kDecodeTimeOffset = 900000;

// Decode times for streams whose pictures are reordered. With a reorder depth
// of N, once N+1 pictures have arrived in decode order the earliest
// presentation time among those not yet matched belongs to a picture that
// must already be decodable, so it serves as the decode time of the newest
// one (never above that picture's own PTS, never decreasing in a conforming
// stream). Until N+1 have arrived the decode times are extrapolated back
// from the first picture by the nominal frame duration.
class DecodeClock {
 public:
  // The decode time for `pts`, computed without changing state.
  std::int64_t Peek(std::int64_t pts, std::uint32_t depth, std::int64_t frameDuration) {
    scratch_ = window_;
    scratch_.insert(std::upper_bound(scratch_.begin(), scratch_.end(), pts), pts);
    const std::size_t keep = std::size_t{depth} + 1;
    std::int64_t dts;
    if (scratch_.size() >= keep) {
      // A shrinking depth (a new SPS) matches the surplus at once.
      const std::size_t drop = scratch_.size() - keep;
      dts = scratch_[drop];
      scratch_.erase(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(drop + 1));
    } else {
      dts = scratch_.front() - static_cast<std::int64_t>(keep - scratch_.size()) * frameDuration;
    }
    return dts;
  }
  // Makes the last Peek permanent.
  void Commit(std::int64_t dts) {
    window_.swap(scratch_);
    last_ = dts;
  }
  std::optional<std::int64_t> Last() const { return last_; }
  void Reset() {
    window_.clear();
    last_.reset();
  }

 private:
  std::vector<std::int64_t> window_;
  std::vector<std::int64_t> scratch_;
  std::optional<std::int64_t> last_;
};

struct SampleRec {
  std::int64_t dts = 0;
  std::int64_t pts = 0;
  std::uint32_t size = 0;
  bool sync = false;
};

struct Published {
  SegmentInfo info;
  std::shared_ptr<const Bytes> data;
};

struct Waiter {
  asio::any_io_executor ex;
  std::shared_ptr<asio::steady_timer> timer;
};

std::string_view lastElement(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const auto at = path.find_last_of("/\\");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

void writeShared(http::Response& resp, const std::shared_ptr<const Bytes>& data) {
  resp.WriteHeader(200);
  resp.WriteShared({data, std::span<const std::uint8_t>(*data)});
}

std::string localStamp() {
  std::time_t now = Clock::to_time_t(Clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

struct Muxer::Impl {
  Config config;
  std::int64_t segmentCount = 7;
  std::int64_t minDurationTicks = kVideoTimescale;
  std::uint64_t maxSize = kDefaultSegmentMaxSize;
  const Track* track = nullptr;
  std::string prefix;
  std::string mediaName = "video1_stream.m3u8";
  std::string initName;
  bool started = false;

  // Writer side, under writeMu.
  std::mutex writeMu;
  Bytes sps, pps;                  // in force for the segment being built
  std::optional<h264::SPS> parsed;  // of `sps`
  Bytes nextSPS, nextPPS;           // seen in the stream, differing; applied at the next IDR
  bool paramsChanged = false;
  DecodeClock clock;
  Bytes payload;
  std::vector<SampleRec> samples;
  Clock::time_point segmentNTP;
  bool segmentBegunByCut = false;
  bool needInit = true;
  std::uint64_t nextID = 0;
  std::vector<Sample> boxSamples;  // reused per finished segment

  // Published side, under mu.
  mutable std::shared_mutex mu;
  std::deque<Published> segments;
  std::shared_ptr<const Bytes> init;
  std::optional<h264::SPS> initSPS;
  std::int64_t targetDuration = 0;
  std::uint64_t mediaSequence = 0;
  bool closed = false;
  std::vector<Waiter> waiters;

  explicit Impl(Config c) : config(std::move(c)) {}

  void warn(const std::string& line) {
    if (config.onWarning) {
      config.onWarning(line);
    } else {
      std::string withLF = line + "\n";
      std::fwrite(withLF.data(), 1, withLF.size(), stderr);
    }
  }

  // Adopts parameter sets, checking the SPS first.
  base::Status adopt(Bytes newSPS, Bytes newPPS) {
    auto p = h264::ParseSPS(newSPS);
    if (!p) return tl::unexpected(p.error());
    sps = std::move(newSPS);
    pps = std::move(newPPS);
    parsed = *p;
    return {};
  }

  void wakeAll() {
    for (auto& w : waiters) asio::post(w.ex, [t = w.timer] { t->cancel(); });
    waiters.clear();
  }

  // Under writeMu. Finishes the segment being built at decode time `end`.
  base::Status finishSegment(std::int64_t end) {
    std::shared_ptr<const Bytes> newInit;
    if (needInit || segmentBegunByCut) {
      auto made = MakeInit(sps, pps);
      if (!made) return tl::unexpected(made.error());
      newInit = std::make_shared<const Bytes>(std::move(*made));
      needInit = false;
    }
    boxSamples.clear();
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const std::int64_t next = i + 1 < samples.size() ? samples[i + 1].dts : end;
      boxSamples.push_back(Sample{static_cast<std::uint32_t>(next - samples[i].dts), samples[i].size,
                                  static_cast<std::int32_t>(samples[i].pts - samples[i].dts),
                                  samples[i].sync});
    }
    const std::uint64_t id = nextID++;
    auto data = std::make_shared<const Bytes>(
        MakeSegment(static_cast<std::uint32_t>(id),
                    static_cast<std::uint64_t>(samples.front().dts + kDecodeTimeOffset), boxSamples, payload));
    SegmentInfo info{id, end - samples.front().dts, segmentNTP, data->size(),
                     fmt::format("{}_video1_seg{}.mp4", prefix, id)};
    payload.clear();
    samples.clear();
    segmentBegunByCut = false;

    std::int64_t grewFrom = 0, grewTo = 0;
    {
      std::unique_lock lock(mu);
      if (newInit) {
        init = std::move(newInit);
        initSPS = parsed;
      }
      segments.push_back(Published{std::move(info), std::move(data)});
      while (static_cast<std::int64_t>(segments.size()) > segmentCount) {
        segments.pop_front();
        ++mediaSequence;
      }
      std::int64_t target = 0;
      for (const auto& s : segments) target = std::max(target, RoundSeconds(s.info.duration));
      if (targetDuration == 0) {
        targetDuration = target;
      } else if (target > targetDuration) {
        grewFrom = targetDuration;
        grewTo = target;
        targetDuration = target;
      }
      if (segments.size() >= 2) wakeAll();
    }
    if (grewTo != 0) {
      warn(fmt::format("{} segment duration changed from {}s to {}s - this will cause an error in iOS clients",
                       localStamp(), grewFrom, grewTo));
    }
    return {};
  }

  boost::asio::awaitable<void> servePlaylist(bool multivariant, http::Request& req, http::Response& resp);
};

Muxer::Muxer(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}
Muxer::~Muxer() = default;

std::string Muxer::Prefix() const { return impl_->prefix; }

base::Status Muxer::Start() {
  auto& m = *impl_;
  if (m.config.segmentCount == 0) m.segmentCount = 7;
  else m.segmentCount = m.config.segmentCount;
  if (m.segmentCount < 3) return base::Fail("the minimum number of HLS segments is 3");
  const base::Duration minDuration =
      m.config.segmentMinDuration == base::Duration{0} ? std::chrono::seconds(1) : m.config.segmentMinDuration;
  m.minDurationTicks = static_cast<std::int64_t>(static_cast<Int128>(minDuration.count()) * kVideoTimescale /
                                                 1'000'000'000);
  m.maxSize = m.config.segmentMaxSize == 0 ? kDefaultSegmentMaxSize : m.config.segmentMaxSize;
  if (m.config.tracks.empty()) return base::Fail("at least one track must be provided");
  if (m.config.tracks.size() > 1) return base::Fail("only one video track is currently supported");
  m.track = m.config.tracks.front().get();
  if (m.track == nullptr) return base::Fail("at least one track must be provided");

  std::uint8_t random[6];
  if (RAND_bytes(random, sizeof random) != 1) return base::Fail("unable to read the random source");
  m.prefix = fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", random[0], random[1], random[2], random[3],
                         random[4], random[5]);
  m.initName = m.prefix + "_video1_init.mp4";

  // A camera may announce its parameter sets only out of band; start from
  // those and follow the stream's own when they appear. An unusable SPS here
  // is not fatal: the stream may still bring a good one.
  std::lock_guard lock(m.writeMu);
  if (!m.track->sps.empty() && !m.track->pps.empty()) (void)m.adopt(m.track->sps, m.track->pps);
  m.started = true;
  return {};
}

base::Status Muxer::WriteH264(const Track& track, Clock::time_point ntp, std::int64_t pts,
                              std::span<const std::span<const std::uint8_t>> au) {
  auto& m = *impl_;
  std::lock_guard lock(m.writeMu);
  if (!m.started) return base::Fail("muxer not started");
  if (&track != m.track) return base::Fail("unknown track");
  {
    std::shared_lock rl(m.mu);
    if (m.closed) return base::Fail("muxer is closed");
  }

  bool idr = false, slice = false;
  std::span<const std::uint8_t> auSPS, auPPS;
  std::size_t bytes = 0;
  for (const auto& nalu : au) {
    if (nalu.empty()) continue;
    const auto type = h264::TypeOf(nalu);
    if (type == h264::NALUType::AccessUnitDelimiter) continue;
    if (type == h264::NALUType::IDR) idr = true;
    if (h264::IsSlice(type)) slice = true;
    if (type == h264::NALUType::SPS) auSPS = nalu;
    if (type == h264::NALUType::PPS) auPPS = nalu;
    bytes += 4 + nalu.size();
  }
  // Parameter sets in the stream take effect at the next IDR picture, also
  // when they travel in a unit of their own; before the first segment they
  // simply replace those given at start.
  if (!auSPS.empty() || !auPPS.empty()) {
    Bytes newSPS = auSPS.empty() ? (m.paramsChanged ? m.nextSPS : m.sps) : Bytes(auSPS.begin(), auSPS.end());
    Bytes newPPS = auPPS.empty() ? (m.paramsChanged ? m.nextPPS : m.pps) : Bytes(auPPS.begin(), auPPS.end());
    if (newSPS != m.sps || newPPS != m.pps) {
      if (auto p = h264::ParseSPS(newSPS); !p) return tl::unexpected(p.error());
      m.nextSPS = std::move(newSPS);
      m.nextPPS = std::move(newPPS);
      m.paramsChanged = true;
    } else {
      m.paramsChanged = false;
    }
  }

  if (!slice) return {};

  const bool building = !m.samples.empty();
  if (!building && !idr) return {};  // nothing to decode it against

  // The IDR that brings new parameter sets is the first picture decoded
  // with them: its decode time follows their reorder depth, while the
  // segment it ends is still described by the old ones.
  const bool switching = idr && m.paramsChanged;
  std::optional<h264::SPS> switchTo;
  if (switching) switchTo = *h264::ParseSPS(m.nextSPS);  // checked when it arrived
  const std::optional<h264::SPS>& rules = switching ? switchTo : m.parsed;
  if (!rules) return base::Fail("unable to use the stream: no valid SPS received");

  std::int64_t frameDuration = 3000;  // 30 fps, the usual camera rate
  if (auto fps = rules->FrameRate(); fps && *fps > 0) {
    frameDuration = std::max<std::int64_t>(1, static_cast<std::int64_t>(kVideoTimescale / *fps + 0.5));
  }
  const std::int64_t dts = m.clock.Peek(pts, rules->ReorderDepth(), frameDuration);
  if (auto last = m.clock.Last(); last && dts < *last) {
    return base::Fail(fmt::format("decode time went backwards ({} < {}): access unit dropped", dts, *last));
  }

  const bool cut = building && switching;
  // PTS reach the muxer truncated from nanoseconds, so a decode time taken
  // from one picture's PTS may lie a tick short of the nominal frame grid
  // that the first decode times were extrapolated on; without an allowance
  // a GOP that matches the segment duration would be cut a GOP late.
  constexpr std::int64_t kCutAllowance = kVideoTimescale / 1000;
  if (building && idr && (cut || dts - m.samples.front().dts >= m.minDurationTicks - kCutAllowance)) {
    if (auto st = m.finishSegment(dts); !st) return st;
  }
  if (switching) {
    if (auto st = m.adopt(std::move(m.nextSPS), std::move(m.nextPPS)); !st) return st;
    m.nextSPS.clear();
    m.nextPPS.clear();
    m.paramsChanged = false;
    m.segmentBegunByCut = switching;
  }
  if (m.payload.size() + bytes > m.maxSize) return base::Fail("reached maximum segment size");
  if (m.samples.empty() && !idr) return {};

  m.clock.Commit(dts);
  if (m.samples.empty()) m.segmentNTP = ntp;
  for (const auto& nalu : au) {
    if (nalu.empty() || h264::TypeOf(nalu) == h264::NALUType::AccessUnitDelimiter) continue;
    const auto n = static_cast<std::uint32_t>(nalu.size());
    m.payload.insert(m.payload.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                       static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    m.payload.insert(m.payload.end(), nalu.begin(), nalu.end());
  }
  m.samples.push_back(SampleRec{dts, pts, static_cast<std::uint32_t>(bytes), idr});
  return {};
}

void Muxer::Close() {
  auto& m = *impl_;
  std::lock_guard wl(m.writeMu);
  m.payload = Bytes();
  m.samples = {};
  m.clock.Reset();
  std::unique_lock lock(m.mu);
  m.closed = true;
  m.segments.clear();
  m.init.reset();
  m.wakeAll();
}

boost::asio::awaitable<void> Muxer::Impl::servePlaylist(bool multivariant, http::Request& req,
                                                        http::Response& resp) {
  auto ex = co_await asio::this_coro::executor;
  std::string body;
  for (;;) {
    std::shared_ptr<asio::steady_timer> timer;
    {
      std::unique_lock lock(mu);
      if (closed) {
        resp.WriteHeader(500);
        co_return;
      }
      if (segments.size() >= 2) {
        std::vector<SegmentInfo> list;
        list.reserve(segments.size());
        for (const auto& s : segments) list.push_back(s.info);
        if (multivariant) {
          if (!initSPS) {
            resp.WriteHeader(500);
            co_return;
          }
          body = MultivariantPlaylist(list, *initSPS, mediaName, req.rawQuery);
        } else {
          body = MediaPlaylist(list, targetDuration, mediaSequence, initName, req.rawQuery);
        }
        break;
      }
      timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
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
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
  resp.SetHeader("Content-Type", "application/vnd.apple.mpegurl");
  resp.SetHeader("Cache-Control", multivariant ? "max-age=30" : "no-cache");
  resp.WriteHeader(200);
  resp.Write(body);
}

boost::asio::awaitable<void> Muxer::Serve(http::Request& req, http::Response& resp) {
  auto& m = *impl_;
  const std::string_view name = lastElement(req.path);
  if (name == "index.m3u8") {
    co_await m.servePlaylist(true, req, resp);
    co_return;
  }
  if (name == m.mediaName) {
    co_await m.servePlaylist(false, req, resp);
    co_return;
  }
  if (m.prefix.empty() || !name.starts_with(m.prefix)) co_return;

  std::shared_ptr<const Bytes> file;
  const char* cache = nullptr;
  {
    std::shared_lock lock(m.mu);
    if (name == m.initName) {
      file = m.init;
      cache = "max-age=30";
    } else {
      const std::string stem = m.prefix + "_video1_seg";
      std::string_view rest = name;
      if (rest.starts_with(stem) && rest.ends_with(".mp4")) {
        rest = rest.substr(stem.size(), rest.size() - stem.size() - 4);
        const bool canonical = !rest.empty() && rest.size() <= 19 &&
                               std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                               (rest.size() == 1 || rest.front() != '0');
        if (canonical && !m.segments.empty()) {
          const std::uint64_t id = std::stoull(std::string(rest));
          const std::uint64_t first = m.segments.front().info.id;
          if (id >= first && id - first < m.segments.size()) {
            file = m.segments[id - first].data;
            cache = "max-age=3600";
          }
        }
      }
    }
  }
  if (!file) co_return;
  resp.SetHeader("Content-Type", "video/mp4");
  resp.SetHeader("Cache-Control", cache);
  writeShared(resp, file);
}

}  // namespace vistrel::hlsmux

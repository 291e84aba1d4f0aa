#include "src/hls/handler.h"

#include <charconv>
#include <optional>
#include <string>

#include "lib/base/url.h"
#include "lib/hlsmux/names.h"
#include "lib/hlsmux/playlist.h"

namespace vistrel::hls {
namespace {

using hlsmux::Bytes;
using hlsmux::Name;
using hlsmux::NameKind;
using hlsmux::Snapshot;
using hlsmux::WaitEnd;

void writeFile(http::Response& resp, const std::shared_ptr<const Bytes>& data, const char* cacheControl) {
  resp.SetHeader("Content-Type", "video/mp4");
  resp.SetHeader("Cache-Control", cacheControl);
  resp.WriteHeader(200);
  resp.WriteShared({data, std::span<const std::uint8_t>(*data)});
}

void notReady(http::Response& resp) { http::WriteError(resp, 503, "Stream not ready"); }

std::optional<std::uint64_t> number(std::string_view v) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<Reload> ParseReload(std::string_view rawQuery) {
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

namespace {

// Whether a blocking reload asks for more than two segments, or more parts
// than the Advance Part Limit, beyond what exists.
bool tooFarAhead(const Snapshot& s, std::uint64_t msn, std::optional<std::uint64_t> part, std::uint64_t last) {
  if (msn > last + 2) return true;
  if (!part || msn <= last) return false;
  const auto limit = static_cast<std::uint64_t>(std::chrono::seconds(3) / *s.partTarget);
  if (msn == last + 2) return *part >= limit;
  const auto building = s.window.Building();
  const std::uint64_t have = building && building->number == msn ? building->parts.size() : 0;
  return *part >= have + limit;
}

// Whether the playlist holds what a blocking reload waits for.
bool reached(const Snapshot& s, std::uint64_t msn, std::optional<std::uint64_t> part) {
  const auto last = s.window.LastNumber();
  if (last && *last >= msn) return true;
  if (!part) return false;
  const auto building = s.window.Building();
  return building && building->number == msn && building->parts.size() > *part;
}

// A part not there yet that the playlist hints at, or might: the next of
// the segment being built, or the first of the next segment, while the
// period goes on under the part's prefix. Nothing else can ever come: an
// ended period's names, a part in plain mode, a number beyond the next.
bool partMayCome(const Snapshot& s, const Name& name) {
  if (!s.partTarget || !s.continuing || name.prefix != s.prefix) return false;
  const auto building = s.window.Building();
  if (building) return building->number == name.number && name.part == building->parts.size();
  const auto last = s.window.LastNumber();
  return name.part == 0 && (last ? *last + 1 : 0) == name.number;
}

// §6.2.5.2: how long a blocking request may be held, three target durations.
std::chrono::steady_clock::time_point holdUntil(const Snapshot& s) {
  const auto target = s.window.TargetDuration();
  return std::chrono::steady_clock::now() + 3 * std::chrono::seconds(target.value_or(0) > 0 ? *target : 2);
}

boost::asio::awaitable<void> servePlaylist(hlsmux::Muxer& m, bool multivariant, http::Request& req,
                                           http::Response& resp) {
  Reload reload;
  auto blockUntil = std::chrono::steady_clock::time_point::max();
  const auto now = m.Current();
  if (!multivariant && now->partTarget) {
    auto parsed = ParseReload(req.rawQuery);
    if (!parsed) {
      http::WriteError(resp, 400, "Bad Request");
      co_return;
    }
    reload = *parsed;
    // §6.2.5.2: a request too far ahead is refused at once, by segments or
    // by more parts than three seconds' worth (the Advance Part Limit).
    const auto last = now->window.LastNumber();
    if (reload.msn && now->window.Ready() && last && tooFarAhead(*now, *reload.msn, reload.part, *last)) {
      http::WriteError(resp, 400, "Bad Request");
      co_return;
    }
    // §6.2.5.2: a blocking reload is answered within three target durations.
    if (reload.msn) blockUntil = holdUntil(*now);
  }
  // Lets the server drop the wait when the client hangs up, or answer it
  // 503 when it needs the connection for someone else.
  const http::Hold hold(req);
  const auto waited = co_await m.Wait(
      [&reload](const Snapshot& s) {
        return s.window.Ready() && (!reload.msn || reached(s, *reload.msn, reload.part));
      },
      blockUntil);
  if (waited.end == WaitEnd::Cancelled) co_return;
  if (waited.end == WaitEnd::TimedOut) {
    http::WriteError(resp, 503, "Service Unavailable");
    co_return;
  }
  // The newest, as a request that came a moment later would see it.
  const auto s = m.Current();
  if (waited.end == WaitEnd::Closed || s->closed) {
    notReady(resp);
    co_return;
  }
  std::string body;
  if (multivariant) {
    const hlsmux::VideoFormat* video = s->window.CurrentVideo();
    if (video == nullptr) {
      resp.WriteHeader(500);
      co_return;
    }
    body = hlsmux::MultivariantPlaylist(s->listed, *video, req.rawQuery, s->window.CurrentAudioCodec());
  } else if (s->partTarget) {
    hlsmux::LowLatencyView ll;
    ll.partTarget = *s->partTarget;
    ll.building = s->window.Building();
    // The hint stays between periods, though nothing can come under it
    // (its request is a miss at once): hls.js takes a playlist with parts
    // and no hint as ending in a segment of the last discontinuity, and
    // fails for good when the next period's parts come after one.
    if (ll.building) {
      ll.hintPrefix = ll.building->prefix;
      ll.hintNumber = ll.building->number;
      ll.hintIndex = ll.building->parts.size();
    } else {
      ll.hintPrefix = s->prefix;
      ll.hintNumber = s->listed.back().number + 1;
    }
    body = hlsmux::MediaPlaylist(s->listed, s->window.Header(), req.rawQuery, &ll);
  } else {
    body = hlsmux::MediaPlaylist(s->listed, s->window.Header(), req.rawQuery);
  }
  resp.SetHeader("Content-Type", "application/vnd.apple.mpegurl");
  resp.SetHeader("Cache-Control", multivariant ? "max-age=30" : "no-cache");
  resp.WriteHeader(200);
  resp.Write(body);
}

boost::asio::awaitable<void> servePart(hlsmux::Muxer& m, const Name& name, const http::Request& req,
                                       http::Response& resp) {
  const auto now = m.Current();
  if (partMayCome(*now, name)) {
    const http::Hold hold(req);
    // §6.2.6: a preload hint's request is answered when the part exists,
    // at once with a miss when it no longer can, and with 503 when it has
    // not come within three target durations: every one gets an answer.
    const auto waited = co_await m.Wait(
        [&m, &name](const Snapshot& s) {
          return s.window.FindPart(name.prefix, name.number, name.part, m.Now()) || !partMayCome(s, name);
        },
        holdUntil(*now));
    if (waited.end == WaitEnd::Cancelled) co_return;
    if (waited.end == WaitEnd::TimedOut) {
      http::WriteError(resp, 503, "Service Unavailable");
      co_return;
    }
  }
  const auto s = m.Current();
  if (s->closed) {
    notReady(resp);
    co_return;
  }
  auto file = s->window.FindPart(name.prefix, name.number, name.part, m.Now());
  if (!file) {
    http::WriteError(resp, 404, "404 page not found");
    co_return;
  }
  writeFile(resp, file, "max-age=3600");
}

}  // namespace

boost::asio::awaitable<void> Serve(hlsmux::Muxer& m, http::Request& req, http::Response& resp) {
  const Name name = hlsmux::ParseName(req.path);
  if (name.kind == NameKind::Multivariant || name.kind == NameKind::MediaPlaylist) {
    co_await servePlaylist(m, name.kind == NameKind::Multivariant, req, resp);
    co_return;
  }
  if (name.kind == NameKind::Part) {
    co_await servePart(m, name, req, resp);
    co_return;
  }
  const auto s = m.Current();
  if (s->closed) {
    notReady(resp);
    co_return;
  }
  std::shared_ptr<const Bytes> file;
  const char* cacheControl = nullptr;
  if (name.kind == NameKind::Segment) {
    file = s->window.FindSegment(name.prefix, name.number, m.Now());
    cacheControl = "max-age=3600";
  } else if (name.kind == NameKind::Init) {
    file = s->window.FindInit(name.prefix);
    cacheControl = "max-age=30";
  }
  // Names never issued, and those long gone: a plain miss, so that a
  // player or cache never takes an empty body for media.
  if (!file) {
    http::WriteError(resp, 404, "404 page not found");
    co_return;
  }
  writeFile(resp, file, cacheControl);
}

namespace {

class handler final : public http::Handler {
 public:
  handler(std::function<std::shared_ptr<hlsmux::Muxer>()> current, std::shared_ptr<Served> served)
      : current_(std::move(current)), served_(std::move(served)) {}

  boost::asio::awaitable<void> Serve(http::Request& req, http::Response& resp) override {
    // Held for the whole answer: a Shutdown meanwhile ends the wait, not
    // the muxer under it.
    const std::shared_ptr<hlsmux::Muxer> muxer = current_();
    if (!muxer) {
      notReady(resp);
      co_return;
    }
    // Counted when the answer ends, however it ends: a held playlist request
    // that the server abandons was still forwarded.
    struct Count {
      Served& served;
      const http::Request& req;
      const http::Response& resp;
      ~Count() {
        served.requests.fetch_add(1, std::memory_order_relaxed);
        if (req.method != "HEAD") {
          served.bytes.fetch_add(static_cast<std::int64_t>(resp.BodySize()), std::memory_order_relaxed);
        }
      }
    } count{*served_, req, resp};
    co_await hls::Serve(*muxer, req, resp);
  }

 private:
  std::function<std::shared_ptr<hlsmux::Muxer>()> current_;
  std::shared_ptr<Served> served_;
};

}  // namespace

http::HandlerPtr NewHandler(std::function<std::shared_ptr<hlsmux::Muxer>()> current,
                            std::shared_ptr<Served> served) {
  return std::make_shared<handler>(std::move(current), std::move(served));
}

}  // namespace vistrel::hls

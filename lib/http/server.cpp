// The one translation unit that includes Beast.
#include "lib/http/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/http/file_limit.h"
#include "lib/http/target.h"

namespace vistrel::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// RFC 9110 §5.6.7 IMF-fixdate, formatted once per second per thread.
// {fmt}'s day and month names are the C locale's, as the format requires.
std::string_view httpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt || text.empty()) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    text.clear();
    fmt::format_to(std::back_inserter(text), "{:%a, %d %b %Y %H:%M:%S} GMT", tm);
    cachedAt = now;
  }
  return text;
}

// RFC 9110 §5.5: a field value with CR, LF or NUL would split the answer, so
// such a header is dropped rather than sent.
bool safeField(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c == ':' || c >= 0x7f) return false;
  }
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// RFC 9110 §6.4.1: these answers carry no content.
bool bodyless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Into `head`, which a connection reuses from one answer to the next.
void renderHead(std::string& head, const Response& resp, bool keepAlive, std::size_t bodySize) {
  int status = resp.Status();
  if (status < 100 || status > 999) status = 500;
  head.clear();
  head += "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (reason == "<unknown-status>") {
    head += "status code " + std::to_string(status);
  } else {
    head += reason;
  }
  head += "\r\n";
  for (const auto& [k, v] : resp.Headers()) {
    // Framing and connection management belong to the server.
    if (base::EqualFold(k, "Content-Length") || base::EqualFold(k, "Transfer-Encoding") ||
        base::EqualFold(k, "Connection") || base::EqualFold(k, "Date") || !safeField(k, v)) {
      continue;
    }
    head += k;
    head += ": ";
    head += v;
    head += "\r\n";
  }
  head += "Date: ";
  head += httpDate();
  head += "\r\n";
  if (!bodyless(status)) {
    head += "Content-Length: ";
    head += std::to_string(bodySize);
    head += "\r\n";
  }
  if (!keepAlive) head += "Connection: close\r\n";
  head += "\r\n";
}

void plainAnswer(Response& resp, int status) {
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  WriteError(resp, status, std::to_string(status) + " " + std::string(reason));
}

bool temporaryAcceptError(const boost::system::error_code& ec) {
  // Running out of descriptors or memory passes; a listener that is gone
  // does not.
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
}

std::int64_t nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Errors after which nothing is worth answering: the peer went away, or
// we ended the connection ourselves (deadline, eviction, shutdown).
bool peerGone(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::broken_pipe;
}

}  // namespace

struct HttpServer::Impl {
  // What a connection is doing decides whether it may be closed to make
  // room: never while its request is being answered, unless the handler
  // holds it (Held), waiting for something that may take seconds.
  enum class Phase { Idle, Reading, Busy, Held, Lingering };

  struct Conn final : HoldWatch {
    asio::io_context* home = nullptr;  // the one thread that runs this connection
    tcp::socket* sock = nullptr;       // touched only on `home`
    asio::cancellation_signal cancel;  // emitted only on `home`
    // Read by the sweeper and the evictor on other threads; the decision is
    // checked again on `home` before anything is closed.
    std::atomic<Phase> phase{Phase::Idle};
    std::atomic<std::int64_t> since{0};     // when the phase began
    std::atomic<std::int64_t> deadline{0};  // the connection ends after it
    std::atomic<bool> ending{false};        // a close is on its way to `home`

    // The hold and the watch over the client while it lasts; touched only
    // on `home`.
    std::weak_ptr<Conn> self;
    int holds = 0;               // nested Holds in effect
    std::uint64_t holdRound = 0;  // a watch of an earlier hold sees a newer round and stops
    bool watchArmed = false;     // a readiness wait is pending on the socket
    bool peerClosed = false;     // the client hung up while held
    bool evicted = false;        // ended to make room: answered 503
    // What the client sent while held (a pipelined request), kept for the
    // parser; read only up to the limit, after which the client waits.
    std::string early;
    std::size_t earlyLimit = 0;

    void HoldBegins() override {
      if (holds++ > 0) return;
      ++holdRound;
      since.store(nanos(Clock::now()), std::memory_order_relaxed);
      phase.store(Phase::Held, std::memory_order_release);
      // Watched only once the handler has suspended: a wait that ends at
      // once (the usual playlist request) costs this post and no more.
      asio::post(*home, [w = self, round = holdRound] {
        if (auto c = w.lock()) c->watch(round);
      });
    }

    void HoldEnds() override {
      if (holds == 0 || --holds > 0) return;
      ++holdRound;
      if (watchArmed && sock) {
        // Nothing else is pending on the socket while the handler runs;
        // a wait left behind would keep the next read from trying the
        // socket at once.
        boost::system::error_code ignored;
        sock->cancel(ignored);
      }
      watchArmed = false;
      phase.store(Phase::Busy, std::memory_order_release);
    }

    void watch(std::uint64_t round) {
      if (holds == 0 || round != holdRound || !sock || peerClosed) return;
      if (!drain()) {
        // Nobody is left to answer: the handler's wait ends now, and the
        // connection closes without an answer.
        peerClosed = true;
        cancel.emit(asio::cancellation_type::terminal);
        return;
      }
      if (early.size() >= earlyLimit || watchArmed) return;
      watchArmed = true;
      sock->async_wait(tcp::socket::wait_read, [w = self, round](const boost::system::error_code& ec) {
        auto c = w.lock();
        if (!c || ec || round != c->holdRound) return;
        c->watchArmed = false;
        c->watch(round);
      });
    }

    // Takes what the client has sent without waiting; false once it has
    // closed (or reset) its side. A half-close counts as a hang-up: the
    // two cannot be told apart before an answer is written, and a client
    // that has gone is by far the likelier.
    bool drain() {
      std::array<char, 4096> chunk;
      while (early.size() < earlyLimit) {
        const std::size_t room = std::min(chunk.size(), earlyLimit - early.size());
        const ssize_t n = ::recv(sock->native_handle(), chunk.data(), room, MSG_DONTWAIT);
        if (n > 0) {
          early.append(chunk.data(), static_cast<std::size_t>(n));
        } else if (n == 0) {
          return false;
        } else if (errno != EINTR) {
          return errno == EAGAIN || errno == EWOULDBLOCK;
        }
      }
      return true;
    }
  };

  HandlerPtr root;
  ServerOptions opt;
  std::size_t cap = 0;
  std::size_t evictionBatch = 1;
  std::chrono::milliseconds tick{250};
  mutable std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Conn>> conns;  // guarded by mu
  bool acceptDone = true;                 // guarded by mu
  std::atomic<bool> shuttingDown{false};
  std::atomic<bool> waitingForRoom{false};
  std::atomic<std::uint16_t> port{0};
  std::vector<std::thread> threads;
  // Declared last and reset first by ~Impl: destroying the loops destroys
  // suspended connection coroutines, which still use the members above.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;      // on loops[0]
  std::optional<asio::steady_timer> roomTimer;  // on loops[0]

  ~Impl() {
    work.clear();
    for (auto& l : loops) l->stop();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    roomTimer.reset();
    acceptor.reset();
    loops.clear();
  }

  asio::io_context& first() { return *loops.front(); }

  static void enter(Conn& c, Phase p, Clock::time_point deadline) {
    c.since.store(nanos(Clock::now()), std::memory_order_relaxed);
    c.deadline.store(nanos(deadline), std::memory_order_relaxed);
    c.phase.store(p, std::memory_order_release);
  }

  static bool evictable(Phase p) { return p != Phase::Busy; }
  // Lower goes first: a lingering connection has had its answer, an idle one
  // has nothing pending, a request still arriving after a second is likelier
  // a slow or hostile client than a viewer, a held one is a viewer still
  // there, whose request gets a 503 it can retry on. A request that began
  // arriving just now is most likely whole and only waiting for its turn
  // to be parsed: it goes last.
  static int evictionRank(Phase p, std::int64_t since, std::int64_t now) {
    static constexpr std::int64_t kSlowReading = 1'000'000'000;
    switch (p) {
      case Phase::Lingering: return 0;
      case Phase::Idle: return 1;
      case Phase::Reading: return now - since > kSlowReading ? 2 : 4;
      case Phase::Held: return 3;
      case Phase::Busy: break;
    }
    return 5;
  }

  // Runs on `home`: the coroutine's current operation is cancelled and the
  // connection closes on its way out.
  static void endNow(Conn& c) {
    if (!c.sock) return;
    c.cancel.emit(asio::cancellation_type::terminal);
    boost::system::error_code ignored;
    c.sock->cancel(ignored);
  }

  enum class Why { Deadline, Room, Shutdown };

  // An idle connection whose request has arrived but is not yet read (one
  // accepted in a burst, its coroutine not yet run) is about to be a
  // request, not a client with nothing to say: closing it would lose a
  // request that came before the one the room is made for.
  static bool requestWaiting(Conn& c) {
    boost::system::error_code ec;
    return c.sock && c.sock->available(ec) > 0 && !ec;
  }

  // Called with mu held, from any thread.
  void endLater(const std::shared_ptr<Conn>& c, Why why) {
    if (c->ending.exchange(true)) return;
    asio::post(*c->home, [c, why] {
      const Phase p = c->phase.load(std::memory_order_acquire);
      bool still = false;
      switch (why) {
        case Why::Deadline: still = c->deadline.load(std::memory_order_relaxed) <= nanos(Clock::now()); break;
        case Why::Room: still = evictable(p) && !(p == Phase::Idle && requestWaiting(*c)); break;
        case Why::Shutdown: still = p == Phase::Idle || p == Phase::Lingering; break;
      }
      if (still && why == Why::Room && p == Phase::Held) {
        // The handler's wait ends and the request is answered 503: after a
        // bare close the client's HTTP stack may resend the same request
        // at once (RFC 9112 §9.3.1, for idempotent methods) and fill the
        // room again.
        c->evicted = true;
        c->cancel.emit(asio::cancellation_type::terminal);
      } else if (still) {
        endNow(*c);
      } else {
        c->ending = false;
      }
    });
  }

  // Starts closing up to `want` connections, those cheapest to lose first;
  // returns how many are on their way out. None when every connection is
  // answering a request.
  std::size_t makeRoom(std::size_t want) {
    struct Candidate {
      int rank;
      std::int64_t since;
      const std::shared_ptr<Conn>* conn;
    };
    std::lock_guard lock(mu);
    std::size_t leaving = 0;
    std::vector<Candidate> candidates;
    const std::int64_t now = nanos(Clock::now());
    for (const auto& c : conns) {
      if (c->ending) {
        ++leaving;
        continue;
      }
      const Phase p = c->phase.load(std::memory_order_acquire);
      const std::int64_t since = c->since.load(std::memory_order_relaxed);
      if (evictable(p)) candidates.push_back({evictionRank(p, since, now), since, &c});
    }
    if (leaving >= want) return leaving;
    const std::size_t n = std::min(want - leaving, candidates.size());
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n), candidates.end(),
                      [](const Candidate& a, const Candidate& b) {
                        return a.rank != b.rank ? a.rank < b.rank : a.since < b.since;
                      });
    for (std::size_t i = 0; i < n; ++i) endLater(*candidates[i].conn, Why::Room);
    return leaving + n;
  }

  std::size_t live() const {
    std::lock_guard lock(mu);
    return conns.size();
  }

  void forget(const std::shared_ptr<Conn>& c) {
    {
      std::lock_guard lock(mu);
      conns.erase(c);
      cv.notify_all();
    }
    if (waitingForRoom) {
      asio::post(first(), [this] {
        if (roomTimer) roomTimer->cancel();
      });
    }
  }

  asio::awaitable<void> acceptLoop() {
    auto backoff = std::chrono::milliseconds(5);
    std::size_t next = 0;
    for (;;) {
      // At the cap, room is made only once a newcomer is waiting, and before
      // it is accepted, so the descriptors in use stay within the cap; the
      // newcomer waits in the listen queue meanwhile.
      if (live() >= cap) {
        auto [wec] = co_await acceptor->async_wait(tcp::acceptor::wait_read, tuple_awaitable);
        if (wec || shuttingDown) break;
      }
      while (!shuttingDown && live() >= cap) {
        // Before making room, so that a close that is quick to happen
        // still wakes this loop.
        waitingForRoom = true;
        // A few at a time: under a flood of idle connections each eviction
        // would otherwise cost a round trip through the loops.
        const bool freeing = makeRoom(evictionBatch) > 0;
        roomTimer->expires_after(freeing ? std::chrono::milliseconds(100) : std::chrono::milliseconds(500));
        co_await roomTimer->async_wait(tuple_awaitable);
        waitingForRoom = false;
      }
      if (shuttingDown) break;
      asio::io_context& home = *loops[next++ % loops.size()];
      auto [ec, sock] = co_await acceptor->async_accept(home, tuple_awaitable);
      if (ec) {
        if (shuttingDown || ec == asio::error::operation_aborted) break;
        if (temporaryAcceptError(ec)) {
          // Out of descriptors despite the cap (something else in the
          // process holds them): give one back and retry soon.
          if (ec == asio::error::no_descriptors) makeRoom(1);
          roomTimer->expires_after(backoff);
          co_await roomTimer->async_wait(tuple_awaitable);
          backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
          continue;
        }
        if (opt.onServeError) {
          opt.onServeError(base::WithDetail<base::SystemError>("accept: " + ec.message(), ec));
        }
        break;
      }
      backoff = std::chrono::milliseconds(5);
      adopt(home, std::move(sock));
      // A burst of newcomers (a thousand clients at once) is taken in one
      // go: waiting for the loop to come round for each would make the
      // last of them wait behind every request served meanwhile.
      for (int more = 0; more < 64 && !shuttingDown && live() < cap; ++more) {
        asio::io_context& nextHome = *loops[next++ % loops.size()];
        tcp::socket extra(nextHome);
        boost::system::error_code aec;
        acceptor->accept(extra, aec);
        if (aec) break;
        adopt(nextHome, std::move(extra));
      }
    }
    std::lock_guard lock(mu);
    acceptDone = true;
    cv.notify_all();
  }

  void adopt(asio::io_context& home, tcp::socket sock) {
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Conn>();
    conn->home = &home;
    conn->self = conn;
    conn->earlyLimit = std::max<std::size_t>(opt.headerLimit, 4096);
    enter(*conn, Phase::Idle, Clock::now() + opt.readTimeout);
    {
      std::lock_guard lock(mu);
      conns.insert(conn);
    }
    asio::co_spawn(home, serveConn(conn, std::move(sock)),
                   asio::bind_cancellation_slot(conn->cancel.slot(), asio::detached));
  }

  // One timer for every deadline of every connection, rather than a timer
  // armed and cancelled per read, write and request.
  asio::awaitable<void> sweepLoop() {
    asio::steady_timer timer(first());
    for (;;) {
      timer.expires_after(tick);
      auto [ec] = co_await timer.async_wait(tuple_awaitable);
      if (ec) co_return;
      const std::int64_t now = nanos(Clock::now());
      std::lock_guard lock(mu);
      for (const auto& c : conns) {
        if (!c->ending && c->deadline.load(std::memory_order_relaxed) <= now) endLater(c, Why::Deadline);
      }
    }
  }

  asio::awaitable<bool> writeAnswer(tcp::socket& sock, const Response& resp, bool head, bool keepAlive,
                                    std::string& headText) {
    bool noBody = head || bodyless(resp.Status());
    renderHead(headText, resp, keepAlive, resp.BodySize());
    // Shared chunks go out as they are: a gathered write, no copy. The
    // usual answer has a chunk or two, which need no buffer list of their
    // own on the heap.
    std::array<asio::const_buffer, 8> few;
    std::vector<asio::const_buffer> many;
    const std::size_t count = 1 + (noBody ? 0 : resp.Body().size());
    if (count > few.size()) many.resize(count);
    asio::const_buffer* bufs = count > few.size() ? many.data() : few.data();
    bufs[0] = asio::const_buffer(headText.data(), headText.size());
    if (!noBody) {
      std::size_t i = 1;
      for (const auto& c : resp.Body()) {
        auto v = c.View();
        bufs[i++] = asio::const_buffer(v.data(), v.size());
      }
    }
    auto [ec, n] = co_await asio::async_write(sock, std::span<const asio::const_buffer>(bufs, count), tuple_awaitable);
    co_return !ec;
  }

  // RFC 9112 §9.6: half-close, then read and discard until the client
  // closes or the linger time runs out, so that the answer is not reset.
  asio::awaitable<void> lingerClose(Conn& c, tcp::socket& sock) {
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    enter(c, Phase::Lingering, Clock::now() + opt.lingerTimeout);
    std::vector<char> sink(4096);
    for (bool open = true; open;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(sink), tuple_awaitable);
      open = !ec;
    }
  }

  // A server-made error answer, delivered before the close.
  asio::awaitable<void> answerAndClose(Conn& c, tcp::socket& sock, int status) {
    enter(c, Phase::Busy, Clock::now() + opt.writeTimeout);
    Response resp;
    plainAnswer(resp, status);
    std::string head;
    if (co_await writeAnswer(sock, resp, false, false, head)) co_await lingerClose(c, sock);
  }

  // A held request ended to make room: its 503, then the close, without
  // lingering, since the room is what was wanted.
  asio::awaitable<void> answerEvicted(Conn& c, tcp::socket& sock, bool headRequest, std::string& head) {
    enter(c, Phase::Busy, Clock::now() + opt.writeTimeout);
    Response resp;
    plainAnswer(resp, 503);
    co_await writeAnswer(sock, resp, headRequest, false, head);
  }

  asio::awaitable<void> serveConn(std::shared_ptr<Conn> conn, tcp::socket sock) {
    conn->sock = &sock;
    try {
      co_await connLoop(*conn, sock);
    } catch (...) {
      // A failure on one connection ends that connection only.
    }
    conn->sock = nullptr;
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    sock.close(ignored);
    forget(conn);
  }

  asio::awaitable<void> connLoop(Conn& c, tcp::socket& sock) {
    beast::flat_buffer buf;
    std::string head;
    const auto accepted = Clock::now();
    for (bool firstRequest = true;; firstRequest = false) {
      // Wait for the request to begin. Until then the connection is idle:
      // Shutdown may close it, and so may a newcomer that needs the room.
      if (buf.size() == 0) {
        if (shuttingDown) co_return;
        enter(c, Phase::Idle, firstRequest ? accepted + opt.readTimeout : Clock::now() + opt.idleTimeout);
        // Shutdown's pass over idle connections may have run just before.
        if (shuttingDown) co_return;
        auto [ec, n] = co_await sock.async_read_some(buf.prepare(4096), tuple_awaitable);
        if (ec) co_return;
        buf.commit(n);
      }
      enter(c, Phase::Reading, firstRequest ? accepted + opt.readTimeout : Clock::now() + opt.readTimeout);

      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(opt.headerLimit));
      parser.body_limit(opt.bodyLimit);
      auto [hec, hn] = co_await bhttp::async_read_header(sock, buf, parser, tuple_awaitable);
      if (hec == bhttp::error::header_limit) {
        co_await answerAndClose(c, sock, 431);
        co_return;
      }
      if (hec == bhttp::error::body_limit) {
        co_await answerAndClose(c, sock, 413);
        co_return;
      }
      if (hec) {
        if (!peerGone(hec)) co_await answerAndClose(c, sock, 400);
        co_return;
      }
      const auto writeDeadline = Clock::now() + opt.writeTimeout;

      if (!parser.is_done()) {
        auto& hreq = parser.get();
        if (base::EqualFold(hreq[bhttp::field::expect], "100-continue")) {
          static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [cec, cn] = co_await asio::async_write(sock, asio::buffer(cont.data(), cont.size()), tuple_awaitable);
          if (cec) co_return;
        }
        auto [bec, bn] = co_await bhttp::async_read(sock, buf, parser, tuple_awaitable);
        if (bec == bhttp::error::body_limit) {
          co_await answerAndClose(c, sock, 413);
          co_return;
        }
        if (bec) {
          if (!peerGone(bec)) co_await answerAndClose(c, sock, 400);
          co_return;
        }
      }
      enter(c, Phase::Busy, writeDeadline);

      auto& hreq = parser.get();
      bool keepAlive = hreq.keep_alive();
      Request req;
      req.method = std::string(hreq.method_string());
      req.target = std::string(hreq.target());
      Response resp;
      if (req.target == "*" && req.method == "OPTIONS") {
        // RFC 9110 §9.3.7: asks about the server, not a resource.
        resp.SetHeader("Content-Length", "0");
      } else if (!SplitTarget(req.target, req)) {
        co_await answerAndClose(c, sock, 400);
        co_return;
      } else {
        req.headers.reserve(std::distance(hreq.begin(), hreq.end()));
        for (const auto& f : hreq) {
          req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        }
        req.body = std::move(hreq.body());
        req.holdWatch = &c;
        const bool answered = co_await runHandler(req, resp);
        if (!c.early.empty()) {
          // Sent after the request that was held: it comes after whatever
          // the parser has already read.
          auto room = buf.prepare(c.early.size());
          asio::buffer_copy(room, asio::buffer(c.early));
          buf.commit(c.early.size());
          c.early.clear();
        }
        if (c.peerClosed) co_return;
        if (c.evicted) {
          // The cancellation that ended the handler would end every await
          // from here on, this write's too.
          co_await asio::this_coro::reset_cancellation_state();
          co_await answerEvicted(c, sock, req.method == "HEAD", head);
          co_return;
        }
        if (!answered) co_return;
      }
      if (shuttingDown) keepAlive = false;
      if (!co_await writeAnswer(sock, resp, req.method == "HEAD", keepAlive, head)) co_return;
      if (!keepAlive) {
        // Input the client sent after this request would reset the
        // connection on close and could take the answer with it.
        boost::system::error_code ignored;
        if (buf.size() > 0 || sock.available(ignored) > 0) co_await lingerClose(c, sock);
        co_return;
      }
    }
  }

  // False when the connection must close without an answer: the handler
  // was cancelled (its deadline passed, or the connection was ended).
  asio::awaitable<bool> runHandler(Request& req, Response& resp) {
    try {
      co_await root->Serve(req, resp);
      co_return true;
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) co_return false;
    } catch (...) {
    }
    // The handler failed: whatever it wrote is replaced by a bare 500.
    resp = Response();
    plainAnswer(resp, 500);
    co_return true;
  }
};

HttpServer::HttpServer(HandlerPtr root, ServerOptions options) : impl_(std::make_shared<Impl>()) {
  auto& im = *impl_;
  im.root = std::move(root);
  im.opt = std::move(options);
  if (im.opt.threads < 1) im.opt.threads = 1;
  for (int i = 0; i < im.opt.threads; ++i) {
    // One thread per loop, which lets Asio skip the locking that a shared
    // loop needs on every operation.
    im.loops.push_back(std::make_unique<asio::io_context>(1));
  }
  im.roomTimer.emplace(im.first());
  auto shortest = std::min({im.opt.readTimeout, im.opt.writeTimeout, im.opt.idleTimeout, im.opt.lingerTimeout});
  im.tick = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(shortest) / 4,
                       std::chrono::milliseconds(10), std::chrono::milliseconds(250));
}

HttpServer::~HttpServer() = default;

base::Status HttpServer::Listen(std::string_view address) {
  auto& im = *impl_;
  auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    return base::Fail(base::WithDetail<base::SystemError>(
        "listen tcp " + std::string(address) + ": " + std::string(op) + (op.empty() ? "" : ": ") + ec.message(),
        ec));
  };
  const base::HostPort hp = base::SplitHostPort(address);
  if (!hp.HasPort) {
    return base::Fail("listen tcp " + std::string(address) + ": address " + std::string(address) +
                      ": missing port in address");
  }
  std::string host(hp.Host);
  std::string service(hp.Port);

  if (!service.empty() && service.find_first_not_of("0123456789") == std::string::npos &&
      (service.size() > 5 || std::stoi(service) > 65535)) {
    return base::Fail("listen tcp " + std::string(address) + ": address " + std::string(address) +
                      ": invalid port");
  }

  std::vector<tcp::endpoint> candidates;
  boost::system::error_code ec;
  tcp::resolver resolver(im.first());
  if (host.empty()) {
    auto results = resolver.resolve(tcp::v6(), "::", service, tcp::resolver::numeric_host, ec);
    if (ec) return fail("", ec);
    std::uint16_t p = results.begin()->endpoint().port();
    candidates.emplace_back(tcp::v6(), p);
    candidates.emplace_back(tcp::v4(), p);
  } else {
    auto results = resolver.resolve(host, service, ec);
    if (ec) return fail("lookup " + host, ec);
    // A name that resolves to both families listens on the IPv4 one, the
    // way a single-socket listener on "localhost" is commonly expected.
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
    }
    for (const auto& r : results) {
      if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
    }
  }

  boost::system::error_code lastEc;
  std::string lastOp;
  for (const auto& ep : candidates) {
    tcp::acceptor acc(im.first());
    if (acc.open(ep.protocol(), ec); ec) {
      lastEc = ec, lastOp = "socket";
      continue;
    }
    if (host.empty()) {
      // An empty host means every local address of both families.
      acc.set_option(asio::ip::v6_only(false), ec);
    }
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (acc.bind(ep, ec); ec) {
      lastEc = ec, lastOp = "bind";
      // Only a missing IPv6 stack is worth the IPv4 fallback.
      if (ec != asio::error::address_family_not_supported && ec.value() != EADDRNOTAVAIL) break;
      continue;
    }
    if (acc.listen(asio::socket_base::max_listen_connections, ec); ec) {
      lastEc = ec, lastOp = "listen";
      break;
    }
    im.port = acc.local_endpoint(ec).port();
    // Bursts are accepted without waiting; an empty queue answers at once.
    acc.non_blocking(true, ec);
    im.acceptor.emplace(std::move(acc));
    return {};
  }
  if (!lastEc) lastEc = asio::error::host_not_found;
  return fail(lastOp, lastEc);
}

std::uint16_t HttpServer::BoundPort() const { return impl_->port; }

std::size_t HttpServer::MaxConnections() const { return impl_->cap; }

std::size_t HttpServer::Connections() const { return impl_->live(); }

void HttpServer::Serve() {
  auto& im = *impl_;
  if (!im.acceptor || !im.threads.empty()) return;
  im.cap = im.opt.maxConnections > 0 ? im.opt.maxConnections : ConnectionCap(OpenFileLimit());
  im.evictionBatch = std::clamp<std::size_t>(im.cap / 32, 1, 64);
  {
    std::lock_guard lock(im.mu);
    im.acceptDone = false;
  }
  for (auto& l : im.loops) im.work.emplace_back(l->get_executor());
  asio::co_spawn(im.first(), im.acceptLoop(), asio::detached);
  asio::co_spawn(im.first(), im.sweepLoop(), asio::detached);
  for (auto& l : im.loops) {
    im.threads.emplace_back([loop = l.get()] {
      for (;;) {
        try {
          loop->run();
          return;
        } catch (...) {
          // A stray exception must not take the whole server down.
        }
      }
    });
  }
}

base::Status HttpServer::Shutdown(base::Duration grace) {
  auto& im = *impl_;
  const auto deadline = Clock::now() + grace;
  im.shuttingDown = true;
  if (im.acceptor && im.threads.empty()) {
    boost::system::error_code ignored;
    im.acceptor->close(ignored);
  } else if (im.acceptor) {
    // The acceptor belongs to the first loop while the accept loop runs.
    std::promise<void> closed;
    auto done = closed.get_future();
    asio::post(im.first(), [&im, &closed] {
      boost::system::error_code ignored;
      im.acceptor->close(ignored);
      im.roomTimer->cancel();
      closed.set_value();
    });
    done.wait();
  }
  std::unique_lock lock(im.mu);
  for (const auto& c : im.conns) im.endLater(c, Impl::Why::Shutdown);
  bool finished = im.cv.wait_until(lock, deadline, [&] { return im.conns.empty() && im.acceptDone; });
  if (!finished) return base::Fail(base::WithDetail<base::TimeoutError>("context deadline exceeded"));
  return {};
}

}  // namespace vistrel::http

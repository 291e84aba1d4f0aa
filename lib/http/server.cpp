// The one translation unit that includes Beast.
#include "lib/http/server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "lib/base/strings.h"
#include "lib/http/target.h"

namespace vistrel::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// RFC 9110 §5.6.7 IMF-fixdate, formatted once per second per thread.
std::string_view httpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local char buf[40];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt || len == 0) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                          tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                          tm.tm_sec);
    len = n > 0 ? static_cast<std::size_t>(n) : 0;
    cachedAt = now;
  }
  return {buf, len};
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

std::string renderHead(const Response& resp, bool keepAlive, std::size_t bodySize) {
  int status = resp.Status();
  if (status < 100 || status > 999) status = 500;
  std::string head;
  head.reserve(256);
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
  return head;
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

}  // namespace

struct HttpServer::Impl {
  struct Conn {
    asio::any_io_executor ex;
    beast::tcp_stream* stream = nullptr;  // touched only on `ex`
    bool idle = true;                      // touched only on `ex`
  };

  HandlerPtr root;
  ServerOptions opt;
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Conn>> conns;  // guarded by mu
  bool acceptDone = true;                 // guarded by mu
  std::atomic<bool> shuttingDown{false};
  std::atomic<std::uint16_t> port{0};
  std::vector<std::thread> threads;
  // Declared last and reset first by ~Impl: destroying it destroys suspended
  // connection coroutines, which still use the members above.
  std::optional<asio::io_context> ioc;
  std::optional<asio::strand<asio::io_context::executor_type>> acceptStrand;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  ~Impl() {
    work.reset();
    if (ioc) ioc->stop();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    acceptor.reset();
    acceptStrand.reset();
    ioc.reset();
  }

  void forget(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    conns.erase(c);
    cv.notify_all();
  }

  asio::awaitable<void> acceptLoop() {
    auto backoff = std::chrono::milliseconds(5);
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(asio::make_strand(*ioc), tuple_awaitable);
      if (ec) {
        if (shuttingDown || ec == asio::error::operation_aborted) break;
        if (temporaryAcceptError(ec)) {
          asio::steady_timer t(co_await asio::this_coro::executor, backoff);
          co_await t.async_wait(tuple_awaitable);
          backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
          continue;
        }
        if (opt.onServeError) opt.onServeError(base::Error("accept: " + ec.message()));
        break;
      }
      backoff = std::chrono::milliseconds(5);
      boost::system::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      auto conn = std::make_shared<Conn>();
      conn->ex = sock.get_executor();
      {
        std::lock_guard lock(mu);
        conns.insert(conn);
      }
      asio::co_spawn(conn->ex, serveConn(conn, std::move(sock)), asio::detached);
    }
    std::lock_guard lock(mu);
    acceptDone = true;
    cv.notify_all();
  }

  // Writes a server-made error answer and tells the caller to close.
  asio::awaitable<void> answerAndClose(beast::tcp_stream& stream, int status) {
    Response resp;
    plainAnswer(resp, status);
    co_await writeAnswer(stream, resp, false, false, Clock::now() + opt.writeTimeout);
  }

  asio::awaitable<bool> writeAnswer(beast::tcp_stream& stream, const Response& resp, bool head,
                                    bool keepAlive, Clock::time_point deadline) {
    bool noBody = head || bodyless(resp.Status());
    std::string headText = renderHead(resp, keepAlive, resp.BodySize());
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(1 + resp.Body().size());
    bufs.emplace_back(headText.data(), headText.size());
    if (!noBody) {
      // Shared chunks go out as they are: a gathered write, no copy.
      for (const auto& c : resp.Body()) {
        auto v = c.View();
        bufs.emplace_back(v.data(), v.size());
      }
    }
    stream.expires_at(deadline);
    auto [ec, n] = co_await asio::async_write(stream, bufs, tuple_awaitable);
    co_return !ec;
  }

  asio::awaitable<void> serveConn(std::shared_ptr<Conn> conn, tcp::socket sock) {
    beast::tcp_stream stream(std::move(sock));
    conn->stream = &stream;
    try {
      co_await connLoop(*conn, stream);
    } catch (...) {
      // A failure on one connection ends that connection only.
    }
    conn->stream = nullptr;
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
    forget(conn);
  }

  asio::awaitable<void> connLoop(Conn& conn, beast::tcp_stream& stream) {
    beast::flat_buffer buf;
    const auto accepted = Clock::now();
    for (bool first = true;; first = false) {
      // Wait for the request to begin. Until then the connection is idle and
      // Shutdown may close it.
      if (buf.size() == 0) {
        conn.idle = true;
        if (shuttingDown) co_return;
        stream.expires_at(first ? accepted + opt.readTimeout : Clock::now() + opt.idleTimeout);
        auto [ec, n] = co_await stream.async_read_some(buf.prepare(4096), tuple_awaitable);
        conn.idle = false;
        if (ec) co_return;
        buf.commit(n);
      }
      conn.idle = false;
      const auto readDeadline = first ? accepted + opt.readTimeout : Clock::now() + opt.readTimeout;
      stream.expires_at(readDeadline);

      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(opt.headerLimit));
      parser.body_limit(opt.bodyLimit);
      auto [hec, hn] = co_await bhttp::async_read_header(stream, buf, parser, tuple_awaitable);
      if (hec == bhttp::error::header_limit) {
        co_await answerAndClose(stream, 431);
        co_return;
      }
      if (hec == bhttp::error::body_limit) {
        co_await answerAndClose(stream, 413);
        co_return;
      }
      if (hec == bhttp::error::end_of_stream || hec == beast::error::timeout ||
          hec == asio::error::operation_aborted || hec == asio::error::eof ||
          hec == asio::error::connection_reset) {
        co_return;
      }
      if (hec) {
        co_await answerAndClose(stream, 400);
        co_return;
      }
      const auto writeDeadline = Clock::now() + opt.writeTimeout;

      if (!parser.is_done()) {
        auto& hreq = parser.get();
        auto expect = hreq[bhttp::field::expect];
        if (base::EqualFold(expect, "100-continue")) {
          static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [cec, cn] =
              co_await asio::async_write(stream, asio::buffer(cont.data(), cont.size()), tuple_awaitable);
          if (cec) co_return;
          stream.expires_at(readDeadline);
        }
        auto [bec, bn] = co_await bhttp::async_read(stream, buf, parser, tuple_awaitable);
        if (bec == bhttp::error::body_limit) {
          co_await answerAndClose(stream, 413);
          co_return;
        }
        if (bec) co_return;
      }

      auto& hreq = parser.get();
      bool keepAlive = hreq.keep_alive();
      Request req;
      req.method = std::string(hreq.method_string());
      req.target = std::string(hreq.target());
      Response resp;
      bool bad = false;
      if (req.target == "*" && req.method == "OPTIONS") {
        // RFC 9110 §9.3.7: asks about the server, not a resource.
        resp.SetHeader("Content-Length", "0");
      } else if (!SplitTarget(req.target, req)) {
        bad = true;
      } else {
        req.headers.reserve(std::distance(hreq.begin(), hreq.end()));
        for (const auto& f : hreq) {
          req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        }
        req.body = std::move(hreq.body());
        if (!co_await runHandler(req, resp, writeDeadline)) co_return;
      }
      if (bad) {
        co_await answerAndClose(stream, 400);
        co_return;
      }
      if (shuttingDown) keepAlive = false;
      if (!co_await writeAnswer(stream, resp, req.method == "HEAD", keepAlive, writeDeadline)) {
        co_return;
      }
      if (!keepAlive) co_return;
    }
  }

  // The handler with its failures turned into a value: a throwing operand
  // would make `||` wait for the timer.
  asio::awaitable<int> guardedServe(Request& req, Response& resp) {
    try {
      co_await root->Serve(req, resp);
      co_return 0;
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) co_return 1;
    } catch (...) {
    }
    co_return 2;
  }

  // False when the connection must close without an answer: the handler
  // outlived the write deadline.
  asio::awaitable<bool> runHandler(Request& req, Response& resp, Clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto which = co_await (guardedServe(req, resp) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (which.index() == 1) co_return false;
    int outcome = std::get<0>(which);
    if (outcome == 1) co_return false;
    if (outcome == 2) {
      // The handler failed: whatever it wrote is replaced by a bare 500.
      resp = Response();
      plainAnswer(resp, 500);
    }
    co_return true;
  }
};

HttpServer::HttpServer(HandlerPtr root, ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->root = std::move(root);
  impl_->opt = std::move(options);
  if (impl_->opt.threads < 1) impl_->opt.threads = 1;
  impl_->ioc.emplace(impl_->opt.threads);
  impl_->acceptStrand.emplace(asio::make_strand(*impl_->ioc));
}

HttpServer::~HttpServer() = default;

base::Status HttpServer::Listen(std::string_view address) {
  auto& im = *impl_;
  auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    return base::Fail("listen tcp " + std::string(address) + ": " + std::string(op) +
                      (op.empty() ? "" : ": ") + ec.message());
  };
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Fail("listen tcp " + std::string(address) + ": address " + std::string(address) +
                      ": missing port in address");
  }
  std::string host(address.substr(0, colon));
  std::string service(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }

  if (!service.empty() && service.find_first_not_of("0123456789") == std::string::npos &&
      (service.size() > 5 || std::stoi(service) > 65535)) {
    return base::Fail("listen tcp " + std::string(address) + ": address " + std::string(address) +
                      ": invalid port");
  }

  std::vector<tcp::endpoint> candidates;
  boost::system::error_code ec;
  tcp::resolver resolver(*im.ioc);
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
    tcp::acceptor acc(*im.acceptStrand);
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
    im.acceptor.emplace(std::move(acc));
    return {};
  }
  if (!lastEc) lastEc = asio::error::host_not_found;
  return fail(lastOp, lastEc);
}

std::uint16_t HttpServer::BoundPort() const { return impl_->port; }

void HttpServer::Serve() {
  auto& im = *impl_;
  if (!im.acceptor || !im.threads.empty()) return;
  {
    std::lock_guard lock(im.mu);
    im.acceptDone = false;
  }
  im.work.emplace(im.ioc->get_executor());
  asio::co_spawn(*im.acceptStrand, im.acceptLoop(), asio::detached);
  for (int i = 0; i < im.opt.threads; ++i) {
    im.threads.emplace_back([&im] {
      for (;;) {
        try {
          im.ioc->run();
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
    // The acceptor belongs to its strand while the accept loop runs.
    std::promise<void> closed;
    auto done = closed.get_future();
    asio::post(*im.acceptStrand, [&im, &closed] {
      boost::system::error_code ignored;
      im.acceptor->close(ignored);
      closed.set_value();
    });
    done.wait();
  }
  std::unique_lock lock(im.mu);
  for (const auto& c : im.conns) {
    asio::post(c->ex, [c] {
      if (c->idle && c->stream) {
        boost::system::error_code ignored;
        c->stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
        c->stream->socket().cancel(ignored);
      }
    });
  }
  bool finished = im.cv.wait_until(lock, deadline, [&] { return im.conns.empty() && im.acceptDone; });
  if (!finished) return base::Fail("context deadline exceeded");
  return {};
}

}  // namespace vistrel::http

#include "lib/rtspclient/connection.h"

#include <charconv>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "lib/rtspclient/errors.h"
#include "lib/rtspclient/message.h"
#include "lib/base/strings.h"

namespace vistrel::rtspclient {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

// An IPv6 host may come with or without brackets; no port means RTSP's.
std::pair<std::string, std::string> splitAddress(const std::string& addr) {
  const base::HostPort hp = base::SplitHostPort(addr);
  return {std::string(hp.Host), hp.HasPort ? std::string(hp.Port) : std::string("554")};
}

std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace

std::string NetErrorText(const boost::system::error_code& ec) {
  namespace err = asio::error;
  if (ec == err::eof || ec == ssl::error::stream_truncated) return "EOF";
  if (ec == err::connection_refused) return "connection refused";
  if (ec == err::connection_reset) return "connection reset by peer";
  if (ec == err::timed_out) return "i/o timeout";
  if (ec == err::host_unreachable) return "no route to host";
  if (ec == err::network_unreachable) return "network is unreachable";
  if (ec == err::broken_pipe) return "broken pipe";
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && ec.category() == boost::system::system_category()) {
    m[0] = char(m[0] - 'A' + 'a');
  }
  return m;
}

base::Error NetError(std::string_view context, const boost::system::error_code& ec) {
  return base::WithDetail<base::SystemError>(std::string(context) + NetErrorText(ec), std::error_code(ec));
}

base::Error TimeoutError(std::string text) { return base::WithDetail<base::TimeoutError>(std::move(text)); }

base::Result<std::vector<std::string>> ResolveHost(const std::string& host) {
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, "", ec);
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) {
    return base::Fail(base::WithDetail<base::SystemError>(fmt::format("dial tcp: lookup {}: no such host", host),
                                                          std::error_code(ec)));
  }
  if (ec) return base::Fail(NetError(fmt::format("dial tcp: lookup {}: ", host), ec));
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.endpoint().address().to_string());
  return out;
}

Connection::Connection(asio::any_io_executor ex, Settings settings)
    : ex_(std::move(ex)), settings_(std::move(settings)), buf_(64 * 1024) {}

tcp::socket* Connection::socket() {
  if (auto* s = std::get_if<tcp::socket>(&stream_)) return s;
  if (auto* t = std::get_if<TLSStream>(&stream_)) return &t->next_layer();
  return nullptr;
}

const tcp::socket* Connection::socket() const { return const_cast<Connection*>(this)->socket(); }

// The stream object stays until the next Dial: a read or write still
// pending on it completes with operation_aborted and may touch it then.
void Connection::Close() {
  if (auto* s = socket()) {
    boost::system::error_code ignored;
    s->close(ignored);
  }
  len_ = 0;
}

bool Connection::IsOpen() const {
  const auto* s = socket();
  return s != nullptr && s->is_open();
}

std::optional<tcp::endpoint> Connection::Local() const {
  boost::system::error_code ec;
  const auto* s = socket();
  if (!s) return std::nullopt;
  auto ep = s->local_endpoint(ec);
  if (ec) return std::nullopt;
  return ep;
}

std::optional<tcp::endpoint> Connection::Remote() const {
  boost::system::error_code ec;
  const auto* s = socket();
  if (!s) return std::nullopt;
  auto ep = s->remote_endpoint(ec);
  if (ec) return std::nullopt;
  return ep;
}

// A literal address needs no lookup. getaddrinfo cannot be cancelled, and
// Asio's resolver joins its lookup thread when the io_context shuts down,
// so a hung lookup would hold up shutdown: it runs on a detached thread of
// its own that shares only its answer with us, and wakes our wait by
// posting to the executor. The wait ends at the read timeout or when the
// caller is cancelled, and leaves the thread to finish on its own.
awaitable<base::Result<std::vector<asio::ip::address>>> Connection::lookup(const std::string& host,
                                                                            const std::string& shown) {
  boost::system::error_code ec;
  if (auto addr = asio::ip::make_address(host, ec); !ec) co_return std::vector<asio::ip::address>{addr};
  struct Pending {
    std::mutex mu;
    std::optional<base::Result<std::vector<std::string>>> result;
    // Set while the wait is alive; the thread touches the executor only
    // then, since after it the io_context may be gone.
    asio::steady_timer* waiter = nullptr;
    asio::any_io_executor ex;
  };
  auto pending = std::make_shared<Pending>();
  asio::steady_timer wake(ex_, Clock::now() + settings_.ReadTimeout);
  {
    std::lock_guard lock(pending->mu);
    pending->waiter = &wake;
    pending->ex = ex_;
  }
  // Also runs when the frame is destroyed with the io_context unrun.
  struct Leave {
    std::shared_ptr<Pending> p;
    ~Leave() {
      std::lock_guard lock(p->mu);
      p->waiter = nullptr;
    }
  } leave{pending};
  std::thread([pending, resolve = settings_.Resolve, host] {
    auto r = resolve ? resolve(host) : ResolveHost(host);
    std::lock_guard lock(pending->mu);
    pending->result = std::move(r);
    if (pending->waiter == nullptr) return;
    asio::post(pending->ex, [pending] {
      std::lock_guard relock(pending->mu);
      if (pending->waiter) pending->waiter->cancel();
    });
  }).detach();
  while (true) {
    {
      std::lock_guard lock(pending->mu);
      if (pending->result) break;
    }
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return base::Fail(CanceledError());
    if (Clock::now() >= wake.expiry()) {
      co_return base::Fail(TimeoutError(fmt::format("dial tcp {}: lookup {}: i/o timeout", shown, host)));
    }
    co_await wake.async_wait(tuple_awaitable);
  }
  std::lock_guard lock(pending->mu);
  if (!*pending->result) co_return base::Fail(pending->result->error());
  std::vector<asio::ip::address> out;
  for (const auto& text : **pending->result) {
    if (auto addr = asio::ip::make_address(text, ec); !ec) out.push_back(addr);
  }
  if (out.empty()) co_return base::Fail(NetError(fmt::format("dial tcp: lookup {}: ", host), asio::error::host_not_found));
  co_return out;
}

awaitable<std::optional<base::Error>> Connection::Dial(const std::string& scheme, const std::string& address) {
  if (scheme != "rtsp" && scheme != "rtsps") co_return base::Error(fmt::format("unsupported scheme: {}", scheme));
  Close();
  stream_.emplace<std::monostate>();
  quiet_ = more_ = false;
  auto [host, port] = splitAddress(address);
  const std::string shown = joinHostPort(host, port);

  auto addrs = co_await lookup(host, shown);
  if (!addrs) co_return addrs.error();
  std::uint16_t portNum = 0;
  auto [end, pec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
  if (pec != std::errc() || end != port.data() + port.size()) {
    co_return base::Error(fmt::format("dial tcp {}: invalid port \"{}\"", shown, port));
  }
  std::vector<tcp::endpoint> endpoints;
  for (const auto& a : *addrs) endpoints.emplace_back(a, portNum);

  tcp::socket s(ex_);
  asio::steady_timer timer(ex_, settings_.ReadTimeout);
  auto cr = co_await (asio::async_connect(s, endpoints, tuple_awaitable) || timer.async_wait(tuple_awaitable));
  if (cr.index() == 1) co_return TimeoutError(fmt::format("dial tcp {}: i/o timeout", shown));
  if (auto cec = std::get<0>(std::get<0>(cr))) co_return NetError(fmt::format("dial tcp {}: connect: ", shown), cec);
  boost::system::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);

  if (scheme == "rtsp") {
    stream_.emplace<tcp::socket>(std::move(s));
    co_return std::nullopt;
  }
  // rtsps: the camera's certificate is checked against the system's trust
  // store (and any extra anchors) for the URL's host name.
  ssl_.emplace(ssl::context::tls_client);
  ssl_->set_default_verify_paths();
  if (!settings_.ExtraCAFile.empty()) ssl_->load_verify_file(settings_.ExtraCAFile, ignored);
  ssl_->set_verify_mode(ssl::verify_peer);
  auto& tls = stream_.emplace<TLSStream>(std::move(s), *ssl_);
  tls.set_verify_callback(ssl::host_name_verification(host));
  boost::system::error_code addrEc;
  asio::ip::make_address(host, addrEc);
  if (addrEc) SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());  // SNI for names only
  timer.expires_after(settings_.ReadTimeout);
  auto hr = co_await (tls.async_handshake(ssl::stream_base::client, tuple_awaitable) ||
                      timer.async_wait(tuple_awaitable));
  if (hr.index() == 1) {
    Close();
    co_return TimeoutError(fmt::format("tls: handshake with {}: i/o timeout", shown));
  }
  if (auto hec = std::get<0>(std::get<0>(hr))) {
    Close();
    co_return base::WithDetail<base::TLSError>(fmt::format("tls: handshake with {}: {}", shown, hec.message()),
                                               std::error_code(hec));
  }
  co_return std::nullopt;
}

awaitable<std::optional<base::Error>> Connection::Write(const std::string& data) {
  if (!IsOpen()) co_return NetError("", asio::error::eof);
  asio::steady_timer timer(ex_, settings_.WriteTimeout);
  auto write = [&]() -> awaitable<std::tuple<boost::system::error_code, std::size_t>> {
    if (auto* t = std::get_if<TLSStream>(&stream_)) co_return co_await asio::async_write(*t, asio::buffer(data), tuple_awaitable);
    co_return co_await asio::async_write(std::get<tcp::socket>(stream_), asio::buffer(data), tuple_awaitable);
  };
  auto r = co_await (write() || timer.async_wait(tuple_awaitable));
  if (r.index() == 1) co_return TimeoutError("write: i/o timeout");
  if (auto ec = std::get<0>(std::get<0>(r))) co_return NetError("write: ", ec);
  co_return std::nullopt;
}

// Room for one more read: a frame larger than the buffer doubles it, up
// to what the largest message needs.
std::optional<base::Error> Connection::makeRoom() {
  if (len_ == buf_.size()) buf_.resize(buf_.size() * 2);
  if (buf_.size() > 2 * (kMaxBodyBytes + kMaxHeaderBytes)) return base::Error("message is too big");
  return std::nullopt;
}

// Linux wakes a socket's reader only once its low-water mark of bytes has
// come (or its buffer nears full); a mark far above what one pace brings
// keeps a paced socket quiet. The kernel also widens the receive buffer to
// hold the mark, so the camera is never throttled by the wait.
void Connection::setQuiet(bool quiet) {
  if (quiet == quiet_) return;
  constexpr int kQuietMark = 1 << 20;
  boost::system::error_code ec;
  if (auto* s = socket()) s->set_option(asio::socket_base::receive_low_watermark(quiet ? kQuietMark : 1), ec);
  // A socket the option failed on merely wakes as it did.
  quiet_ = quiet;
}

awaitable<std::optional<base::Error>> Connection::Take(Clock::time_point due) {
  auto* s = std::get_if<tcp::socket>(&stream_);
  if (s == nullptr || !IsOpen()) {
    auto e = co_await Fill(std::nullopt);
    co_return e;
  }
  setQuiet(true);
  if (!more_) {
    asio::steady_timer timer(ex_, due);
    // Cancelled, it ends as a cancelled read would, with the cause.
    auto [ec] = co_await timer.async_wait(tuple_awaitable);
    if (ec) co_return NetError("", ec);
  }
  more_ = false;
  if (!IsOpen()) co_return NetError("", asio::error::eof);
  boost::system::error_code ec;
  if (!s->non_blocking()) s->non_blocking(true, ec);
  if (ec) co_return NetError("", ec);
  if (auto e = makeRoom()) co_return e;
  const std::size_t room = buf_.size() - len_;
  const std::size_t n = s->read_some(asio::buffer(buf_.data() + len_, room), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) co_return std::nullopt;
  if (ec) co_return NetError("", ec);
  len_ += n;
  // A full buffer may have left more in the socket: the next Take reads on
  // at once.
  more_ = n == room;
  co_return std::nullopt;
}

awaitable<std::optional<base::Error>> Connection::Fill(std::optional<Clock::time_point> deadline) {
  if (!IsOpen()) co_return NetError("", asio::error::eof);
  setQuiet(false);
  if (auto e = makeRoom()) co_return e;
  auto b = asio::buffer(buf_.data() + len_, buf_.size() - len_);
  auto read = [&]() -> awaitable<std::tuple<boost::system::error_code, std::size_t>> {
    if (auto* t = std::get_if<TLSStream>(&stream_)) co_return co_await t->async_read_some(b, tuple_awaitable);
    co_return co_await std::get<tcp::socket>(stream_).async_read_some(b, tuple_awaitable);
  };
  boost::system::error_code ec;
  std::size_t n = 0;
  if (deadline) {
    asio::steady_timer timer(ex_, *deadline);
    auto r = co_await (read() || timer.async_wait(tuple_awaitable));
    if (r.index() == 1) co_return TimeoutError("request timed out");
    std::tie(ec, n) = std::get<0>(r);
  } else {
    std::tie(ec, n) = co_await read();
  }
  if (ec) co_return NetError("", ec);
  len_ += n;
  co_return std::nullopt;
}

// A non-blocking socket makes every write here return at once: what the
// kernel takes goes out, the rest is dropped.
void Connection::TryWrite(const std::string& data) {
  auto* s = socket();
  if (s == nullptr) return;
  boost::system::error_code ec;
  s->non_blocking(true, ec);
  if (ec) return;
  if (auto* t = std::get_if<TLSStream>(&stream_)) {
    asio::write(*t, asio::buffer(data), ec);
  } else {
    asio::write(*s, asio::buffer(data), ec);
  }
}

void Connection::Consume(std::size_t n) {
  std::memmove(buf_.data(), buf_.data() + n, len_ - n);
  len_ -= n;
}

}  // namespace vistrel::rtspclient

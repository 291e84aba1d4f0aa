#include "lib/rtspclient/session.h"

#include <array>
#include <charconv>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "lib/base/asio_context.h"
#include "lib/base/strings.h"
#include "lib/rtspclient/errors.h"
#include "lib/rtspclient/auth.h"
#include "lib/rtspclient/control.h"
#include "lib/rtspclient/message.h"
#include "lib/rtspclient/rtcp.h"
#include "lib/rtspclient/reorder.h"

namespace vistrel::rtspclient {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

// A datagram of this size or more does not fit an Ethernet MTU with its IP
// and UDP headers; receiving into a buffer of exactly this size lets a
// truncated read show it.
constexpr std::size_t kMaxDatagram = 1473;
// How long a gap in the sequence is waited for before it counts as loss.
constexpr auto kReorderHold = std::chrono::milliseconds(50);
// The automatic choice gives UDP this long after PLAY to bring a first packet.
constexpr auto kUDPProbe = std::chrono::seconds(3);
constexpr auto kReceiverReportPeriod = std::chrono::seconds(5);
// How often a name lookup running on its own thread is looked at.
constexpr auto kLookupPoll = std::chrono::milliseconds(5);

// The liveness test asks for the switch to TCP with this detail.
struct SwitchToTCP : base::ErrorDetail {};

// Short texts for network failures; the decision about their kind is made
// from the error code that travels with them, never from this text.
std::string netErrorText(const boost::system::error_code& ec) {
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

// `context` followed by the failure's text, carrying its error code.
base::Error netError(std::string_view context, const boost::system::error_code& ec) {
  return base::WithDetail<base::SystemError>(std::string(context) + netErrorText(ec), std::error_code(ec));
}

// One of our own deadlines.
base::Error timeoutError(std::string text) { return base::WithDetail<base::TimeoutError>(std::move(text)); }

std::string requestURI(base::URL u) {
  u.hasUser = false;
  u.username.clear();
  u.password.clear();
  u.hasPassword = false;
  u.fragment.clear();
  u.rawFragment.clear();
  return u.String();
}

// Split host:port at the last ':'; an IPv6 host may come with or without brackets.
std::pair<std::string, std::string> splitAddress(const std::string& addr) {
  std::size_t colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
  std::string port = colon == std::string::npos ? "554" : addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace

struct Session::Impl {
  // Declared first so that it is destroyed last.
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;

  SessionSettings settings;
  base::Duration readTimeout, writeTimeout;

  // Connection.
  std::unique_ptr<tcp::socket> sock;
  std::unique_ptr<ssl::context> sslCtx;
  std::unique_ptr<ssl::stream<tcp::socket>> tls;
  std::vector<std::uint8_t> rbuf;
  std::size_t rlen = 0;
  std::string connectedAddress;

  // Protocol state.
  int cseq = 0;
  std::string sessionID;
  int sessionTimeout = 0;
  std::optional<Authenticator> auth;
  base::URL authURL;  // where the credentials come from
  bool optionsBeforeEach = false;
  bool getParameterSupported = false;
  std::optional<base::URL> baseURL;
  bool setUp = false;
  int rtpChannel = 0, rtcpChannel = 1;

  // Transport. `automatic` when the caller left the choice to us.
  bool automatic = false;
  Protocol chosen = Protocol::TCP;
  std::optional<Description> lastDescription;
  std::size_t mediaIndex = 0;

  // UDP.
  std::unique_ptr<udp::socket> rtpSock, rtcpSock;
  udp::endpoint camRTP, camRTCP;
  std::unique_ptr<ReorderBuffer> reorder;
  std::array<std::uint8_t, 2048> rtcpBuf{};
  ReceiverStats stats;
  std::uint32_t ownSSRC = 0;
  std::optional<std::uint32_t> lastSR;
  Clock::time_point lastSRAt;
  bool anyUDP = false;
  Clock::time_point playAt;
  bool closeRequested = false;

  // Packets.
  std::optional<std::uint8_t> payloadType;
  PacketCallback onPacket;
  bool haveSeq = false;
  std::uint16_t lastSeq = 0;
  Clock::time_point lastFrame;

  // Playing.
  bool playing = false;
  struct KeepAlive {
    int cseq = 0;
    bool repeated = false;  // sent again after a 401
  };
  std::optional<KeepAlive> lastKeepAlive;
  std::deque<std::string> outQueue;
  std::unique_ptr<asio::steady_timer> writeWake;
  std::unique_ptr<asio::steady_timer> closeSignal;

  // End.
  bool ended = false;
  base::Context endedCtx = base::Context::Background().WithCancel();
  std::mutex endMu;
  std::optional<base::Error> endError;

  explicit Impl(SessionSettings s) : settings(std::move(s)) {
    readTimeout = settings.ReadTimeout > base::Duration::zero() ? settings.ReadTimeout : kDefaultTimeout;
    writeTimeout = settings.WriteTimeout > base::Duration::zero() ? settings.WriteTimeout : kDefaultTimeout;
    if (!settings.Console) settings.Console = WriteConsoleLine;
    rbuf.resize(64 * 1024);
  }

  // Lines can carry text from the camera; none of its control bytes may
  // reach the terminal.
  void console(std::string_view text) { settings.Console(EscapeControls(text)); }

  // Runs `fn` on the worker and waits for its result, or for the end of
  // `ctx`, which ends the session.
  template <class T, class F>
  base::Result<T> runOnWorker(const base::Context& ctx, F fn) {
    auto task = [this, ctx, fn = std::move(fn)]() mutable -> awaitable<base::Result<T>> {
      auto r = co_await (fn() || base::AwaitDone(ctx));
      if (r.index() == 0) co_return std::move(std::get<0>(r));
      co_await finish(base::Error(std::string(kCanceled)));
      co_return base::Fail(std::string(kCanceled));
    };
    auto fut = asio::co_spawn(ioc, std::move(task), asio::use_future);
    try {
      return fut.get();
    } catch (const std::exception& e) {
      return base::Fail(e.what());
    }
  }

  // ---- connection ----

  void closeUDP() {
    boost::system::error_code ec;
    if (rtpSock) rtpSock->close(ec);
    if (rtcpSock) rtcpSock->close(ec);
  }

  void closeConn() {
    boost::system::error_code ec;
    if (tls) tls->lowest_layer().close(ec);
    if (sock) sock->close(ec);
    tls.reset();
    sock.reset();
    rlen = 0;
  }

  bool connected() const { return sock || tls; }

  // The addresses of `host`, bounded by the read timeout. A literal address
  // needs no lookup. getaddrinfo cannot be cancelled, and Asio's resolver
  // joins its lookup thread when the io_context shuts down, so a hung lookup
  // would hold up Close: it runs on a detached thread of its own that shares
  // only its result with us, and is looked at on a short timer.
  awaitable<base::Result<std::vector<asio::ip::address>>> lookup(const std::string& host, const std::string& shown) {
    boost::system::error_code ec;
    if (auto addr = asio::ip::make_address(host, ec); !ec) co_return std::vector<asio::ip::address>{addr};
    struct Pending {
      std::mutex mu;
      std::optional<base::Result<std::vector<std::string>>> result;
    };
    auto pending = std::make_shared<Pending>();
    std::thread([pending, resolve = settings.Resolve, host] {
      auto r = resolve ? resolve(host) : ResolveHost(host);
      std::lock_guard lock(pending->mu);
      pending->result = std::move(r);
    }).detach();
    asio::steady_timer poll(co_await asio::this_coro::executor);
    const auto deadline = Clock::now() + readTimeout;
    while (true) {
      {
        std::lock_guard lock(pending->mu);
        if (pending->result) break;
      }
      if (Clock::now() >= deadline) co_return base::Fail(timeoutError(fmt::format("dial tcp {}: lookup {}: i/o timeout", shown, host)));
      poll.expires_after(kLookupPoll);
      co_await poll.async_wait(tuple_awaitable);
    }
    std::lock_guard lock(pending->mu);
    if (!*pending->result) co_return base::Fail(pending->result->error());
    std::vector<asio::ip::address> out;
    for (const auto& text : **pending->result) {
      if (auto addr = asio::ip::make_address(text, ec); !ec) out.push_back(addr);
    }
    if (out.empty()) {
      co_return base::Fail(netError(fmt::format("dial tcp: lookup {}: ", host), asio::error::host_not_found));
    }
    co_return out;
  }

  // One TCP connection to the current address, and TLS over it for rtsps.
  awaitable<std::optional<base::Error>> dial(const base::URL& u) {
    if (u.scheme != "rtsp" && u.scheme != "rtsps") co_return base::Error(fmt::format("unsupported scheme: {}", u.scheme));
    auto [host, port] = splitAddress(connectedAddress);
    std::string shown = joinHostPort(host, port);
    auto ex = co_await asio::this_coro::executor;

    auto addrs = co_await lookup(host, shown);
    if (!addrs) co_return addrs.error();
    std::uint16_t portNum = 0;
    auto [pend, pec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
    if (pec != std::errc() || pend != port.data() + port.size()) {
      co_return base::Error(fmt::format("dial tcp {}: invalid port \"{}\"", shown, port));
    }
    std::vector<tcp::endpoint> endpoints;
    for (const auto& a : *addrs) endpoints.emplace_back(a, portNum);

    auto s = std::make_unique<tcp::socket>(ex);
    asio::steady_timer timer(ex, readTimeout);
    auto cr = co_await (asio::async_connect(*s, endpoints, tuple_awaitable) || timer.async_wait(tuple_awaitable));
    if (cr.index() == 1) co_return timeoutError(fmt::format("dial tcp {}: i/o timeout", shown));
    if (auto cec = std::get<0>(std::get<0>(cr))) co_return netError(fmt::format("dial tcp {}: connect: ", shown), cec);
    boost::system::error_code ignored;
    s->set_option(tcp::no_delay(true), ignored);

    if (u.scheme == "rtsps") {
      sslCtx = std::make_unique<ssl::context>(ssl::context::tls_client);
      sslCtx->set_default_verify_paths();
      if (!settings.ExtraCAFile.empty()) sslCtx->load_verify_file(settings.ExtraCAFile, ignored);
      sslCtx->set_verify_mode(ssl::verify_peer);
      tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(*s), *sslCtx);
      tls->set_verify_callback(ssl::host_name_verification(host));
      boost::system::error_code addrEc;
      asio::ip::make_address(host, addrEc);
      if (addrEc) SSL_set_tlsext_host_name(tls->native_handle(), host.c_str());  // SNI for names only
      timer.expires_after(readTimeout);
      auto hr = co_await (tls->async_handshake(ssl::stream_base::client, tuple_awaitable) ||
                          timer.async_wait(tuple_awaitable));
      if (hr.index() == 1) {
        closeConn();
        co_return timeoutError(fmt::format("tls: handshake with {}: i/o timeout", shown));
      }
      if (auto hec = std::get<0>(std::get<0>(hr))) {
        closeConn();
        co_return base::WithDetail<base::TLSError>(fmt::format("tls: handshake with {}: {}", shown, hec.message()),
                                                   std::error_code(hec));
      }
    } else {
      sock = std::move(s);
    }
    rlen = 0;
    co_return std::nullopt;
  }

  awaitable<std::tuple<boost::system::error_code, std::size_t>> readSome(asio::mutable_buffer b) {
    if (tls) co_return co_await tls->async_read_some(b, tuple_awaitable);
    co_return co_await sock->async_read_some(b, tuple_awaitable);
  }

  awaitable<std::tuple<boost::system::error_code, std::size_t>> writeRaw(asio::const_buffer b) {
    if (tls) co_return co_await asio::async_write(*tls, b, tuple_awaitable);
    co_return co_await asio::async_write(*sock, b, tuple_awaitable);
  }

  // Writes one whole message within the write timeout; the error text on failure.
  awaitable<std::optional<base::Error>> writeMsg(const std::string& data) {
    if (!connected()) co_return netError("", asio::error::eof);
    asio::steady_timer timer(co_await asio::this_coro::executor, writeTimeout);
    auto r = co_await (writeRaw(asio::buffer(data)) || timer.async_wait(tuple_awaitable));
    if (r.index() == 1) co_return timeoutError("write: i/o timeout");
    if (auto ec = std::get<0>(std::get<0>(r))) co_return netError("write: ", ec);
    co_return std::nullopt;
  }

  // ---- incoming messages ----

  void deliverFrame(const InterleavedFrame& f) {
    // Media set up over UDP arrives there only; stray frames would break its order.
    if (chosen == Protocol::UDP) return;
    lastFrame = Clock::now();
    if (f.Channel != rtpChannel) return;  // RTCP and unknown channels are not needed for playback
    auto pkt = ParseRTP(f.Payload);
    if (!pkt) {
      console(pkt.error().Message());
      return;
    }
    if (!payloadType || pkt->PayloadType != *payloadType) {
      console(fmt::format("received RTP packet with unknown payload type: {}", pkt->PayloadType));
      return;
    }
    // Over TCP nothing reorders, so any forward jump is loss (RFC 3550 §A.3).
    if (haveSeq) {
      std::uint16_t gap = std::uint16_t(pkt->SequenceNumber - std::uint16_t(lastSeq + 1));
      if (gap != 0 && gap < 0x8000) console(LostPacketsLine(gap));
    }
    haveSeq = true;
    lastSeq = pkt->SequenceNumber;
    if (onPacket) onPacket(*pkt);
  }

  // A request from the camera: OPTIONS is answered (RFC 2326 §10.1 lets a
  // server probe the client); anything else ends the session.
  std::variant<std::string, std::monostate> answerRequest(const Request& req, std::string& reply) {
    if (req.Method != "OPTIONS") return fmt::format("unhandled method: {}", req.Method);
    Response res{200, "OK", {}, ""};
    if (auto c = req.Header.Get("CSeq")) res.Header.Add("CSeq", std::string(*c));
    res.Header.Add("Server", settings.UserAgent);
    reply = res.Serialize();
    return std::monostate{};
  }

  // Takes complete messages from the read buffer. Returns a response when one
  // came, an error text, or nothing when more bytes are needed.
  struct Pending {
    std::optional<Response> res;
    std::optional<base::Error> error;
    std::vector<std::string> replies;
  };
  Pending drain() {
    Pending out;
    std::size_t off = 0;
    while (!out.res && !out.error) {
      auto r = ParseMessage(std::span<const std::uint8_t>(rbuf.data() + off, rlen - off));
      if (!r) {
        out.error = r.error();
        break;
      }
      if (!*r) break;
      auto& parsed = **r;
      if (auto* f = std::get_if<InterleavedFrame>(&parsed.Msg)) {
        deliverFrame(*f);
      } else if (auto* res = std::get_if<Response>(&parsed.Msg)) {
        out.res = std::move(*res);
      } else {
        std::string reply;
        auto a = answerRequest(std::get<Request>(parsed.Msg), reply);
        if (auto* e = std::get_if<std::string>(&a)) out.error = base::Error(*e);
        else out.replies.push_back(std::move(reply));
      }
      off += parsed.Consumed;
    }
    std::memmove(rbuf.data(), rbuf.data() + off, rlen - off);
    rlen -= off;
    return out;
  }

  awaitable<std::optional<base::Error>> fill(std::optional<Clock::time_point> deadline) {
    if (rlen == rbuf.size()) rbuf.resize(rbuf.size() * 2);  // a frame larger than the buffer
    if (rbuf.size() > 2 * (kMaxBodyBytes + kMaxHeaderBytes)) co_return base::Error("message is too big");
    auto b = asio::buffer(rbuf.data() + rlen, rbuf.size() - rlen);
    boost::system::error_code ec;
    std::size_t n = 0;
    if (deadline) {
      asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
      auto r = co_await (readSome(b) || timer.async_wait(tuple_awaitable));
      if (r.index() == 1) co_return timeoutError("request timed out");
      std::tie(ec, n) = std::get<0>(r);
    } else {
      std::tie(ec, n) = co_await readSome(b);
    }
    if (ec) co_return netError("", ec);
    rlen += n;
    co_return std::nullopt;
  }

  // ---- requests ----

  Request makeRequest(std::string method, const base::URL& u) {
    Request req{std::move(method), requestURI(u), {}, ""};
    req.Header.Add("CSeq", std::to_string(++cseq));
    req.Header.Add("User-Agent", settings.UserAgent);
    if (!sessionID.empty()) req.Header.Add("Session", sessionID);
    if (auth) req.Header.Add("Authorization", auth->Authorization(req.Method, req.URI));
    return req;
  }

  // One request and its reply, answering one authentication challenge.
  // Failures that end the session (timeouts, broken connections) also end it.
  awaitable<base::Result<Response>> roundTrip(std::string method, const base::URL& u, Headers extra) {
    if (ended) co_return base::Fail(*endError);
    if (optionsBeforeEach && method != "OPTIONS") {
      auto r = co_await exchange("OPTIONS", u, {});
      if (!r) co_return r;
    }
    co_return co_await exchange(std::move(method), u, std::move(extra));
  }

  awaitable<base::Result<Response>> exchange(std::string method, const base::URL& u, Headers extra) {
    if (!connected()) {
      if (auto e = co_await dial(u)) co_return base::Fail(*e);
    }
    for (int attempt = 0;; ++attempt) {
      Request req = makeRequest(method, u);
      for (const auto& [k, v] : extra.Fields()) req.Header.Add(k, v);
      if (auto e = co_await writeMsg(req.Serialize())) co_return co_await failSession(*e);
      auto deadline = Clock::now() + readTimeout;
      std::optional<Response> res;
      while (!res) {
        Pending p = drain();
        for (auto& reply : p.replies) {
          if (auto e = co_await writeMsg(reply)) co_return co_await failSession(*e);
        }
        if (p.error) co_return co_await failSession(*p.error);
        if (p.res) {
          res = std::move(p.res);
          break;
        }
        if (auto e = co_await fill(deadline)) co_return co_await failSession(*e);
      }
      if (auto s = res->Header.Get("Session")) {
        auto sh = ParseSessionHeader(*s);
        sessionID = sh.ID;
        // Later replies often repeat the id without the timeout; keep the one given.
        if (sh.TimeoutSeconds > 0) sessionTimeout = sh.TimeoutSeconds;
      }
      // RFC 2326 §D: a challenge is answered once per request, and only
      // with credentials: the first one, and later a stale nonce (RFC 7616
      // §3.3; nonces expire after hours of keep-alives) with its new
      // challenge. A 401 to the repeated request is final.
      if (res->StatusCode == 401 && attempt == 0 && u.hasUser &&
          (!auth || IsStale(res->Header.GetAll("WWW-Authenticate")))) {
        auto a = Authenticator::New(res->Header.GetAll("WWW-Authenticate"), u.username, u.password);
        if (!a) co_return base::FailWrap("unable to setup authentication", a.error());
        auth = std::move(*a);
        continue;
      }
      co_return std::move(*res);
    }
  }

  // Ends the session for a failure inside a request and returns it.
  awaitable<base::Result<Response>> failSession(base::Error err) {
    co_await finish(err);
    co_return base::Fail(std::move(err));
  }

  // ---- end ----

  awaitable<void> finish(base::Error reason) {
    if (ended) co_return;
    ended = true;
    // RFC 2326 §10.7: TEARDOWN frees the camera's resources; the reply is not
    // worth waiting for.
    if (!sessionID.empty() && connected() && baseURL) {
      Request req = makeRequest("TEARDOWN", *baseURL);
      co_await writeMsg(req.Serialize());
    }
    closeConn();
    closeUDP();
    {
      std::lock_guard lock(endMu);
      endError = std::move(reason);
    }
    endedCtx.Cancel();
  }

  base::Error currentEnd() {
    std::lock_guard lock(endMu);
    return endError ? *endError : base::Error("terminated");
  }

  // ---- describe / setup / play ----

  static bool isBadStatus(int code) { return code < 200 || code >= 300; }
  static base::Error badStatus(const Response& r, std::string method) {
    return base::WithDetail<StatusError>(fmt::format("bad status code: {} ({})", r.StatusCode, r.Reason),
                                         r.StatusCode, r.Reason, std::move(method));
  }

  awaitable<base::Result<Description>> describe(base::URL u) {
    authURL = u;
    for (int redirects = 0;; ++redirects) {
      auto opt = co_await roundTrip("OPTIONS", u, {});
      if (!opt) co_return base::Fail(opt.error());
      // RFC 2326 §10.1 leaves OPTIONS optional; a camera without it answers 404.
      if (opt->StatusCode == 404) {
        optionsBeforeEach = true;
      } else if (isBadStatus(opt->StatusCode)) {
        co_return base::Fail(badStatus(*opt, "OPTIONS"));
      } else if (auto pub = opt->Header.Get("Public")) {
        getParameterSupported = pub->find("GET_PARAMETER") != std::string_view::npos;
      }

      Headers h;
      h.Add("Accept", "application/sdp");
      auto res = co_await roundTrip("DESCRIBE", u, std::move(h));
      if (!res) co_return base::Fail(res.error());

      if (res->StatusCode >= 301 && res->StatusCode <= 305) {
        auto locs = res->Header.GetAll("Location");
        if (locs.size() == 1) {
          if (redirects >= 5) co_return base::Fail("too many redirects");
          auto next = base::ParseURL(locs[0]);
          if (!next) co_return base::FailWrap("invalid Location header", next.error());
          if (u.scheme == "rtsps" && next->scheme == "rtsp") {
            co_return base::Fail("connection cannot be downgraded from RTSPS to RTSP");
          }
          if (u.hasUser) next->SetUser(u.username, u.password);
          u = std::move(*next);
          authURL = u;
          // The new address may be another camera: a fresh connection and state.
          closeConn();
          sessionID.clear();
          auth.reset();
          optionsBeforeEach = false;
          std::string port = u.Port().empty() ? "554" : u.Port();
          connectedAddress = u.Hostname() + ":" + port;
          continue;
        }
      }
      if (isBadStatus(res->StatusCode)) co_return base::Fail(badStatus(*res, "DESCRIBE"));

      auto ct = res->Header.GetAll("Content-Type");
      if (ct.empty()) co_return base::Fail("Content-Type header is missing");
      if (ct.size() != 1) co_return base::Fail(fmt::format("unsupported Content-Type header '[{}]'", fmt::join(ct, " ")));
      std::string_view type = ct[0].substr(0, ct[0].find(';'));
      while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
      // RFC 2045 §5.1: media types compare without regard to case.
      if (!base::EqualFold(type, "application/sdp")) co_return base::Fail(fmt::format("unsupported Content-Type header '[{}]'", ct[0]));

      auto sdp = ParseSDP(res->Body);
      if (!sdp) co_return base::Fail(sdp.error());

      auto one = [&res](std::string_view name) -> std::optional<std::string_view> {
        auto all = res->Header.GetAll(name);
        if (all.size() != 1) return std::nullopt;
        return all[0];
      };
      auto base = SessionBaseURL(sdp->Control, one("Content-Base"), one("Content-Location"), u);
      if (!base) co_return base::Fail(base.error());
      baseURL = *base;
      lastDescription = Description{std::move(*sdp), std::move(*base)};
      co_return *lastDescription;
    }
  }

  awaitable<base::Status> setup(base::URL base, Media media) {
    if (lastDescription) {
      for (std::size_t i = 0; i < lastDescription->SDP.Medias.size(); ++i) {
        const Media& m = lastDescription->SDP.Medias[i];
        if (m.Control == media.Control && m.Type == media.Type) {
          mediaIndex = i;
          break;
        }
      }
    }
    // The automatic choice: UDP, except over rtsps, whose media should stay
    // inside the protected connection.
    automatic = !settings.Transport;
    Protocol proto = settings.Transport.value_or(settings.Scheme == "rtsps" ? Protocol::TCP : Protocol::UDP);
    if (proto == Protocol::TCP) co_return co_await setupTCP(base, media);

    auto target = ControlURL(base, media.Control);
    if (!target) co_return base::Fail(target.error());
    auto ports = openUDPPair();
    if (!ports) co_return base::Fail(ports.error());
    TransportSpec offer;
    offer.Proto = Protocol::UDP;
    offer.ClientPorts = *ports;
    Headers h;
    h.Add("Transport", offer.Header());
    auto res = co_await roundTrip("SETUP", *target, std::move(h));
    if (!res) co_return base::Fail(res.error());
    // RFC 2326 §11.4.15: 461, the transport is not supported; the same
    // connection can still be asked for TCP.
    if (res->StatusCode == 461 && automatic) {
      console("switching to TCP because server requested it");
      closeUDP();
      co_return co_await setupTCP(base, media);
    }
    if (isBadStatus(res->StatusCode)) co_return base::Fail(badStatus(*res, "SETUP"));
    auto th = res->Header.Get("Transport");
    auto got = th ? ParseTransportHeader(*th) : std::nullopt;
    if (!got) co_return base::Fail("transport header is missing or invalid");
    if (got->Proto == Protocol::TCP) {
      if (!automatic) co_return base::Fail("server wants to use the TCP transport protocol");
      // The camera set up something other than what was asked: start over
      // cleanly on a new connection rather than mix the two.
      console("switching to TCP because server requested it");
      co_return co_await restartOverTCP();
    }
    if (!got->ServerPorts) {
      if (!automatic) co_return base::Fail("server ports are missing from the Transport header");
      // Without its ports nothing from the camera could be told from a
      // stranger's datagrams; TCP needs none.
      console("server gave no UDP ports, switching to TCP");
      co_return co_await restartOverTCP();
    }
    auto peer = peerAddress();
    if (!peer) co_return base::Fail("EOF");
    // RFC 3550 §8.2 / RFC 2326 §15: only the camera's own address and the
    // ports it announced may feed the stream; anything else could inject media.
    camRTP = udp::endpoint(*peer, std::uint16_t(got->ServerPorts->first));
    camRTCP = udp::endpoint(*peer, std::uint16_t(got->ServerPorts->second));
    reorder = std::make_unique<ReorderBuffer>(kMaxDatagram, kReorderHold);
    chosen = Protocol::UDP;
    baseURL = base;
    setUp = true;
    co_return base::Status{};
  }

  awaitable<base::Status> setupTCP(base::URL base, Media media) {
    auto target = ControlURL(base, media.Control);
    if (!target) co_return base::Fail(target.error());
    TransportSpec offer;
    offer.Interleaved = {0, 1};
    Headers h;
    h.Add("Transport", offer.Header());
    auto res = co_await roundTrip("SETUP", *target, std::move(h));
    if (!res) co_return base::Fail(res.error());
    if (isBadStatus(res->StatusCode)) co_return base::Fail(badStatus(*res, "SETUP"));
    auto th = res->Header.Get("Transport");
    auto got = th ? ParseTransportHeader(*th) : std::nullopt;
    if (!got) co_return base::Fail("transport header is missing or invalid");
    if (got->Proto != Protocol::TCP) co_return base::Fail("server wants to use the UDP transport protocol");
    rtpChannel = got->Interleaved.first;
    rtcpChannel = got->Interleaved.second;
    chosen = Protocol::TCP;
    haveSeq = false;
    baseURL = base;
    setUp = true;
    co_return base::Status{};
  }

  // TEARDOWN, a new connection, DESCRIBE and SETUP of the same media over TCP.
  awaitable<base::Status> restartOverTCP() {
    if (!sessionID.empty() && connected() && baseURL) {
      co_await writeMsg(makeRequest("TEARDOWN", *baseURL).Serialize());
    }
    closeConn();
    closeUDP();
    sessionID.clear();
    // A new connection may bring a new challenge; answer it afresh.
    auth.reset();
    optionsBeforeEach = false;
    setUp = false;
    chosen = Protocol::TCP;
    auto desc = co_await describe(authURL);
    if (!desc) co_return base::Fail(desc.error());
    if (mediaIndex >= desc->SDP.Medias.size()) co_return base::Fail("the media is gone from the session description");
    co_return co_await setupTCP(desc->BaseURL, desc->SDP.Medias[mediaIndex]);
  }

  std::optional<asio::ip::address> peerAddress() const {
    boost::system::error_code ec;
    tcp::endpoint ep = tls ? tls->lowest_layer().remote_endpoint(ec) : sock->remote_endpoint(ec);
    if (ec) return std::nullopt;
    return ep.address();
  }

  // RFC 3550 §11: RTP on an even port P, RTCP on P + 1; P drawn at random
  // so that a new session does not meet the old one's late packets.
  base::Result<std::pair<int, int>> openUDPPair() {
    boost::system::error_code ec;
    if (!connected()) return base::Fail("EOF");
    tcp::endpoint local = tls ? tls->lowest_layer().local_endpoint(ec) : sock->local_endpoint(ec);
    if (ec) return base::Fail(netError("", ec));
    // Same family and interface as the RTSP connection, which is where the
    // camera will send.
    const auto addr = local.address();
    const auto family = addr.is_v6() ? udp::v6() : udp::v4();
    std::random_device rd;
    std::uniform_int_distribution<int> pick(0, (65534 - 10000) / 2);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const int p = 10000 + 2 * pick(rd);
      auto rtp = std::make_unique<udp::socket>(ioc);
      auto rtcp = std::make_unique<udp::socket>(ioc);
      rtp->open(family, ec);
      if (!ec) rtp->bind(udp::endpoint(addr, std::uint16_t(p)), ec);
      if (!ec) rtcp->open(family, ec);
      if (!ec) rtcp->bind(udp::endpoint(addr, std::uint16_t(p + 1)), ec);
      if (ec) continue;
      // A larger socket buffer rides out bursts of a high-rate camera; the
      // kernel caps what it grants.
      rtp->set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
      rtpSock = std::move(rtp);
      rtcpSock = std::move(rtcp);
      ownSSRC = std::uniform_int_distribution<std::uint32_t>()(rd);
      return std::pair{p, p + 1};
    }
    return base::Fail("no free pair of UDP ports for RTP and RTCP");
  }

  awaitable<base::Status> play() {
    if (!setUp || !baseURL) co_return base::Fail("no media has been set up");
    if (chosen == Protocol::UDP) co_await openUDPPath();
    if (auto st = co_await sendPlay(); !st) co_return st;
    playing = true;
    lastFrame = Clock::now();
    auto ex = co_await asio::this_coro::executor;
    writeWake = std::make_unique<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    closeSignal = std::make_unique<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    asio::co_spawn(ex, runPlaying(), asio::detached);
    co_return base::Status{};
  }

  awaitable<base::Status> sendPlay() {
    Headers h;
    h.Add("Range", "npt=0.000-");
    playAt = lastFrame = Clock::now();
    auto res = co_await roundTrip("PLAY", *baseURL, std::move(h));
    if (!res) co_return base::Fail(res.error());
    if (isBadStatus(res->StatusCode)) co_return base::Fail(badStatus(*res, "PLAY"));
    lastFrame = Clock::now();
    co_return base::Status{};
  }

  // One empty RTP packet and one empty receiver report, so that NATs and
  // firewalls on the way let the camera's packets in.
  awaitable<void> openUDPPath() {
    std::array<std::uint8_t, 12> rtp{};
    rtp[0] = 0x80;
    rtp[1] = payloadType.value_or(0) & 0x7f;
    for (int i = 0; i < 4; ++i) rtp[8 + i] = std::uint8_t(ownSSRC >> (24 - 8 * i));
    co_await rtpSock->async_send_to(asio::buffer(rtp), camRTP, tuple_awaitable);
    auto rr = BuildReceiverReport(ownSSRC, std::nullopt);
    co_await rtcpSock->async_send_to(asio::buffer(rr.Bytes.data(), rr.Size), camRTCP, tuple_awaitable);
  }

  // ---- playing ----

  void deliverUDP(std::span<const std::uint8_t> bytes, Clock::time_point now) {
    auto pkt = ParseRTP(bytes);
    if (!pkt) return;  // checked before it was held
    // Arrival in 90 kHz units, the H.264 clock (RFC 6184 §8.2.1), for jitter.
    auto ticks = std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count()) *
                 9 / 100;
    stats.OnPacket(pkt->SSRC, pkt->SequenceNumber, pkt->Timestamp, std::uint32_t(ticks));
    if (onPacket) onPacket(*pkt);
  }

  awaitable<base::Error> udpRTP() {
    udp::endpoint from;
    auto lost = [this](std::uint64_t n) { console(LostPacketsLine(n)); };
    while (true) {
      auto buf = reorder->Spare();
      auto [ec, n] = co_await rtpSock->async_receive_from(asio::buffer(buf.data(), buf.size()), from, tuple_awaitable);
      if (ec == asio::error::operation_aborted) co_return base::Error("terminated");
      // ICMP errors from earlier sends surface here and say nothing about reception.
      if (ec == asio::error::connection_refused) continue;
      if (ec) co_return netError("", ec);
      if (from != camRTP) continue;
      auto now = Clock::now();
      lastFrame = now;
      anyUDP = true;
      if (n >= kMaxDatagram) {
        console("RTP packet is too big to be read with UDP");
        continue;
      }
      auto pkt = ParseRTP(buf.first(n));
      if (!pkt) {
        console(pkt.error().Message());
        continue;
      }
      if (!payloadType || pkt->PayloadType != *payloadType) {
        console(fmt::format("received RTP packet with unknown payload type: {}", pkt->PayloadType));
        continue;
      }
      reorder->Push(pkt->SequenceNumber, n, now,
                    [this, now](std::span<const std::uint8_t> b) { deliverUDP(b, now); }, lost);
    }
  }

  awaitable<base::Error> udpRTCP() {
    udp::endpoint from;
    while (true) {
      auto [ec, n] = co_await rtcpSock->async_receive_from(asio::buffer(rtcpBuf), from, tuple_awaitable);
      if (ec == asio::error::operation_aborted) co_return base::Error("terminated");
      if (ec == asio::error::connection_refused) continue;
      if (ec) co_return netError("", ec);
      if (from != camRTCP) continue;
      lastFrame = Clock::now();
      anyUDP = true;
      if (auto t = FindSenderReportTime(std::span<const std::uint8_t>(rtcpBuf.data(), n))) {
        lastSR = *t;
        lastSRAt = lastFrame;
      }
    }
  }

  // RFC 3550 §6.4.2; the fixed period stands in for §6.2's computed interval,
  // which with one sender and one receiver comes out at its 5 s minimum.
  awaitable<base::Error> receiverReports() {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (true) {
      t.expires_after(kReceiverReportPeriod);
      co_await t.async_wait(tuple_awaitable);
      std::optional<ReceiverStats::Block> block;
      if (stats.Started()) {
        block = stats.TakeBlock();
        if (lastSR) {
          block->LSR = *lastSR;
          auto since = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - lastSRAt).count();
          block->DLSR = std::uint32_t(std::uint64_t(since) * 65536 / 1000000);
        }
      }
      auto rr = BuildReceiverReport(ownSSRC, block);
      co_await rtcpSock->async_send_to(asio::buffer(rr.Bytes.data(), rr.Size), camRTCP, tuple_awaitable);
    }
  }

  void enqueue(std::string msg) {
    outQueue.push_back(std::move(msg));
    writeWake->cancel();
  }

  void sendKeepAlive(bool repeated) {
    Request req = makeRequest(getParameterSupported ? "GET_PARAMETER" : "OPTIONS", *baseURL);
    lastKeepAlive = KeepAlive{cseq, repeated};
    enqueue(req.Serialize());
  }

  // Keep-alive replies are not waited for, but a 401 to one says that the
  // camera rotated its nonce, which cameras do after PLAY whether stale or
  // not: the keep-alive goes again at once with the new challenge. A 401 to
  // that repeat leaves the stream to run for as long as the camera sends.
  void onKeepAliveReply(const Response& res) {
    if (res.StatusCode != 401 || !lastKeepAlive || lastKeepAlive->repeated || !authURL.hasUser) return;
    auto cseqText = res.Header.Get("CSeq");
    int replyCSeq = -1;
    if (cseqText) std::from_chars(cseqText->data(), cseqText->data() + cseqText->size(), replyCSeq);
    if (replyCSeq != lastKeepAlive->cseq) return;
    auto a = Authenticator::New(res.Header.GetAll("WWW-Authenticate"), authURL.username, authURL.password);
    if (!a) return;
    auth = std::move(*a);
    sendKeepAlive(true);
  }

  awaitable<base::Error> reader() {
    while (true) {
      Pending p = drain();
      for (auto& reply : p.replies) enqueue(std::move(reply));
      if (p.error) co_return *p.error;
      if (p.res) {
        onKeepAliveReply(*p.res);
        continue;
      }
      if (auto e = co_await fill(std::nullopt)) co_return *e;
    }
  }

  awaitable<base::Error> writer() {
    while (true) {
      while (!outQueue.empty()) {
        if (auto e = co_await writeMsg(outQueue.front())) co_return *e;
        outQueue.pop_front();
      }
      writeWake->expires_at(asio::steady_timer::time_point::max());
      co_await writeWake->async_wait(tuple_awaitable);
    }
  }

  awaitable<base::Error> liveness() {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (true) {
      t.expires_after(std::chrono::seconds(1));
      co_await t.async_wait(tuple_awaitable);
      auto now = Clock::now();
      if (chosen == Protocol::TCP) {
        if (now - lastFrame >= readTimeout) co_return timeoutError("TCP timeout");
        continue;
      }
      // Until a first packet, the automatic choice only asks whether UDP
      // gets through at all.
      if (automatic && !anyUDP) {
        if (now - playAt >= kUDPProbe) co_return base::WithDetail<SwitchToTCP>("switch to TCP");
        continue;
      }
      if (now - lastFrame >= readTimeout) co_return timeoutError("UDP timeout");
    }
  }

  awaitable<base::Error> keepAlive() {
    // RFC 2326 §12.37: the session times out after `timeout` seconds of silence.
    base::Duration period = std::chrono::seconds(30);
    if (sessionTimeout > 0) period = std::chrono::seconds(sessionTimeout) - std::chrono::seconds(5);
    if (period < std::chrono::seconds(1)) period = std::chrono::seconds(1);
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (true) {
      t.expires_after(period);
      co_await t.async_wait(tuple_awaitable);
      sendKeepAlive(false);
    }
  }

  awaitable<base::Error> closed() {
    // Close may have come while nothing waited on the signal (during a switch).
    if (!closeRequested) co_await closeSignal->async_wait(tuple_awaitable);
    co_return base::Error("terminated");
  }

  // The TCP session that replaces a silent UDP one; the packet callback stays.
  awaitable<std::optional<base::Error>> switchToTCP() {
    outQueue.clear();
    if (auto st = co_await restartOverTCP(); !st) co_return st.error();
    if (auto st = co_await sendPlay(); !st) co_return st.error();
    co_return std::nullopt;
  }

  awaitable<void> runPlaying() {
    auto one = [](auto&& v) { return std::visit([](auto& e) { return base::Error(e); }, v); };
    std::optional<base::Error> reason;
    while (!reason) {
      if (chosen == Protocol::TCP) {
        reason = one(co_await (reader() || writer() || liveness() || keepAlive() || closed()));
        break;
      }
      auto end = one(co_await (reader() || writer() || liveness() || keepAlive() || udpRTP() || udpRTCP() ||
                               receiverReports() || closed()));
      if (end.template Find<SwitchToTCP>() == nullptr) {
        reason = std::move(end);
        break;
      }
      console("no UDP packets received, switching to TCP");
      auto sw = co_await (switchToTCP() || closed());
      if (sw.index() == 1) reason = std::get<1>(sw);
      else if (std::get<0>(sw)) reason = *std::get<0>(sw);
    }
    co_await finish(std::move(*reason));
  }
};

base::Result<std::vector<std::string>> ResolveHost(const std::string& host) {
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, "", ec);
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) {
    return base::Fail(base::WithDetail<base::SystemError>(fmt::format("dial tcp: lookup {}: no such host", host),
                                                          std::error_code(ec)));
  }
  if (ec) return base::Fail(netError(fmt::format("dial tcp: lookup {}: ", host), ec));
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.endpoint().address().to_string());
  return out;
}

Session::Session(SessionSettings settings) : impl_(std::make_shared<Impl>(std::move(settings))) {
  impl_->connectedAddress = impl_->settings.Address;
}

Session::~Session() { Close(); }

base::Status Session::Start() {
  if (impl_->thread.joinable()) return base::Fail("session already started");
  impl_->work.emplace(impl_->ioc.get_executor());
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
  return {};
}

base::Result<Description> Session::Describe(const base::Context& ctx, const base::URL& u) {
  if (!impl_->thread.joinable()) return base::Fail("session not started");
  if (impl_->endedCtx.Done()) return base::Fail(impl_->currentEnd());
  return impl_->runOnWorker<Description>(ctx, [impl = impl_.get(), u]() { return impl->describe(u); });
}

base::Status Session::Setup(const base::Context& ctx, const base::URL& baseURL, const Media& media) {
  if (!impl_->thread.joinable()) return base::Fail("session not started");
  if (impl_->endedCtx.Done()) return base::Fail(impl_->currentEnd());
  return impl_->runOnWorker<void>(ctx,
                                  [impl = impl_.get(), baseURL, media]() { return impl->setup(baseURL, media); });
}

void Session::OnPacket(const Media&, std::uint8_t payloadType, PacketCallback cb) {
  // Only one media is ever set up; it owns the interleaved channel pair.
  // Registered on the worker and waited for, so that it precedes PLAY.
  if (!impl_->thread.joinable() || impl_->endedCtx.Done()) return;
  asio::post(impl_->ioc, asio::use_future([impl = impl_.get(), payloadType, cb = std::move(cb)]() mutable {
    impl->payloadType = payloadType;
    impl->onPacket = std::move(cb);
  })).get();
}

base::Status Session::Play(const base::Context& ctx) {
  if (!impl_->thread.joinable()) return base::Fail("session not started");
  if (impl_->endedCtx.Done()) return base::Fail(impl_->currentEnd());
  return impl_->runOnWorker<void>(ctx, [impl = impl_.get()]() { return impl->play(); });
}

base::Error Session::Wait() {
  impl_->endedCtx.Wait();
  return impl_->currentEnd();
}

base::Context Session::Ended() const { return impl_->endedCtx; }

void Session::Close() {
  if (!impl_->thread.joinable()) return;
  auto* impl = impl_.get();
  asio::post(impl->ioc, [impl] {
    if (impl->ended) return;
    impl->closeRequested = true;
    if (impl->playing) {
      impl->closeSignal->cancel();
    } else {
      asio::co_spawn(impl->ioc, impl->finish(base::Error("terminated")), asio::detached);
    }
  });
  impl->endedCtx.Wait();
  impl->work.reset();
  impl->ioc.stop();
  impl->thread.join();
}

}  // namespace vistrel::rtspclient

#include "lib/rtspclient/session.h"

#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "lib/base/asio_context.h"
#include "lib/rtspclient/connection.h"
#include "lib/rtspclient/control.h"
#include "lib/rtspclient/description.h"
#include "lib/rtspclient/errors.h"
#include "lib/rtspclient/inbound.h"
#include "lib/rtspclient/keep_alive.h"
#include "lib/rtspclient/liveness.h"
#include "lib/rtspclient/message.h"
#include "lib/rtspclient/requester.h"
#include "lib/rtspclient/udp_receiver.h"

namespace vistrel::rtspclient {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

// The liveness test asks for the switch to TCP with this detail.
struct SwitchToTCP : base::ErrorDetail {};

}  // namespace

struct Session::Impl {
  // Declared first so that it is destroyed last.
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;

  SessionSettings settings;
  base::Duration readTimeout, writeTimeout;

  std::unique_ptr<Connection> conn;
  std::string connectedAddress;

  // Protocol state.
  std::unique_ptr<Requester> requests;
  base::URL authURL;  // where the credentials come from
  bool optionsBeforeEach = false;
  bool getParameterSupported = false;
  std::optional<base::URL> baseURL;
  int rtpChannel = 0, rtcpChannel = 1;

  // Transport. `automatic` when the caller left the choice to us.
  bool automatic = false;
  Protocol chosen = Protocol::TCP;
  std::optional<Description> lastDescription;
  std::size_t mediaIndex = 0;

  std::unique_ptr<UDPReceiver> udpRx;
  Clock::time_point playAt;

  // Packets.
  std::optional<std::uint8_t> payloadType;
  PacketCallback onPacket;
  bool haveSeq = false;
  std::uint16_t lastSeq = 0;
  Clock::time_point lastFrame;

  // Where the session stands. The switch from UDP to TCP happens within
  // Playing: the playing tasks stay and the packet callback with them.
  enum class State {
    Idle,     // nothing set up yet
    SetUp,    // a media is set up, PLAY not yet answered
    Playing,  // the playing tasks run
    Closing,  // Close came while playing; the playing tasks are ending
    Ended,    // finished; endError says why
  };
  State state = State::Idle;

  // Playing.
  KeepAliveTracker keepAlives;
  std::deque<std::string> outQueue;
  std::unique_ptr<asio::steady_timer> writeWake;
  std::unique_ptr<asio::steady_timer> closeSignal;

  // End.
  base::Context endedCtx = base::Context::Background().WithCancel();
  std::mutex endMu;
  std::optional<base::Error> endError;

  explicit Impl(SessionSettings s) : settings(std::move(s)) {
    readTimeout = settings.ReadTimeout > base::Duration::zero() ? settings.ReadTimeout : kDefaultTimeout;
    writeTimeout = settings.WriteTimeout > base::Duration::zero() ? settings.WriteTimeout : kDefaultTimeout;
    if (!settings.Console) settings.Console = WriteConsoleLine;
    udpRx = std::make_unique<UDPReceiver>(ioc.get_executor());
    requests = std::make_unique<Requester>(settings.UserAgent);
    conn = std::make_unique<Connection>(
        ioc.get_executor(), Connection::Settings{readTimeout, writeTimeout, settings.ExtraCAFile, settings.Resolve});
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

  void closeUDP() { udpRx->Close(); }

  void closeConn() { conn->Close(); }

  bool connected() const { return conn->IsOpen(); }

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

  // Takes what the camera sent from the read buffer, up to its next response.
  Inbound drain() {
    Inbound in = TakeInbound(conn->Buffered(), [this](const InterleavedFrame& f) { deliverFrame(f); }, settings.UserAgent);
    conn->Consume(in.Consumed);
    return in;
  }

  // ---- requests ----

  Request makeRequest(std::string method, const base::URL& u) { return requests->Make(std::move(method), u); }

  // One request and its reply, answering one authentication challenge.
  // Failures that end the session (timeouts, broken connections) also end it.
  awaitable<base::Result<Response>> roundTrip(std::string method, const base::URL& u, Headers extra) {
    if (state == State::Ended) co_return base::Fail(*endError);
    if (optionsBeforeEach && method != "OPTIONS") {
      auto r = co_await exchange("OPTIONS", u, {});
      if (!r) co_return r;
    }
    co_return co_await exchange(std::move(method), u, std::move(extra));
  }

  awaitable<base::Result<Response>> exchange(std::string method, const base::URL& u, Headers extra) {
    if (!connected()) {
      if (auto e = co_await conn->Dial(u.scheme, connectedAddress)) co_return base::Fail(*e);
    }
    for (int attempt = 0;; ++attempt) {
      Request req = makeRequest(method, u);
      for (const auto& [k, v] : extra.Fields()) req.Header.Add(k, v);
      if (auto e = co_await conn->Write(req.Serialize())) co_return co_await failSession(*e);
      auto deadline = Clock::now() + readTimeout;
      std::optional<Response> res;
      while (!res) {
        Inbound in = drain();
        for (auto& answer : in.Answers) {
          if (auto e = co_await conn->Write(answer)) co_return co_await failSession(*e);
        }
        if (in.Error) co_return co_await failSession(*in.Error);
        if (in.Reply) {
          res = std::move(in.Reply);
          break;
        }
        if (auto e = co_await conn->Fill(deadline)) co_return co_await failSession(*e);
      }
      requests->Read(*res);
      // A challenge is answered once per request; a 401 to the repeated
      // request is final. Nonces expire after hours of keep-alives, so a
      // stale one is answered again.
      if (attempt == 0) {
        auto again = requests->Answer(*res, u, false);
        if (!again) co_return base::Fail(again.error());
        if (*again) continue;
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
    if (state == State::Ended) co_return;
    state = State::Ended;
    // RFC 2326 §10.7: TEARDOWN frees the camera's resources; the reply is not
    // worth waiting for.
    if (!requests->SessionID().empty() && connected() && baseURL) {
      Request req = makeRequest("TEARDOWN", *baseURL);
      co_await conn->Write(req.Serialize());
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

      auto next = RedirectTarget(*res, u);
      if (!next) co_return base::Fail(next.error());
      if (*next) {
        if (redirects >= 5) co_return base::Fail("too many redirects");
        u = std::move(**next);
        authURL = u;
        // The new address may be another camera: a fresh connection and state.
        closeConn();
        requests->Reset();
        optionsBeforeEach = false;
        std::string port = u.Port().empty() ? "554" : u.Port();
        connectedAddress = u.Hostname() + ":" + port;
        continue;
      }
      if (isBadStatus(res->StatusCode)) co_return base::Fail(badStatus(*res, "DESCRIBE"));
      auto desc = ReadDescription(*res, u);
      if (!desc) co_return base::Fail(desc.error());
      baseURL = desc->BaseURL;
      lastDescription = std::move(*desc);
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
    udpRx->Expect(*peer, *got->ServerPorts);
    chosen = Protocol::UDP;
    baseURL = base;
    if (state == State::Idle) state = State::SetUp;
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
    if (state == State::Idle) state = State::SetUp;
    co_return base::Status{};
  }

  // TEARDOWN, a new connection, DESCRIBE and SETUP of the same media over TCP.
  awaitable<base::Status> restartOverTCP() {
    if (!requests->SessionID().empty() && connected() && baseURL) {
      co_await conn->Write(makeRequest("TEARDOWN", *baseURL).Serialize());
    }
    closeConn();
    closeUDP();
    // A new connection may bring a new challenge; answer it afresh.
    requests->Reset();
    optionsBeforeEach = false;
    chosen = Protocol::TCP;
    auto desc = co_await describe(authURL);
    if (!desc) co_return base::Fail(desc.error());
    if (mediaIndex >= desc->SDP.Medias.size()) co_return base::Fail("the media is gone from the session description");
    co_return co_await setupTCP(desc->BaseURL, desc->SDP.Medias[mediaIndex]);
  }

  std::optional<asio::ip::address> peerAddress() const {
    auto ep = conn->Remote();
    if (!ep) return std::nullopt;
    return ep->address();
  }

  base::Result<std::pair<int, int>> openUDPPair() {
    // Same family and interface as the RTSP connection, which is where the
    // camera will send.
    auto local = conn->Local();
    if (!local) return base::Fail(NetError("", asio::error::eof));
    return udpRx->Open(local->address());
  }

  awaitable<base::Status> play() {
    if (state != State::SetUp || !baseURL) co_return base::Fail("no media has been set up");
    if (chosen == Protocol::UDP) co_await udpRx->OpenPath(payloadType.value_or(0));
    if (auto st = co_await sendPlay(); !st) co_return st;
    state = State::Playing;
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

  // ---- playing ----

  void enqueue(std::string msg) {
    outQueue.push_back(std::move(msg));
    writeWake->cancel();
  }

  void sendKeepAlive(bool repeated) {
    Request req = makeRequest(getParameterSupported ? "GET_PARAMETER" : "OPTIONS", *baseURL);
    keepAlives.Sent(requests->LastCSeq(), repeated);
    enqueue(req.Serialize());
  }

  void onKeepAliveReply(const Response& res) {
    if (!keepAlives.ShouldRepeat(res)) return;
    if (auto again = requests->Answer(res, authURL, true); again && *again) sendKeepAlive(true);
  }

  awaitable<base::Error> reader() {
    while (true) {
      Inbound in = drain();
      for (auto& answer : in.Answers) enqueue(std::move(answer));
      if (in.Error) co_return *in.Error;
      if (in.Reply) {
        onKeepAliveReply(*in.Reply);
        continue;
      }
      if (auto e = co_await conn->Fill(std::nullopt)) co_return *e;
    }
  }

  awaitable<base::Error> writer() {
    while (true) {
      while (!outQueue.empty()) {
        if (auto e = co_await conn->Write(outQueue.front())) co_return *e;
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
      LivenessFacts facts{chosen, automatic, udpRx->AnyPacket(), playAt, lastFrame, udpRx->LastPacket()};
      switch (CheckLiveness(facts, Clock::now(), readTimeout)) {
        case Liveness::Alive: break;
        case Liveness::SwitchToTCP: co_return base::WithDetail<SwitchToTCP>("switch to TCP");
        case Liveness::TCPTimeout: co_return TimeoutError("TCP timeout");
        case Liveness::UDPTimeout: co_return TimeoutError("UDP timeout");
      }
    }
  }

  awaitable<base::Error> keepAlive() {
    const base::Duration period = KeepAlivePeriod(requests->SessionTimeout());
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (true) {
      t.expires_after(period);
      co_await t.async_wait(tuple_awaitable);
      sendKeepAlive(false);
    }
  }

  awaitable<base::Error> closed() {
    // Close may have come while nothing waited on the signal (during a switch).
    if (state != State::Closing) co_await closeSignal->async_wait(tuple_awaitable);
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
    const ConsoleSink ucon = [this](std::string_view line) { console(line); };
    auto one = [](auto&& v) { return std::visit([](auto& e) { return base::Error(e); }, v); };
    std::optional<base::Error> reason;
    while (!reason) {
      if (chosen == Protocol::TCP) {
        reason = one(co_await (reader() || writer() || liveness() || keepAlive() || closed()));
        break;
      }
      auto end = one(co_await (reader() || writer() || liveness() || keepAlive() || udpRx->Run(payloadType.value_or(0x80), onPacket, ucon) ||
                               closed()));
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
    using State = Impl::State;
    if (impl->state == State::Ended || impl->state == State::Closing) return;
    if (impl->state == State::Playing) {
      impl->state = State::Closing;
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

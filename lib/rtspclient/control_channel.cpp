/*
 * Runs RTSP requests over a connection that is dialled when a request finds it closed. Describe
 * repeats optionsThenDescribe until a reply is no redirect; its requests go through RoundTrip to
 * exchange, which writes one, then alternates Drain and Fill until a reply turns up. Failed reads
 * and writes end in fail, which hangs up and keeps the error, so that later RoundTrip calls return
 * it at once. Hangup drops the connection and session state but leaves that error in place.
 */
#include "lib/rtspclient/control_channel.h"

#include <fmt/format.h>

#include "lib/rtspclient/errors.h"

namespace vistrel::rtspclient {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

// Nothing is set up while describing, so nothing that arrives is anyone's.
void dropFrame(const InterleavedFrame&) {}

}  // namespace

bool IsBadStatus(int code) { return code < 200 || code >= 300; }

base::Error BadStatus(const Response& r, std::string method) {
  return base::WithDetail<StatusError>(fmt::format("bad status code: {} ({})", r.StatusCode, r.Reason), r.StatusCode,
                                       r.Reason, std::move(method));
}

ControlChannel::ControlChannel(asio::any_io_executor ex, const SessionSettings& settings, base::Duration readTimeout,
                               base::Duration writeTimeout)
    : conn_(std::move(ex), Connection::Settings{readTimeout, writeTimeout, settings.ExtraCAFile, settings.Resolve}),
      requests_(settings.UserAgent),
      userAgent_(settings.UserAgent),
      readTimeout_(readTimeout),
      address_(settings.Address) {}

// Only the bytes reported as used leave the buffer, so a message cut short can be completed by a
// later Fill.
Inbound ControlChannel::Drain(const FrameSink& onFrame) {
  Inbound in = TakeInbound(conn_.Buffered(), onFrame, userAgent_);
  conn_.Consume(in.Consumed);
  return in;
}

void ControlChannel::Hangup() {
  // TEARDOWN needs the session ID, so it is made before the reset below; without a session, an
  // open connection or a URL there is nothing to send.
  if (!requests_.SessionID().empty() && conn_.IsOpen() && sessionURL_) {
    conn_.TryWrite(requests_.Make("TEARDOWN", *sessionURL_).Serialize());
  }
  conn_.Close();
  // A new connection may bring a new challenge; it is answered afresh.
  requests_.Reset();
  optionsBeforeEach_ = false;
}

base::Result<Response> ControlChannel::fail(base::Error err) {
  Hangup();
  // Nothing clears this again, so a broken channel stays broken and does not redial.
  broken_ = err;
  return base::Fail(std::move(err));
}

std::optional<asio::ip::address> ControlChannel::Local() const {
  auto ep = conn_.Local();
  if (!ep) return std::nullopt;
  return ep->address();
}

std::optional<asio::ip::address> ControlChannel::Peer() const {
  auto ep = conn_.Remote();
  if (!ep) return std::nullopt;
  return ep->address();
}

awaitable<base::Result<Response>> ControlChannel::RoundTrip(std::string method, const base::URL& u, Headers extra,
                                                            const FrameSink& onFrame) {
  if (broken_) co_return base::Fail(*broken_);
  // Goes straight to exchange, so the extra OPTIONS does not trigger another. Its status is not
  // looked at; only a failed exchange stops the request.
  if (optionsBeforeEach_ && method != "OPTIONS") {
    auto r = co_await exchange("OPTIONS", u, {}, onFrame);
    if (!r) co_return r;
  }
  co_return co_await exchange(std::move(method), u, std::move(extra), onFrame);
}

awaitable<base::Result<Response>> ControlChannel::exchange(std::string method, const base::URL& u, Headers extra,
                                                           const FrameSink& onFrame) {
  if (!conn_.IsOpen()) {
    // A failed dial does not go through fail, so the channel is not marked broken and a later
    // request dials again.
    if (auto e = co_await conn_.Dial(u.scheme, address_)) co_return base::Fail(*e);
  }
  for (int attempt = 0;; ++attempt) {
    // Made anew for each attempt, so that the repeat can carry the answer to the challenge.
    Request req = requests_.Make(method, u);
    for (const auto& [k, v] : extra.Fields()) req.Header.Add(k, v);
    if (auto e = co_await conn_.Write(req.Serialize())) co_return fail(*e);
    // One deadline covers the whole wait for this attempt's reply: frames that keep coming do not
    // extend it, so a camera that streams but does not reply still times out.
    auto deadline = Clock::now() + readTimeout_;
    std::optional<Response> res;
    while (!res) {
      Inbound in = Drain(onFrame);
      for (auto& answer : in.Answers) {
        if (auto e = co_await conn_.Write(answer)) co_return fail(*e);
      }
      // Checked before the reply, so an error found in the same bytes wins.
      if (in.Error) co_return fail(*in.Error);
      if (in.Reply) {
        res = std::move(in.Reply);
        break;
      }
      if (auto e = co_await conn_.Fill(deadline)) co_return fail(*e);
    }
    requests_.Read(*res);
    // A challenge is answered once per request; a 401 to the repeated
    // request is final. Nonces expire after hours of keep-alives, so a
    // stale one is answered again.
    if (attempt == 0) {
      auto again = requests_.Answer(*res, u, false);
      if (!again) co_return base::Fail(again.error());
      if (*again) continue;
    }
    co_return std::move(*res);
  }
}

// OPTIONS, then DESCRIBE's reply, whatever its status.
awaitable<base::Result<Response>> ControlChannel::optionsThenDescribe(const base::URL& u) {
  // A named sink, since the coroutines below take it by reference and use it across their
  // suspensions.
  const FrameSink none = dropFrame;
  auto opt = co_await RoundTrip("OPTIONS", u, {}, none);
  if (!opt) co_return opt;
  // RFC 2326 §10.1 leaves OPTIONS optional; a camera without it answers 404.
  if (opt->StatusCode == 404) {
    optionsBeforeEach_ = true;
  } else if (IsBadStatus(opt->StatusCode)) {
    co_return base::Fail(BadStatus(*opt, "OPTIONS"));
  } else if (auto pub = opt->Header.Get("Public")) {
    getParameterSupported_ = pub->find("GET_PARAMETER") != std::string_view::npos;
  }
  Headers h;
  h.Add("Accept", "application/sdp");
  co_return co_await RoundTrip("DESCRIBE", u, std::move(h), none);
}

awaitable<base::Result<Description>> ControlChannel::Describe(const base::URL& start) {
  base::URL u = start;
  authURL_ = u;
  for (int redirects = 0;; ++redirects) {
    auto res = co_await optionsThenDescribe(u);
    if (!res) co_return base::Fail(res.error());
    auto next = RedirectTarget(*res, u);
    if (!next) co_return base::Fail(next.error());
    if (*next) {
      // The counter holds the redirects already followed: the fifth is taken with it at 4, the
      // sixth fails at 5.
      if (redirects >= 5) co_return base::Fail("too many redirects");
      u = std::move(**next);
      authURL_ = u;
      // The new address may be another camera: a fresh connection and state.
      Hangup();
      std::string port = u.Port().empty() ? "554" : u.Port();
      address_ = u.Hostname() + ":" + port;
      continue;
    }
    if (IsBadStatus(res->StatusCode)) co_return base::Fail(BadStatus(*res, "DESCRIBE"));
    auto desc = ReadDescription(*res, u);
    if (!desc) co_return base::Fail(desc.error());
    sessionURL_ = desc->BaseURL;
    co_return std::move(*desc);
  }
}

}  // namespace vistrel::rtspclient

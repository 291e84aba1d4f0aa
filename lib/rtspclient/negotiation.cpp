#include "lib/rtspclient/negotiation.h"

#include <fmt/format.h>

#include "lib/rtspclient/connection.h"
#include "lib/rtspclient/control.h"
#include "lib/rtspclient/errors.h"
#include "lib/rtspclient/transport_header.h"

namespace vistrel::rtspclient {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Nothing is set up yet, so nothing that arrives can be a track's.
const FrameSink kDropFrames = [](const InterleavedFrame&) {};

awaitable<base::Result<Response>> sendSetup(ControlChannel& chan, const base::URL& base, const Media& media,
                                            const TransportSpec& offer) {
  auto target = ControlURL(base, media.Control);
  if (!target) co_return base::Fail(target.error());
  Headers h;
  h.Add("Transport", offer.Header());
  co_return co_await chan.RoundTrip("SETUP", *target, std::move(h), kDropFrames);
}

base::Result<TransportSpec> readTransport(const Response& res) {
  if (IsBadStatus(res.StatusCode)) return base::Fail(BadStatus(res, "SETUP"));
  auto th = res.Header.Get("Transport");
  auto got = th ? ParseTransportHeader(*th) : std::nullopt;
  if (!got) return base::Fail("transport header is missing or invalid");
  return *got;
}

bool isOptional(const std::vector<bool>& optional, std::size_t i) { return i < optional.size() && optional[i]; }

// An optional media whose SETUP the camera answered with an error status
// (an audio codec it will not send, a stream it has no bandwidth for) is
// left out; the session it set up so far stays valid (RFC 2326 §10.4: a
// failed SETUP changes no state).
bool refuse(Negotiation& n, const std::vector<bool>& optional, std::size_t i, const Response& res) {
  if (!isOptional(optional, i) || !IsBadStatus(res.StatusCode)) return false;
  base::Error why = BadStatus(res, "SETUP");
  std::string msg = fmt::format("track {} refused: {}", i, why.Message());
  n.Refused.push_back(base::Error(std::move(msg), std::move(why), std::make_shared<const TrackRefused>(i)));
  return true;
}

base::Status anyKept(const Negotiation& n) {
  if (!n.Kept.empty()) return {};
  if (!n.Refused.empty()) return base::Fail(n.Refused.back());
  return base::Fail("no track to set up");
}

awaitable<base::Result<Negotiation>> setupTCP(ControlChannel& chan, const base::URL& base,
                                              const std::vector<Media>& medias, const std::vector<bool>& optional) {
  Negotiation n{base, InterleavedTransport{}, {}, {}};
  auto& t = std::get<InterleavedTransport>(n.Transport);
  for (std::size_t i = 0; i < medias.size(); ++i) {
    TransportSpec offer;
    offer.Interleaved = {int(2 * i), int(2 * i + 1)};
    auto res = co_await sendSetup(chan, base, medias[i], offer);
    if (!res) co_return base::Fail(res.error());
    if (refuse(n, optional, i, *res)) continue;
    auto got = readTransport(*res);
    if (!got) co_return base::Fail(got.error());
    if (got->Proto != Protocol::TCP) co_return base::Fail("server wants to use the UDP transport protocol");
    t.Channels.push_back(got->Interleaved);
    n.Kept.push_back(i);
  }
  if (auto st = anyKept(n); !st) co_return base::Fail(st.error());
  chan.SetSessionURL(base);
  co_return n;
}

}  // namespace

awaitable<base::Result<Negotiation>> RestartOverTCP(ControlChannel& chan, const std::vector<std::size_t>& places,
                                                    const std::vector<bool>& optional) {
  chan.Hangup();
  auto desc = co_await chan.Describe(chan.AuthURL());
  if (!desc) co_return base::Fail(desc.error());
  std::vector<Media> medias;
  for (auto place : places) {
    if (place >= desc->SDP.Medias.size()) co_return base::Fail("the media is gone from the session description");
    medias.push_back(desc->SDP.Medias[place]);
  }
  co_return co_await setupTCP(chan, desc->BaseURL, medias, optional);
}

awaitable<base::Result<Negotiation>> Negotiate(asio::any_io_executor ex, ControlChannel& chan,
                                               const NegotiationRequest& req, const ConsoleSink& console) {
  // The automatic choice: UDP, except over rtsps, whose media should stay
  // inside the protected connection.
  const bool automatic = !req.Wanted;
  const Protocol proto = req.Wanted.value_or(req.Scheme == "rtsps" ? Protocol::TCP : Protocol::UDP);
  if (proto == Protocol::TCP) co_return co_await setupTCP(chan, req.BaseURL, req.Medias, req.Optional);

  Negotiation n{req.BaseURL, UDPPath{}, {}, {}};
  auto& path = std::get<UDPPath>(n.Transport);
  for (std::size_t i = 0; i < req.Medias.size(); ++i) {
    // Same family and interface as the RTSP connection, which is where the
    // camera will send.
    auto local = chan.Local();
    if (!local) co_return base::Fail(NetError("", asio::error::eof));
    auto rx = std::make_unique<UDPReceiver>(ex);
    auto ports = rx->Open(*local);
    if (!ports) co_return base::Fail(ports.error());
    TransportSpec offer;
    offer.Proto = Protocol::UDP;
    offer.ClientPorts = *ports;
    auto res = co_await sendSetup(chan, req.BaseURL, req.Medias[i], offer);
    if (!res) co_return base::Fail(res.error());
    // RFC 2326 §11.4.15: 461, the transport is not supported. Before any
    // track is set up the same connection can still be asked for TCP.
    if (res->StatusCode == 461 && automatic) {
      console("switching to TCP because server requested it");
      if (n.Kept.empty()) co_return co_await setupTCP(chan, req.BaseURL, req.Medias, req.Optional);
      co_return co_await RestartOverTCP(chan, req.Places, req.Optional);
    }
    if (refuse(n, req.Optional, i, *res)) continue;
    auto got = readTransport(*res);
    if (!got) co_return base::Fail(got.error());
    if (got->Proto == Protocol::TCP) {
      if (!automatic) co_return base::Fail("server wants to use the TCP transport protocol");
      // The camera set up something other than what was asked: start over
      // cleanly on a new connection rather than mix the two.
      console("switching to TCP because server requested it");
      co_return co_await RestartOverTCP(chan, req.Places, req.Optional);
    }
    if (!got->ServerPorts) {
      if (!automatic) co_return base::Fail("server ports are missing from the Transport header");
      // Without its ports nothing from the camera could be told from a
      // stranger's datagrams; TCP needs none.
      console("server gave no UDP ports, switching to TCP");
      co_return co_await RestartOverTCP(chan, req.Places, req.Optional);
    }
    auto peer = chan.Peer();
    if (!peer) co_return base::Fail("EOF");
    rx->Expect(*peer, *got->ServerPorts);
    path.Ports.ClientPorts.push_back(*ports);
    path.Ports.ServerPorts.push_back(*got->ServerPorts);
    path.Receivers.push_back(std::move(rx));
    n.Kept.push_back(i);
  }
  if (auto st = anyKept(n); !st) co_return base::Fail(st.error());
  chan.SetSessionURL(req.BaseURL);
  co_return n;
}

Negotiated Summary(const SettledTransport& t) {
  if (const auto* udp = std::get_if<UDPPath>(&t)) return udp->Ports;
  return std::get<InterleavedTransport>(t);
}

}  // namespace vistrel::rtspclient

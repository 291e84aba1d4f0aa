#pragma once
// SETUP of a session's tracks with the transport choice (RFC 2326 §10.4,
// §12.39): one SETUP per track, all on one transport, interleaved channels
// 2i and 2i+1 for the i-th track, or a UDP port pair per track. Under the
// automatic choice a camera that refuses UDP (461), answers with TCP, or
// gives no ports of its own is asked again over TCP. The outcome is one
// value: the transport it settled on.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/base/url.h"
#include "lib/rtspclient/console.h"
#include "lib/rtspclient/control_channel.h"
#include "lib/rtspclient/sdp.h"
#include "lib/rtspclient/session.h"
#include "lib/rtspclient/udp_receiver.h"

namespace vistrel::rtspclient {

// The UDP side as it plays: the ports and each track's receiver.
struct UDPPath {
  UDPTransport Ports;
  std::vector<std::unique_ptr<UDPReceiver>> Receivers;  // one per track, never null
};

using SettledTransport = std::variant<InterleavedTransport, UDPPath>;

struct Negotiation {
  base::URL BaseURL;  // where PLAY goes; starting over may move it
  SettledTransport Transport;  // for the kept medias, in their order
  // The indices of the request's medias that are set up, in order; an
  // optional media the camera refused is missing here and listed in
  // Refused with TrackRefused naming its index.
  std::vector<std::size_t> Kept;
  std::vector<base::Error> Refused;
};

struct NegotiationRequest {
  base::URL BaseURL;
  std::vector<Media> Medias;                // one per track, in order
  std::vector<std::size_t> Places;          // each media's index in the description
  std::optional<Protocol> Wanted;           // unset: the automatic choice
  std::string Scheme;                       // rtsps keeps the automatic choice on TCP
  // Per media, whether a refused SETUP leaves it out rather than failing
  // all; shorter than Medias: the rest are required.
  std::vector<bool> Optional;
};

boost::asio::awaitable<base::Result<Negotiation>> Negotiate(boost::asio::any_io_executor ex, ControlChannel& chan,
                                                            const NegotiationRequest& req, const ConsoleSink& console);

// Starts over on TCP: TEARDOWN, a new connection, DESCRIBE, and SETUP of
// the medias found at `places` of the new description (`optional` as in
// the request).
boost::asio::awaitable<base::Result<Negotiation>> RestartOverTCP(ControlChannel& chan,
                                                                 const std::vector<std::size_t>& places,
                                                                 const std::vector<bool>& optional);

// What the caller is told.
Negotiated Summary(const SettledTransport& t);

}  // namespace vistrel::rtspclient

#pragma once
// One RTSP session with a camera, run as coroutines on the caller's
// executor. Its parts: the control channel (control_channel.h: the
// connection, requests and answers, redirects, authentication), the
// negotiation (negotiation.h: SETUP of every track with the transport
// choice and its fallbacks, settling on one transport), and the playing
// phase (playing.h: receiving, keep-alives and liveness). This file runs
// them in turn and holds the session's one state.
//
// Every network wait is bounded by the read or write timeout. When the
// coroutine awaiting an operation is cancelled (terminal cancellation
// through its cancellation slot), the operation returns at once with
// CanceledError (errors.h) and the session has ended: TEARDOWN went out
// best-effort and the sockets are closed, since an exchange cut off
// halfway leaves the connection in no known state.
//
// The executor runs one thing at a time (an io_context run by one thread,
// or a strand): the parts share their state without locks. A session is
// used from that executor and destroyed before its io_context.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/base/duration.h"
#include "lib/base/error.h"
#include "lib/base/url.h"
#include "lib/rtspclient/console.h"
#include "lib/rtspclient/description.h"
#include "lib/rtspclient/rtcp.h"
#include "lib/rtspclient/rtp.h"
#include "lib/rtspclient/sdp.h"
#include "lib/rtspclient/transport_header.h"

namespace vistrel::rtspclient {

inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(10);

// The addresses of a host name, as text. It runs on a thread of its own
// and may block; the session stops waiting for it at its deadline or when
// cancelled, and never waits for the thread.
using Resolver = std::function<base::Result<std::vector<std::string>>(const std::string& host)>;

// The system's resolver (getaddrinfo).
base::Result<std::vector<std::string>> ResolveHost(const std::string& host);

// The text of CanceledError().
inline constexpr std::string_view kCanceled = "context canceled";

struct SessionSettings {
  std::string Scheme;   // "rtsp" or "rtsps"; anything else fails the first request
  std::string Address;  // host ":" port; an IPv6 host may come unbracketed
  base::Duration ReadTimeout{};   // zero: kDefaultTimeout
  base::Duration WriteTimeout{};  // zero: kDefaultTimeout
  // Unset: the automatic choice, UDP for rtsp and TCP for rtsps, falling
  // back to TCP when the camera refuses UDP or no packet comes through.
  std::optional<Protocol> Transport;
  ConsoleSink Console;                // unset: standard error
  // Unset: a console line per gap ("3 RTP packets lost"); a caller that
  // keeps its own tally and summarises it takes them here instead.
  LossSink OnLoss;
  std::string UserAgent = "vistrel";
  // Extra trust anchors for rtsps besides the system store (tests).
  std::string ExtraCAFile;
  // Unset: ResolveHost. Literal addresses never reach it.
  Resolver Resolve;
};

// Called on the session's executor, in sequence order per track.
using PacketCallback = std::function<void(const RTPPacket&)>;

// Called on the session's executor with each sender report of a track,
// over UDP and interleaved alike.
using SenderReportCallback = std::function<void(const SenderReport&)>;

// One media of the description to receive.
struct Track {
  rtspclient::Media Media;
  std::uint8_t PayloadType = 0;
  PacketCallback OnPacket;
  SenderReportCallback OnSenderReport;  // may be unset
  // A track the session can do without: when the camera refuses its SETUP
  // the others play, and Refused() says why. The first track never is.
  bool Optional = false;
};

// What SETUP settled on, for all tracks alike, in the order of the tracks.
struct InterleavedTransport {
  std::vector<std::pair<int, int>> Channels;  // RTP and RTCP channel of each track
};
struct UDPTransport {
  std::vector<std::pair<int, int>> ClientPorts;  // ours, RTP and RTCP
  std::vector<std::pair<int, int>> ServerPorts;  // the camera's
};
using Negotiated = std::variant<InterleavedTransport, UDPTransport>;

enum class SessionState {
  Idle,     // nothing set up yet
  SetUp,    // the tracks are set up, PLAY not yet answered
  Playing,  // the playing phase runs (a switch from UDP to TCP stays here)
  Ended,    // finished; EndReason says why
};

class Session {
 public:
  Session(boost::asio::any_io_executor ex, SessionSettings settings);
  // Close().
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // OPTIONS then DESCRIBE, following redirects. `u` may carry user
  // information: it answers authentication challenges and is never sent.
  boost::asio::awaitable<base::Result<Description>> Describe(base::URL u);
  // Sets up every track, one SETUP each, all on one transport; returns it.
  // Under the automatic choice the camera's refusal of UDP starts over on
  // TCP, and the value says which transport it came to. The value lists
  // only the tracks that are set up: an optional track whose SETUP the
  // camera refused is left out (Refused()), the others keep their order.
  boost::asio::awaitable<base::Result<Negotiated>> Setup(base::URL baseURL, std::vector<Track> tracks);
  // PLAY, then receive until the session ends, and return why it ended.
  // The packet callbacks outlive the automatic switch from UDP to TCP.
  boost::asio::awaitable<base::Error> Play();
  // Ends the session ("terminated"): TEARDOWN without waiting for its reply,
  // sockets closed. An operation still awaited returns promptly. Safe to
  // call twice; call it on the session's executor, never from a callback.
  void Close();
  // The least time between two reads of the RTSP connection while it plays.
  // Zero, the start, reads each packet as it lands. A longer period lets
  // what lands meanwhile gather in the kernel and be taken in one read:
  // one wake-up per period instead of one per packet (a camera's sound
  // alone sends one every 20 ms), at the price of arrival times up to a
  // period late. Through TLS media is read as it lands whatever the
  // period. Over UDP the first track is read as it lands, and once the
  // period is positive the other tracks are read with it (and at least
  // every UDPReceiver::kQuietCheck), their packets keeping the arrival
  // times the kernel gave them (RTPPacket::Arrival). Takes effect at the
  // next read; may be called from a callback.
  void SetReadPace(base::Duration period);

  SessionState State() const;
  // The transport the tracks are set up on, unset before Setup. Under the
  // automatic choice it turns from UDP to TCP when Play switches.
  std::optional<Protocol> InUse() const;
  // The optional tracks the camera refused to set up, each with the
  // TrackRefused detail (errors.h) naming it and the camera's StatusError.
  std::vector<base::Error> Refused() const;
  // Why the session ended; set once State() is Ended.
  std::optional<base::Error> EndReason() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vistrel::rtspclient

#pragma once
// One RTSP session with a camera: its own io_context thread runs the
// connection; the blocking calls below hand work to it and wait. Inside,
// the parts are the connection (connection.h: dial, TLS, reads and writes
// with their deadlines), the requester (requester.h: CSeq, the session and
// authentication), the reply to DESCRIBE (description.h), what arrives on
// the connection (inbound.h), the UDP receiver (udp_receiver.h),
// keep-alives (keep_alive.h) and liveness (liveness.h). This file runs
// them: round trips, redirects, SETUP with its transport choice, PLAY and
// the playing tasks, all driven by one state. Every network wait is
// bounded by the read or write timeout, and every blocking call returns at
// once when its context ends: the session has then ended too ("context
// canceled"), since an exchange cut off halfway leaves the connection in no
// known state.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/duration.h"
#include "lib/base/error.h"
#include "lib/base/url.h"
#include "lib/rtspclient/console.h"
#include "lib/rtspclient/description.h"
#include "lib/rtspclient/rtp.h"
#include "lib/rtspclient/sdp.h"
#include "lib/rtspclient/transport_header.h"

namespace vistrel::rtspclient {

inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(10);

// The addresses of a host name, as text. It runs on a thread of its own
// and may block; the session stops waiting for it at its deadline.
using Resolver = std::function<base::Result<std::vector<std::string>>(const std::string& host)>;

// The system's resolver (getaddrinfo).
base::Result<std::vector<std::string>> ResolveHost(const std::string& host);

// What a blocking call returns when its context ended first.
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
  std::string UserAgent = "vistrel";
  // Extra trust anchors for rtsps besides the system store (tests).
  std::string ExtraCAFile;
  // Unset: ResolveHost.
  Resolver Resolve;
};

using PacketCallback = std::function<void(const RTPPacket&)>;

class Session {
 public:
  explicit Session(SessionSettings settings);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the worker thread; touches no network.
  base::Status Start();
  // OPTIONS then DESCRIBE, following redirects. `u` may carry user
  // information: it answers authentication challenges and is never sent.
  base::Result<Description> Describe(const base::Context& ctx, const base::URL& u);
  base::Status Setup(const base::Context& ctx, const base::URL& baseURL, const Media& media);
  // Registers before Play; called on the worker thread, in order. The
  // registration outlives the automatic switch from UDP to TCP.
  void OnPacket(const Media& media, std::uint8_t payloadType, PacketCallback cb);
  base::Status Play(const base::Context& ctx);
  // Blocks until the session has ended and returns why.
  base::Error Wait();
  // Done once the session has ended.
  base::Context Ended() const;
  // Ends the session ("terminated"), sends TEARDOWN without awaiting the
  // reply, and stops the worker. Safe to call twice; never from a callback.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vistrel::rtspclient

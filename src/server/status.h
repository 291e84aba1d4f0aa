#pragma once
// The status record: the one machine-readable view of the bridge, and its
// JSON form as the player page and other clients read it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "lib/base/error.h"
#include "src/server/metrics.h"

namespace vistrel::server {

struct Status {
  std::string State;
  bool Connected = false;
  std::string RTSPURL;
  std::string Transport;
  std::optional<std::chrono::system_clock::time_point> ConnectedAt;
  double UptimeSeconds = 0;
  std::int64_t ReconnectCount = 0;
  std::optional<std::string> LastError;
  std::int64_t SegmentsServed = 0;
  std::int64_t BytesServed = 0;
  // The transport an attempt's tracks are set up on ("tcp" or "udp"; what
  // "auto" came to); unset, and left out of the record, between attempts.
  std::optional<std::string> TransportInUse;
  // The camera's sound an attempt carries ("aac", "pcma", "pcmu", "opus");
  // unset, and left out of the record, when it carries none.
  std::optional<std::string> AudioCodec;
  // The camera offers that sound yet has sent none in the attempt's first
  // 10 s (a microphone switched off): the track carries silence. In the
  // record only when true.
  bool AudioMissing = false;
};

class StatusProvider {
 public:
  virtual ~StatusProvider() = default;
  // Called from request threads, several at a time; returns a consistent
  // snapshot.
  virtual Status GetStatus() = 0;
  // The counters behind "/metrics", called like GetStatus. The default
  // carries what the status record tells and zero for the rest; a provider
  // that counts more overrides it.
  virtual Metrics GetMetrics();
};

// One JSON object, keys in field order, no white space, one line feed after
// it. Fails only for a non-finite uptime or a year outside 0..9999.
base::Result<std::string> EncodeStatus(const Status& s);

// Pieces of the encoding, exposed for their own tests.
std::string JSONString(std::string_view s);
base::Result<std::string> JSONNumber(double v);
// RFC 3339 in the machine's local zone with up to nine fraction digits.
base::Result<std::string> RFC3339Local(std::chrono::system_clock::time_point t);

}  // namespace vistrel::server

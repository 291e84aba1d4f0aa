#pragma once
// Typed details that leave the RTSP client library inside its errors, so
// that callers decide by facts (a status code, a system error) and never by
// a message's text.

#include <cstddef>
#include <string>

#include "lib/base/error.h"

namespace vistrel::rtspclient {

// The camera answered a request with a status outside 2xx.
struct StatusError : base::ErrorDetail {
  int StatusCode = 0;
  std::string Reason;
  std::string Method;
  StatusError(int code, std::string reason, std::string method)
      : StatusCode(code), Reason(std::move(reason)), Method(std::move(method)) {}
};

// The camera refused the SETUP of an optional track, which the session
// went on without; `Track` is its index in the list given to Setup.
struct TrackRefused : base::ErrorDetail {
  std::size_t Track = 0;
  explicit TrackRefused(std::size_t track) : Track(track) {}
};

// The peer answered in HTTP, not RTSP: the address is a web server's (often
// the camera's own configuration page), not its RTSP port.
struct HTTPAnswer : base::ErrorDetail {};

// The operation's awaiting coroutine was cancelled: the session has ended,
// and no fault of the camera's is implied.
struct Canceled : base::ErrorDetail {};

inline base::Error CanceledError() { return base::WithDetail<Canceled>("context canceled"); }

}  // namespace vistrel::rtspclient

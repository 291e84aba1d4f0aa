#pragma once
// Typed details that leave the RTSP client library inside its errors, so
// that callers decide by facts (a status code, a system error) and never by
// a message's text.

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

// The operation's awaiting coroutine was cancelled: the session has ended,
// and no fault of the camera's is implied.
struct Canceled : base::ErrorDetail {};

inline base::Error CanceledError() { return base::WithDetail<Canceled>("context canceled"); }

}  // namespace vistrel::rtspclient

#pragma once
// What the camera sent on the RTSP connection, taken from the front of the
// read buffer (pure): interleaved frames are handed on as they come, the
// first response ends the take, and a request from the camera is answered
// (OPTIONS, which RFC 2326 §10.1 lets a server send to probe the client) or
// ends the session.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/rtspclient/message.h"

namespace vistrel::rtspclient {

struct Inbound {
  std::size_t Consumed = 0;            // bytes the caller may drop
  std::optional<Response> Reply;       // the camera's response, when one came
  std::optional<base::Error> Error;    // the bytes cannot go on
  std::vector<std::string> Answers;    // what to send back, in order
};

using FrameSink = std::function<void(const InterleavedFrame&)>;

// Frames reach `onFrame` before the call returns, while their payloads
// still point into `buffered`.
Inbound TakeInbound(std::span<const std::uint8_t> buffered, const FrameSink& onFrame, std::string_view userAgent);

}  // namespace vistrel::rtspclient

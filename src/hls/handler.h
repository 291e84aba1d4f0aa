#pragma once
// The program's answers to HLS requests, read from the muxer's snapshots:
// which file a name means, blocking playlist reloads and preload hints held
// on the muxer's wait, the 404 and 503 rules, Content-Type and
// Cache-Control.

#include <boost/asio/awaitable.hpp>

#include "lib/http/handler.h"
#include "lib/hlsmux/muxer.h"

namespace vistrel::hls {

// Answers one request; `req.path` is the path below the HLS mount. Holds
// playlist and part requests on the muxer's wait, and ends at once when the
// awaiting coroutine is cancelled.
boost::asio::awaitable<void> Serve(hlsmux::Muxer& muxer, http::Request& req, http::Response& resp);

}  // namespace vistrel::hls

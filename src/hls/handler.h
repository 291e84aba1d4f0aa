#pragma once
// The program's answers to HLS requests, read from the muxer's snapshots:
// which file a name means, blocking playlist reloads and preload hints held
// on the muxer's wait, the 404 and 503 rules, Content-Type and
// Cache-Control.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/http/handler.h"
#include "lib/hlsmux/muxer.h"

namespace vistrel::hls {

// RFC 8216bis §6.2.5.2: a blocking reload's parameters, from the raw query.
struct Reload {
  std::optional<std::uint64_t> msn;
  std::optional<std::uint64_t> part;
};

// Nothing asked when the query asks for no blocking; nullopt for values
// that are not numbers or a part without a segment.
std::optional<Reload> ParseReload(std::string_view rawQuery);

// Answers one request; `req.path` is the path below the HLS mount. Holds
// playlist and part requests on the muxer's wait, and ends at once when the
// awaiting coroutine is cancelled.
boost::asio::awaitable<void> Serve(hlsmux::Muxer& muxer, http::Request& req, http::Response& resp);

// What the handler forwarded to a muxer: requests, and the body bytes of
// their answers (HEAD counts no body). Read by monitoring on any thread.
struct Served {
  std::atomic<std::int64_t> requests{0};
  std::atomic<std::int64_t> bytes{0};
};

// The "/hls/" handler: answers from the muxer that `current` yields, and
// "Stream not ready" when it yields none; every answer a muxer gave is
// counted in `served` when it ends, however it ends.
http::HandlerPtr NewHandler(std::function<std::shared_ptr<hlsmux::Muxer>()> current,
                            std::shared_ptr<Served> served);

}  // namespace vistrel::hls

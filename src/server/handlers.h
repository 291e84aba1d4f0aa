#pragma once
// The request handlers behind the routes: the player page, the HLS slot and
// the status record.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "lib/http/handler.h"
#include "src/server/status.h"

namespace vistrel::server {

class Handlers {
 public:
  // `statusProvider` is not owned and must outlive the handlers.
  explicit Handlers(StatusProvider* statusProvider);
  Handlers(const Handlers&) = delete;
  Handlers& operator=(const Handlers&) = delete;

  // The page for any path (the route in front of it tests the path).
  http::HandlerPtr PlayerHandler() const;
  // Forwards to the installed HLS handler, or 503 "Stream not ready".
  http::HandlerPtr HLSHandler() const;
  // The status record as JSON, whatever the method and query.
  http::HandlerPtr StatusHandler() const;
  // hls.js from the executable, cacheable for good.
  http::HandlerPtr HLSJSHandler() const;
  // The Prometheus text format; `connections` tells the HTTP connections
  // open at the moment of the request.
  http::HandlerPtr MetricsHandler(std::function<std::int64_t()> connections) const;

  // Safe while requests run: each request reads the slot once and keeps the
  // handler it read until it is answered.
  void SetHLSHandler(http::HandlerPtr handler);

 private:
  StatusProvider* statusProvider_;
  // A lock held only to copy or replace the pointer: each request takes one
  // snapshot and keeps it, and no lock is held while a handler runs. (A plain
  // mutex rather than std::atomic<shared_ptr>, whose libstdc++ 12 lock bit the
  // thread sanitizer cannot see.)
  std::shared_ptr<http::Handler> loadHLSHandler() const;
  mutable std::mutex hlsMu_;
  std::shared_ptr<http::Handler> hlsHandler_;
};

std::unique_ptr<Handlers> NewHandlers(StatusProvider* statusProvider);

}  // namespace vistrel::server

#include "src/server/handlers.h"

#include "src/server/assets.h"

namespace vistrel::server {
namespace {

// The assets live for the whole process; an empty owner that still points at
// them marks the chunk as shared (no copy) without managing anything.
http::SharedBytes staticBytes(std::span<const std::uint8_t> bytes) {
  return http::SharedBytes{std::shared_ptr<const void>(std::shared_ptr<const void>(), bytes.data()),
                           bytes};
}

}  // namespace

Handlers::Handlers(StatusProvider* statusProvider) : statusProvider_(statusProvider) {}

std::unique_ptr<Handlers> NewHandlers(StatusProvider* statusProvider) {
  return std::make_unique<Handlers>(statusProvider);
}

http::HandlerPtr Handlers::PlayerHandler() const {
  return http::MakeHandler([](http::Request&, http::Response& resp) -> boost::asio::awaitable<void> {
    auto page = ReadAsset("player.html");
    if (!page) {
      http::WriteError(resp, 500, "Player page not found");
      co_return;
    }
    resp.SetHeader("Content-Type", "text/html; charset=utf-8");
    resp.SetHeader("Cache-Control", "no-cache");
    resp.WriteShared(staticBytes(*page));
  });
}

http::HandlerPtr Handlers::HLSJSHandler() const {
  return http::MakeHandler([](http::Request&, http::Response& resp) -> boost::asio::awaitable<void> {
    auto js = ReadAsset("hls.min.js");
    if (!js) {
      http::WriteError(resp, 404, "404 page not found");
      co_return;
    }
    resp.SetHeader("Content-Type", "text/javascript; charset=utf-8");
    // The path names the pinned version, so the bytes behind it never change.
    resp.SetHeader("Cache-Control", "public, max-age=31536000, immutable");
    resp.SetHeader("X-Content-Type-Options", "nosniff");
    resp.WriteShared(staticBytes(*js));
  });
}

http::HandlerPtr Handlers::HLSHandler() const {
  return http::MakeHandler(
      [this](http::Request& req, http::Response& resp) -> boost::asio::awaitable<void> {
        // One read per request: the handler read here answers the whole
        // request even if another is installed meanwhile.
        std::shared_ptr<http::Handler> h = loadHLSHandler();
        if (!h) {
          http::WriteError(resp, 503, "Stream not ready");
          co_return;
        }
        co_await h->Serve(req, resp);
      });
}

http::HandlerPtr Handlers::StatusHandler() const {
  return http::MakeHandler(
      [this](http::Request&, http::Response& resp) -> boost::asio::awaitable<void> {
        Status s = statusProvider_->GetStatus();
        resp.SetHeader("Content-Type", "application/json");
        resp.SetHeader("Cache-Control", "no-cache");
        auto body = EncodeStatus(s);
        if (body) resp.Write(*body);
        co_return;
      });
}

http::HandlerPtr Handlers::MetricsHandler(std::function<std::int64_t()> connections) const {
  return http::MakeHandler([this, connections = std::move(connections)](
                               http::Request&, http::Response& resp) -> boost::asio::awaitable<void> {
    ProcessMetrics p = ReadProcessMetrics();
    p.httpConnections = connections ? connections() : 0;
    resp.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    resp.SetHeader("Cache-Control", "no-cache");
    resp.Write(RenderMetrics(statusProvider_->GetMetrics(), p));
    co_return;
  });
}

void Handlers::SetHLSHandler(http::HandlerPtr handler) {
  std::lock_guard lk(hlsMu_);
  hlsHandler_.swap(handler);
  // The old handler goes with `handler`, after the lock is released.
}

std::shared_ptr<http::Handler> Handlers::loadHLSHandler() const {
  std::lock_guard lk(hlsMu_);
  return hlsHandler_;
}

}  // namespace vistrel::server

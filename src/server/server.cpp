#include "src/server/server.h"

#include "lib/http/file_limit.h"
#include "lib/http/router.h"
#include "src/log/logger.h"
#include "src/server/assets.h"

namespace vistrel::server {

Server::Server(std::string listenAddr, StatusProvider* statusProvider)
    : listenAddr_(std::move(listenAddr)), handlers_(NewHandlers(statusProvider)) {
  auto router = std::make_shared<http::Router>();

  router->Handle("/", http::MakeHandler(
      [player = handlers_->PlayerHandler()](http::Request& req, http::Response& resp)
          -> boost::asio::awaitable<void> {
        if (req.path != "/") {
          http::WriteError(resp, 404, "404 page not found");
          co_return;
        }
        co_await player->Serve(req, resp);
      }));

  router->Handle("/hls/", http::MakeHandler(
      [hls = handlers_->HLSHandler()](http::Request& req, http::Response& resp)
          -> boost::asio::awaitable<void> {
        // The HLS handler sees paths relative to the subtree; the raw path
        // and the query stay as received.
        if (req.path.size() >= 4 && req.path.starts_with("/hls")) req.path.erase(0, 4);
        if (req.path.empty()) req.path.push_back('/');
        co_await hls->Serve(req, resp);
      }));

  router->Handle("/api/status", handlers_->StatusHandler());
  router->Handle(std::string(kHLSJSPath), handlers_->HLSJSHandler());
  router->Handle("/metrics", handlers_->MetricsHandler([this] {
    return static_cast<std::int64_t>(httpServer_->Connections());
  }));

  http::ServerOptions opt;
  // No route takes a body: small ones are read and ignored, larger get 413.
  opt.bodyLimit = 1024;
  opt.onServeError = [](const base::Error& err) {
    log::Error("HTTP server error: {}", err.Message());
  };
  httpServer_ = std::make_unique<http::HttpServer>(std::move(router), std::move(opt));
}

std::unique_ptr<Server> NewServer(std::string listenAddr, StatusProvider* statusProvider) {
  return std::make_unique<Server>(std::move(listenAddr), statusProvider);
}

base::Status Server::Listen() {
  if (listening_) return {};
  // The connection cap follows the limit, so raise it first: under the
  // usual service soft limit of 1024 a few hundred idle viewers would
  // otherwise leave no descriptor for the status page or the camera.
  http::RaiseOpenFileLimit();
  if (auto st = httpServer_->Listen(listenAddr_); !st) return st;
  listening_ = true;
  log::Info("HTTP server listening on {}", listenAddr_);
  return {};
}

base::Status Server::Start() {
  if (auto st = Listen(); !st) return st;
  httpServer_->Serve();
  return {};
}

base::Status Server::Shutdown() {
  log::Debug("Shutting down HTTP server...");
  return httpServer_->Shutdown(std::chrono::seconds(5));
}

void Server::SetHLSHandler(http::HandlerPtr handler) { handlers_->SetHLSHandler(std::move(handler)); }

}  // namespace vistrel::server

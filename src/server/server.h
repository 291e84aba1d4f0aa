#pragma once
// The program's one listening socket: the player page at "/", the HLS slot
// at "/hls/" and the status record at "/api/status".

#include <cstdint>
#include <memory>
#include <string>

#include "lib/base/error.h"
#include "lib/http/server.h"
#include "src/server/handlers.h"

namespace vistrel::server {

class Server {
 public:
  Server(std::string listenAddr, StatusProvider* statusProvider);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the socket; its failure is returned at once, nothing logged. Once
  // it succeeded, the address is bound and BoundPort() tells the port.
  base::Status Listen();
  // Listens unless Listen already did and starts serving on the HTTP
  // server's own threads; returns at once. Call once.
  base::Status Start();
  // Graceful stop within 5 s: "context deadline exceeded" when connections
  // were still busy then.
  base::Status Shutdown();
  void SetHLSHandler(http::HandlerPtr handler);
  // The address exactly as given to NewServer.
  const std::string& ListenAddr() const { return listenAddr_; }
  // The port actually bound once Listen (or Start) has opened the socket,
  // else 0. Read it on the thread that called Listen, or after Listen.
  std::uint16_t BoundPort() const { return httpServer_->BoundPort(); }

 private:
  std::string listenAddr_;
  bool listening_ = false;
  std::unique_ptr<Handlers> handlers_;
  std::unique_ptr<http::HttpServer> httpServer_;
};

// Opens nothing and cannot fail.
std::unique_ptr<Server> NewServer(std::string listenAddr, StatusProvider* statusProvider);

}  // namespace vistrel::server

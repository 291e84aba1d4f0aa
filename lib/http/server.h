#pragma once
// A small HTTP/1.1 server: one io_context run by a few threads, one coroutine
// per connection, keep-alive, per-phase deadlines and a graceful shutdown.
// Handlers answer through Response, which the server writes after the handler
// returns (adding Date and Content-Length, dropping the body for HEAD).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "lib/base/duration.h"
#include "lib/base/error.h"
#include "lib/http/handler.h"

namespace vistrel::http {

using namespace std::chrono_literals;

struct ServerOptions {
  // From accepting a connection, or from the first byte of a later request,
  // to the end of the request body.
  base::Duration readTimeout = 10s;
  // From the end of the request headers to the end of the answer, the
  // handler's own time included. A handler still running then is cancelled
  // and the connection closed.
  base::Duration writeTimeout = 30s;
  // The wait for the next request on a kept-alive connection.
  base::Duration idleTimeout = 60s;
  int threads = 2;
  // Larger request heads get 431; larger bodies 413.
  std::size_t headerLimit = 64 * 1024;
  std::size_t bodyLimit = 1024 * 1024;
  // Called (on a server thread) when accepting fails for a reason other than
  // the server being closed; accepting stops afterwards.
  std::function<void(const base::Error&)> onServeError;
};

class HttpServer {
 public:
  explicit HttpServer(HandlerPtr root, ServerOptions options = {});
  // Stops everything still running (connections left over from a Shutdown
  // whose grace ran out) and joins the threads.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listening socket. `address` is "host:port", ":port" (every local
  // address, IPv4 and IPv6), "[v6addr]:port"; port 0 picks a free port. The
  // error is returned as is; nothing is logged. Call once.
  base::Status Listen(std::string_view address);
  // The port actually bound (after Listen), e.g. for port 0.
  std::uint16_t BoundPort() const;

  // Starts the threads and the accept loop; returns at once.
  void Serve();

  // Closes the listener and idle connections, lets requests in progress
  // finish, and waits for every connection to close. Fails with
  // "context deadline exceeded" when connections are still busy after
  // `grace`; those are left to finish on their own. Safe to call more than
  // once and from any thread but the server's own.
  base::Status Shutdown(base::Duration grace = 5s);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vistrel::http

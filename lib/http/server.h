#pragma once
// A small HTTP/1.1 server: a few threads, each running its own event loop
// and the connections handed to it, one coroutine per connection,
// keep-alive, per-phase deadlines, a cap on connections and a graceful
// shutdown.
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
  // After an answer that ends the connection while the client may still be
  // sending (an error, a pipelined request), how long the server keeps
  // reading and discarding before it closes: closing with unread input
  // resets the connection, which can destroy the answer at the client
  // (RFC 9112 §9.6).
  base::Duration lingerTimeout = 1s;
  int threads = 2;
  // Larger request heads get 431; larger bodies 413. Smaller bodies are read
  // and handed to the handler.
  std::size_t headerLimit = 64 * 1024;
  std::size_t bodyLimit = 1024;
  // Connections held at once. When full, the connection idle longest is
  // closed to make room (then one still reading its request, then the
  // request held longest under a Hold, answered 503); connections whose
  // request is otherwise being answered are never closed for room. 0:
  // derived from the open-file limit when Serve starts.
  std::size_t maxConnections = 0;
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
  // The cap in effect (after Serve).
  std::size_t MaxConnections() const;
  // Connections open right now.
  std::size_t Connections() const;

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

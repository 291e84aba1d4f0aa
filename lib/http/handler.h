#pragma once
// The handler interface between the HTTP server and whatever answers requests
// (the player page, the status record, the HLS muxer). A handler is a
// coroutine: it may answer at once or hold a request for seconds without
// holding a thread. The server adds Date and the framing and drops the body
// for HEAD.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vistrel::http {

using Header = std::pair<std::string, std::string>;

// The server's side of a held request (see Hold).
class HoldWatch {
 public:
  virtual void HoldBegins() = 0;
  virtual void HoldEnds() = 0;

 protected:
  ~HoldWatch() = default;
};

struct Request {
  std::string method;   // as received, e.g. "GET"
  std::string target;   // request-target as received
  std::string path;     // decoded path; routes may rewrite it (the "/hls" strip)
  std::string rawPath;  // escaped path as received
  std::string rawQuery; // text after "?", without it; empty when none
  std::vector<Header> headers;
  std::string body;
  // Set by the server for the length of the handler's run; null for a
  // request made elsewhere (a test), where Hold does nothing.
  HoldWatch* holdWatch = nullptr;

  // Value of the first header named `name` (case-insensitive), or empty.
  std::string_view HeaderValue(std::string_view name) const;
};

// Immutable bytes shared between the producer and every client that is sent
// them: finished media is written to all viewers from one buffer.
struct SharedBytes {
  std::shared_ptr<const void> owner;  // keeps `bytes` alive
  std::span<const std::uint8_t> bytes;
};

class Response {
 public:
  // Replaces any earlier value of the header (case-insensitive name).
  void SetHeader(std::string_view name, std::string value);
  void DelHeader(std::string_view name);
  // Value of the header, or empty.
  std::string_view HeaderValue(std::string_view name) const;
  const std::vector<Header>& Headers() const { return headers_; }

  // The status code; the first write implies 200 when none was set.
  void WriteHeader(int status);
  int Status() const { return status_; }

  // Appends a copy of `bytes` to the body (small generated answers).
  void Write(std::string_view bytes);
  // Appends shared bytes without copying them.
  void WriteShared(SharedBytes chunk);

  // Body as chunks in order; each is either owned text or shared bytes.
  struct Chunk {
    std::string owned;
    SharedBytes shared;
    std::span<const std::uint8_t> View() const;
  };
  const std::vector<Chunk>& Body() const { return body_; }
  std::size_t BodySize() const;
  bool Written() const { return wroteHeader_ || !body_.empty(); }

 private:
  int status_ = 200;
  bool wroteHeader_ = false;
  std::vector<Header> headers_;
  std::vector<Chunk> body_;
};

// The plain-text error answer: status, Content-Type text/plain; charset=utf-8,
// X-Content-Type-Options nosniff, no Content-Length or Cache-Control kept,
// body `message` and one line feed.
void WriteError(Response& resp, int status, std::string_view message);

class Handler {
 public:
  virtual ~Handler() = default;
  // May be cancelled (write timeout, shutdown): a cancelled handler throws at
  // its next co_await unless it asked otherwise; the server swallows that.
  virtual boost::asio::awaitable<void> Serve(Request& req, Response& resp) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

// Marks, for its lifetime, a handler's wait for something that may take
// seconds (a playlist that blocks until a later version, a part not made
// yet). A held request must not pin the server: while it is held the
// server watches the client, and a hang-up cancels the handler at once and
// frees the connection; when the connection cap is full, the requests held
// longest are answered 503 and closed to make room. A wait without a Hold
// keeps its connection until the handler answers or the write deadline.
// Made and destroyed in the handler's coroutine; nesting is allowed.
class Hold {
 public:
  explicit Hold(const Request& req) : watch_(req.holdWatch) {
    if (watch_) watch_->HoldBegins();
  }
  ~Hold() {
    if (watch_) watch_->HoldEnds();
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  HoldWatch* watch_;
};

using HandlerFunc = std::function<boost::asio::awaitable<void>(Request&, Response&)>;
HandlerPtr MakeHandler(HandlerFunc fn);

}  // namespace vistrel::http

/*
 * Builds an answer in memory: handlers edit headers and add body chunks to a Response, and the
 * server sends it once the handler has finished. Header names compare without regard to case
 * throughout. The first write of any kind settles the status, while headers can still change after
 * it.
 */
#include "lib/http/handler.h"

#include <algorithm>

#include "lib/base/strings.h"

namespace vistrel::http {
namespace {

class FuncHandler final : public Handler {
 public:
  explicit FuncHandler(HandlerFunc fn) : fn_(std::move(fn)) {}
  // Passes on the function's own awaitable without a coroutine frame here, so this object must
  // outlive it.
  boost::asio::awaitable<void> Serve(Request& req, Response& resp) override {
    return fn_(req, resp);
  }

 private:
  HandlerFunc fn_;
};

}  // namespace

std::string_view Request::HeaderValue(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

void Response::SetHeader(std::string_view name, std::string value) {
  for (auto& [k, v] : headers_) {
    if (base::EqualFold(k, name)) {
      // The header keeps its place and its earlier spelling.
      v = std::move(value);
      return;
    }
  }
  headers_.emplace_back(std::string(name), std::move(value));
}

void Response::DelHeader(std::string_view name) {
  std::erase_if(headers_, [&](const Header& h) { return base::EqualFold(h.first, name); });
}

std::string_view Response::HeaderValue(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

void Response::WriteHeader(int status) {
  // After Write("x") the status stays 200, and a later 404 is ignored.
  if (wroteHeader_) return;
  status_ = status;
  wroteHeader_ = true;
}

void Response::Write(std::string_view bytes) {
  wroteHeader_ = true;
  if (bytes.empty()) return;
  body_.push_back(Chunk{std::string(bytes), {}});
}

void Response::WriteShared(SharedBytes chunk) {
  wroteHeader_ = true;
  if (chunk.bytes.empty()) return;
  body_.push_back(Chunk{{}, std::move(chunk)});
}

std::span<const std::uint8_t> Response::Chunk::View() const {
  // The owner marks a chunk as shared; bytes given without one would read as empty.
  if (shared.owner) return shared.bytes;
  return {reinterpret_cast<const std::uint8_t*>(owned.data()), owned.size()};
}

std::size_t Response::BodySize() const {
  std::size_t n = 0;
  for (const auto& c : body_) n += c.View().size();
  return n;
}

void WriteError(Response& resp, int status, std::string_view message) {
  resp.DelHeader("Content-Length");
  resp.DelHeader("Cache-Control");
  resp.SetHeader("Content-Type", "text/plain; charset=utf-8");
  resp.SetHeader("X-Content-Type-Options", "nosniff");
  // Counts only if no status is settled yet, and the message follows any earlier chunks, so start
  // from a fresh Response.
  resp.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  resp.Write(body);
}

HandlerPtr MakeHandler(HandlerFunc fn) { return std::make_shared<FuncHandler>(std::move(fn)); }

}  // namespace vistrel::http

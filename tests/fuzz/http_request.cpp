// Request bytes as a connection delivers them: Beast's parser under the
// server's limits, then what our code does with a parsed request (the
// target split, the clean path, the route). Checks that the clean form is a
// fixed point, rooted and free of dot segments, and that the catch-all
// route always matches it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

#include "lib/http/handler.h"
#include "lib/http/router.h"
#include "lib/http/server.h"
#include "lib/http/target.h"

namespace {

namespace bhttp = boost::beast::http;
using namespace vistrel::http;

const Router& router() {
  static const Router routes = [] {
    Router r;
    auto none = MakeHandler([](Request&, Response&) -> boost::asio::awaitable<void> { co_return; });
    for (const char* p : {"/", "/hls/", "/api/status", "/api/"}) r.Handle(p, none);
    return r;
  }();
  return routes;
}

void checkPath(std::string_view decoded) {
  const std::string clean = CleanPath(decoded);
  if (clean.empty() || clean.front() != '/') std::abort();
  if (CleanPath(clean) != clean) std::abort();
  if (clean.find("//") != std::string::npos) std::abort();
  for (std::string_view dots : {"/./", "/../"}) {
    if (clean.find(dots) != std::string::npos) std::abort();
  }
  if (clean.ends_with("/.") || clean.ends_with("/..")) std::abort();
  auto [handler, pattern] = router().Match(clean);
  if (!handler || !clean.starts_with(pattern)) std::abort();
  (void)EscapePath(clean);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ServerOptions opt;
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(opt.headerLimit));
  parser.body_limit(opt.bodyLimit);
  parser.eager(true);
  boost::beast::error_code ec;
  std::size_t used = 0;
  while (used < size && !parser.is_done()) {
    const std::size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
    if (ec == bhttp::error::need_more) break;
    if (ec || n == 0) break;
    if (n > size - used) std::abort();
    used += n;
  }
  if (!parser.is_header_done()) {
    // Still try our own functions on the raw bytes: they see attacker text
    // only through the parser, but must hold for any text.
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    Request req;
    if (SplitTarget(raw, req)) checkPath(req.path);
    return 0;
  }
  const auto& hreq = parser.get();
  if (hreq.body().size() > opt.bodyLimit) std::abort();
  Request req;
  req.method = std::string(hreq.method_string());
  req.target = std::string(hreq.target());
  if (!SplitTarget(req.target, req)) return 0;
  checkPath(req.path);
  for (const auto& f : hreq) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  (void)req.HeaderValue("host");
  return 0;
}

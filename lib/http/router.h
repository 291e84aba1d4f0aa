#pragma once
// Path router: exact patterns ("/api/status"), subtree patterns ending in a
// slash ("/hls/", and "/" as the catch-all); the longest matching pattern
// wins. Paths not in clean form, and a subtree named without its trailing
// slash, are answered with 301 before any handler runs. Methods, hosts and
// the query play no part in matching.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/http/handler.h"

namespace vistrel::http {

class Router final : public Handler {
 public:
  // Later registrations of the same pattern replace earlier ones. Not safe
  // to call while requests are being served.
  void Handle(std::string pattern, HandlerPtr handler);

  boost::asio::awaitable<void> Serve(Request& req, Response& resp) override;

  // The handler for an already clean path and the pattern that matched, or
  // nullptr when nothing matches.
  std::pair<HandlerPtr, std::string_view> Match(std::string_view path) const;

 private:
  struct Route {
    std::string pattern;
    HandlerPtr handler;
  };
  std::vector<Route> exact_;
  std::vector<Route> subtrees_;  // longest pattern first
};

// The clean form of a decoded path: rooted, no repeated slashes, no "." or
// ".." segments, the trailing slash kept ("" -> "/", "//" -> "/",
// "/hls/../api/status" -> "/api/status", "/a/./b/" -> "/a/b/").
std::string CleanPath(std::string_view path);

// Percent-escapes a decoded path for a Location header (RFC 3986 §3.3 pchar
// and "/" stay as they are).
std::string EscapePath(std::string_view path);

// The 301 answer: Location, and for GET/HEAD a text/html type; for GET a
// short body linking to the new location.
void WriteRedirect(const Request& req, Response& resp, std::string_view location);

}  // namespace vistrel::http

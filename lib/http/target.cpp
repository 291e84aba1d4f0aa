/*
 * Reduces a request-target to its path and query, percent-decodes the path alone, and writes to
 * the request only after the last possible failure, so a rejected target leaves it unchanged.
 */
#include "lib/http/target.h"

namespace vistrel::http {
namespace {

// Returns -1 for a non-hex character; callers must test for it before combining digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::Status SplitTarget(std::string_view target, Request& req) {
  std::string_view rest = target;
  if (!rest.starts_with('/')) {
    // RFC 9112 §3.2.2: absolute-form; only the path and query matter here.
    auto scheme = rest.find("://");
    // "*" and "host:443" fail here, having no "://".
    if (scheme == std::string_view::npos || scheme == 0) {
      return base::Fail("invalid request-target " + std::string(target));
    }
    rest.remove_prefix(scheme + 3);
    // The host may be followed directly by a query: "h?a=1" leaves "?a=1", whose empty path
    // becomes "/" below.
    auto slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  std::string_view rawPath = rest;
  std::string_view rawQuery;
  // Splitting before decoding keeps an escaped "%3F" inside the path.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    rawPath = rest.substr(0, q);
    rawQuery = rest.substr(q + 1);
  }
  std::string path;
  path.reserve(rawPath.size());
  for (std::size_t i = 0; i < rawPath.size(); ++i) {
    if (rawPath[i] != '%') {
      path.push_back(rawPath[i]);
      continue;
    }
    // Two characters must follow the percent sign: "%4" fails, as 0 + 2 >= 2.
    if (i + 2 >= rawPath.size()) {
      return base::Fail("invalid escape in request path");
    }
    int hi = hexValue(rawPath[i + 1]);
    int lo = hexValue(rawPath[i + 2]);
    if (hi < 0 || lo < 0) return base::Fail("invalid escape in request path");
    // "%2F" gives 2 * 16 + 15 = 47, a slash that only rawPath still distinguishes from a literal
    // one.
    path.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (path.empty()) path.push_back('/');
  req.path = std::move(path);
  req.rawPath = std::string(rawPath.empty() ? std::string_view("/") : rawPath);
  req.rawQuery = std::string(rawQuery);
  return {};
}

}  // namespace vistrel::http

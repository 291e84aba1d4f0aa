#include "lib/http/router.h"

#include <algorithm>

namespace vistrel::http {
namespace {

bool isSubtree(std::string_view pattern) { return !pattern.empty() && pattern.back() == '/'; }

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  // Segments are resolved as RFC 3986 §5.2.4 removes dot segments; ".." at
  // the root stays at the root, and empty segments (repeated slashes) go.
  std::vector<std::string_view> segs;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : segs) {
    out.push_back('/');
    out.append(s);
  }
  if (out.empty()) return "/";
  // A trailing slash names a directory and is kept; a trailing "/." or "/.."
  // does not end in a slash, so the result does not either.
  if (path.back() == '/') out.push_back('/');
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
                    std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

void WriteRedirect(const Request& req, Response& resp, std::string_view location) {
  resp.SetHeader("Location", std::string(location));
  if (req.method == "GET" || req.method == "HEAD") {
    resp.SetHeader("Content-Type", "text/html; charset=utf-8");
  }
  resp.WriteHeader(301);
  if (req.method == "GET") {
    resp.Write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
  }
}

void Router::Handle(std::string pattern, HandlerPtr handler) {
  auto& list = isSubtree(pattern) ? subtrees_ : exact_;
  for (auto& r : list) {
    if (r.pattern == pattern) {
      r.handler = std::move(handler);
      return;
    }
  }
  list.push_back(Route{std::move(pattern), std::move(handler)});
  std::stable_sort(subtrees_.begin(), subtrees_.end(), [](const Route& a, const Route& b) {
    return a.pattern.size() > b.pattern.size();
  });
}

std::pair<HandlerPtr, std::string_view> Router::Match(std::string_view path) const {
  for (const auto& r : exact_) {
    if (r.pattern == path) return {r.handler, r.pattern};
  }
  // Longest first, so the first subtree that holds the path is the most
  // specific one.
  for (const auto& r : subtrees_) {
    if (path.starts_with(r.pattern)) return {r.handler, r.pattern};
  }
  return {nullptr, {}};
}

// True when CleanPath would return `path` unchanged; most requests are, and
// then need no copy.
static bool isClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t i = 1;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

boost::asio::awaitable<void> Router::Serve(Request& req, Response& resp) {
  std::string cleaned;
  const bool wasClean = isClean(req.path);
  if (!wasClean) cleaned = CleanPath(req.path);
  const std::string_view clean = wasClean ? std::string_view(req.path) : std::string_view(cleaned);
  auto withQuery = [&](std::string loc) {
    if (!req.rawQuery.empty()) loc += "?" + req.rawQuery;
    return loc;
  };

  // A subtree named without its slash goes to the subtree, unless that exact
  // path has a route of its own.
  if (clean.back() != '/') {
    bool exactClean = std::any_of(exact_.begin(), exact_.end(),
                                  [&](const Route& r) { return r.pattern == clean; });
    bool subtreeSlashed = std::any_of(subtrees_.begin(), subtrees_.end(), [&](const Route& r) {
      return r.pattern.size() == clean.size() + 1 && r.pattern.starts_with(clean);
    });
    if (!exactClean && subtreeSlashed) {
      WriteRedirect(req, resp, withQuery(EscapePath(std::string(clean) + "/")));
      co_return;
    }
  }
  if (!wasClean) {
    WriteRedirect(req, resp, withQuery(EscapePath(clean)));
    co_return;
  }

  auto [handler, pattern] = Match(clean);
  if (!handler) {
    WriteError(resp, 404, "404 page not found");
    co_return;
  }
  co_await handler->Serve(req, resp);
}

}  // namespace vistrel::http

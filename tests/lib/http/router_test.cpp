/*
 * Runs the router in-process, with no socket: a target string is split into a Request, Serve runs
 * to its end on a private io_context, and the finished Response is inspected. Two tables pin the
 * path cleaning and target splitting on their own; the routing tests then show their combined
 * effect, either an answer from a route or a redirect. SplitTarget has to come before Serve, since
 * it fills in the path and query that handlers and redirects show.
 */
#include "lib/http/router.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/http/target.h"

namespace vistrel::http {
namespace {

// run() returns once the coroutine has finished, so the references stay valid throughout and resp
// is complete on return. An exception from the handler is dropped by detached and shows only in
// what resp holds.
void runServe(Handler& h, Request& req, Response& resp) {
  boost::asio::io_context ioc;
  boost::asio::co_spawn(ioc, h.Serve(req, resp), boost::asio::detached);
  ioc.run();
}

TEST(CleanPath, Table) {
  // A trailing slash survives only when the input ends in one, so "/a/." gives "/a" but "/a/./b/"
  // gives "/a/b/". Going above the root stays at the root, and dots inside a longer name, as in
  // "..c", are ordinary characters.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/hls/../api/status", "/api/status"},
      {"/a//b", "/a/b"},
      {"/a/./b/", "/a/b/"},
      {"/a/b/..", "/a"},
      {"/a/.", "/a"},
      {"/../../x", "/x"},
      {"a/b", "/a/b"},
      {"/hls/", "/hls/"},
      {"/..//", "/"},
      {"/a.b/..c/", "/a.b/..c/"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(SplitTarget, FormsAndEscapes) {
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* rawPath;
    const char* query;
  };
  // Only path is decoded: "%2F" becomes a slash there while rawPath keeps the escape. The absolute
  // form loses its scheme and host, and an empty path after them becomes "/".
  const Case cases[] = {
      {"/", true, "/", "/", ""},
      {"/hls/index.m3u8?_HLS_msn=3&x", true, "/hls/index.m3u8", "/hls/index.m3u8", "_HLS_msn=3&x"},
      {"/a%20b%2Fc", true, "/a b/c", "/a%20b%2Fc", ""},
      {"/?", true, "/", "/", ""},
      {"http://cam.local:8000/api/status?q=1", true, "/api/status", "/api/status", "q=1"},
      {"http://cam.local:8000", true, "/", "/", ""},
      {"/bad%2", false, "", "", ""},
      {"/bad%zz", false, "", "", ""},
      {"*", false, "", "", ""},
      {"relative/path", false, "", "", ""},
  };
  for (const auto& c : cases) {
    Request req;
    auto st = SplitTarget(c.target, req);
    ASSERT_EQ(st.has_value(), c.ok) << c.target;
    // A refused target leaves nothing to compare; the empty strings in those rows are fillers.
    if (!c.ok) continue;
    EXPECT_EQ(req.path, c.path) << c.target;
    EXPECT_EQ(req.rawPath, c.rawPath) << c.target;
    EXPECT_EQ(req.rawQuery, c.query) << c.target;
  }
}

// Each route answers with its pattern and the path it saw, so one table
// shows both which route won and what it was given.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    for (const char* p : {"/", "/hls/", "/api/status", "/hls/deep/"}) {
      // p is captured by value because the handlers run after the loop variable is gone; the
      // literal it points to lives on.
      router.Handle(p, MakeHandler([p](Request& req, Response& resp) -> boost::asio::awaitable<void> {
        resp.Write(std::string(p) + " " + req.path);
        co_return;
      }));
    }
  }
  Response serve(const std::string& method, const std::string& target) {
    Request req;
    req.method = method;
    req.target = target;
    // EXPECT, because ASSERT needs a function returning void.
    EXPECT_TRUE(SplitTarget(target, req).has_value());
    Response resp;
    runServe(router, req, resp);
    return resp;
  }
  // Joins the chunks in order, so comparisons don't depend on how the body was split into writes.
  static std::string body(const Response& r) {
    std::string s;
    for (const auto& c : r.Body()) s.append(reinterpret_cast<const char*>(c.View().data()), c.View().size());
    return s;
  }
  Router router;
};

TEST_F(RouterTest, MostSpecificRouteWins) {
  // A pattern ending in a slash covers everything below it and the longest wins; "/api/status"
  // matches only itself, so "/api/status/" falls to "/". Handlers see the full path, with no
  // prefix removed.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/ /"},
      {"/index.html", "/ /index.html"},
      {"/api/status", "/api/status /api/status"},
      {"/api/status?x=1", "/api/status /api/status"},
      {"/api/status/", "/ /api/status/"},
      {"/hls/", "/hls/ /hls/"},
      {"/hls/index.m3u8", "/hls/ /hls/index.m3u8"},
      {"/hls/deep/x", "/hls/deep/ /hls/deep/x"},
      {"/hlsx", "/ /hlsx"},
      {"/hls/..x/.y", "/hls/ /hls/..x/.y"},
      {"/.well-known/x", "/ /.well-known/x"},
  };
  for (auto [target, want] : cases) {
    auto r = serve("GET", target);
    EXPECT_EQ(r.Status(), 200) << target;
    EXPECT_EQ(body(r), want) << target;
  }
}

TEST_F(RouterTest, RedirectsByMethod) {
  struct Case {
    const char* method;
    const char* target;
    const char* location;
  };
  // Cleaning and adding the slash take one redirect: "//hls" cleans to "/hls", which then becomes
  // "/hls/". "/api" gains no slash because no route lies at "/api/".
  const Case cases[] = {
      {"GET", "/hls", "/hls/"},
      {"GET", "/hls?a=b&c", "/hls/?a=b&c"},
      {"HEAD", "/hls", "/hls/"},
      {"POST", "/hls", "/hls/"},
      {"GET", "/hls/../api/status", "/api/status"},
      {"GET", "//", "/"},
      {"GET", "/hls//index.m3u8?x=1", "/hls/index.m3u8?x=1"},
      {"GET", "/a/./b/", "/a/b/"},
      {"GET", "//hls", "/hls/"},
      {"GET", "/hls/deep", "/hls/deep/"},
      {"GET", "/x/../<a>\"", "/%3Ca%3E%22"},
      {"GET", "/hls/.", "/hls/"},
      {"GET", "/api/status/..", "/api"},
      {"GET", "/api/./status", "/api/status"},
      {"GET", "/hls/./", "/hls/"},
  };
  for (const auto& c : cases) {
    auto r = serve(c.method, c.target);
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(r.Status(), 301);
    EXPECT_EQ(r.HeaderValue("Location"), c.location);
    std::string m = c.method;
    if (m == "POST") {
      EXPECT_EQ(r.HeaderValue("Content-Type"), "");
    } else {
      EXPECT_EQ(r.HeaderValue("Content-Type"), "text/html; charset=utf-8");
    }
    if (m == "GET") {
      std::string href;
      // Only the ampersand needs HTML escaping here, as quotes and angle brackets are already
      // percent-encoded in the location.
      for (char ch : std::string(c.location)) href += ch == '&' ? std::string("&amp;") : std::string(1, ch);
      EXPECT_EQ(body(r), "<a href=\"" + href + "\">Moved Permanently</a>.\n\n");
    } else {
      EXPECT_EQ(body(r), "");
    }
  }
}

TEST(Router, NoMatchIsPlainTextNotFound) {
  // A fresh router, since the fixture's "/" route would catch every unmatched path.
  Router router;
  router.Handle("/api/status", MakeHandler([](Request&, Response&) -> boost::asio::awaitable<void> { co_return; }));
  Request req;
  req.method = "GET";
  ASSERT_TRUE(SplitTarget("/nothing", req));
  Response resp;
  runServe(router, req, resp);
  EXPECT_EQ(resp.Status(), 404);
  EXPECT_EQ(resp.HeaderValue("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(resp.HeaderValue("X-Content-Type-Options"), "nosniff");
  // Checked first, as the index below needs a chunk to exist.
  ASSERT_EQ(resp.Body().size(), 1u);
  EXPECT_EQ(resp.Body()[0].owned, "404 page not found\n");
}

}  // namespace
}  // namespace vistrel::http

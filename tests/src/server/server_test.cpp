/*
 * Runs the real server on a loopback port and checks it over HTTP: routes and headers, replacement
 * of the HLS handler while a request is in progress, and the log lines around start and shutdown.
 * Each test makes a FixedStatus first and gives its address to a RunningServer, which starts the
 * server when constructed and stops it when destroyed, so the status outlives the server that
 * reads it. The HLS test relies on the timing of two overlapping requests. The logging test
 * changes the process-wide log level and captures standard error.
 */
#include "src/server/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/log/logger.h"
#include "src/server/assets.h"
#include "tests/lib/http/test_client.h"

namespace vistrel::server {
namespace {

using namespace std::chrono_literals;
using vistrel::testing::Get;
using vistrel::testing::RawClient;

// Reports the same record at every call, so that the body of /api/status can be compared as a
// constant.
class FixedStatus : public StatusProvider {
 public:
  Status GetStatus() override {
    ++calls;
    return Status{.State = "connecting", .RTSPURL = "rtsp://cam/x?a&b", .Transport = "tcp"};
  }
  std::atomic<int> calls{0};
};

constexpr const char* kStatusBody =
    "{\"state\":\"connecting\",\"connected\":false,\"rtsp_url\":\"rtsp://cam/x?a\\u0026b\","
    "\"transport\":\"tcp\",\"uptime_seconds\":0,\"reconnect_count\":0,\"last_error\":null,"
    "\"segments_served\":0,\"bytes_served\":0}\n";

// Port 0 in the default address lets the system pick a free port, so tests do not compete for a
// fixed one. If Start fails, started stays false and Shutdown is not called.
class RunningServer {
 public:
  explicit RunningServer(StatusProvider* sp, std::string addr = "127.0.0.1:0")
      : server(NewServer(std::move(addr), sp)) {
    started = server->Start().has_value();
    // Read after Start, because the port is chosen only when the server begins to listen.
    port = server->BoundPort();
  }
  ~RunningServer() { Stop(); }
  base::Status Stop() {
    // The exchange makes a second call do nothing, so a test may call Stop itself to see the
    // result and still leave the destructor to run.
    if (!std::exchange(started, false)) return {};
    return server->Shutdown();
  }
  std::unique_ptr<Server> server;
  bool started = false;
  std::uint16_t port = 0;
};

// The expected page comes from the same assets the server has, so editing the page does not break
// the route table.
std::string pageText() {
  auto page = ReadAsset("player.html");
  return std::string(reinterpret_cast<const char*>(page->data()), page->size());
}

TEST(Server, Routes) {
  FixedStatus sp;
  RunningServer rs(&sp);
  ASSERT_NE(rs.port, 0);
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string body;
    const char* type;
    const char* location;
  };
  const std::string page = pageText();
  // No HLS handler is set in this test, hence the 503 answers under /hls/. Paths match exactly, so
  // /api/status/ is not found, while the query plays no part in the match and survives the
  // redirect from /hls. Dot segments and doubled slashes are redirected to the cleaned path. A
  // redirect has its small HTML body for GET but not for DELETE.
  const Case cases[] = {
      {"GET", "/", 200, page, "text/html; charset=utf-8", ""},
      {"GET", "/?x=1", 200, page, "text/html; charset=utf-8", ""},
      {"POST", "/", 200, page, "text/html; charset=utf-8", ""},
      {"HEAD", "/", 200, "", "text/html; charset=utf-8", ""},
      {"GET", "/index.html", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      {"GET", "/api/status/", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      {"GET", "/api/status", 200, kStatusBody, "application/json", ""},
      {"POST", "/api/status?q", 200, kStatusBody, "application/json", ""},
      {"HEAD", "/api/status", 200, "", "application/json", ""},
      {"GET", "/hls", 301, "<a href=\"/hls/\">Moved Permanently</a>.\n\n", "text/html; charset=utf-8", "/hls/"},
      {"DELETE", "/hls?a=b", 301, "", "", "/hls/?a=b"},
      {"GET", "/hls/", 503, "Stream not ready\n", "text/plain; charset=utf-8", ""},
      {"GET", "/hls/index.m3u8", 503, "Stream not ready\n", "text/plain; charset=utf-8", ""},
      {"GET", "/hls/../api/status", 301, "<a href=\"/api/status\">Moved Permanently</a>.\n\n",
       "text/html; charset=utf-8", "/api/status"},
      {"GET", "//", 301, "<a href=\"/\">Moved Permanently</a>.\n\n", "text/html; charset=utf-8", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto a = Get(rs.port, c.method, c.target);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->body, c.body);
    EXPECT_EQ(a->Header("Content-Type"), c.type);
    EXPECT_EQ(a->Header("Location"), c.location);
    if (c.status == 200) {
      EXPECT_EQ(a->Header("Cache-Control"), "no-cache");
    }
    // Errors must not carry the no-cache header of the good answers. Redirects are held to neither
    // rule.
    if (c.status >= 400) {
      EXPECT_EQ(a->Header("X-Content-Type-Options"), "nosniff");
      EXPECT_FALSE(a->Has("Cache-Control"));
    }
  }
  auto metrics = Get(rs.port, "GET", "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The line feeds at both ends pin the match to one whole sample line.
  EXPECT_NE(metrics->body.find("\nvistrel_state{state=\"connecting\"} 1\n"), std::string::npos) << metrics->body;
  // The 1 is the connection that carries this very request; one left over from the table above
  // would raise it.
  EXPECT_NE(metrics->body.find("\nvistrel_http_connections 1\n"), std::string::npos) << metrics->body;

  // HEAD carries GET's length.
  EXPECT_EQ(Get(rs.port, "HEAD", "/")->Header("Content-Length"), std::to_string(page.size()));

  // The page loads hls.js from this server, which serves it for good, and
  // names it and everything else relative to itself so that a proxy may
  // put it under any path prefix.
  ASSERT_NE(page.find("<script src=\"" + std::string(kHLSJSPath.substr(1)) + "\">"), std::string::npos);
  // A quote followed by a slash begins a root-relative URL. Behind a proxy at /cam/, "/hls/x"
  // would leave the prefix, while "hls/x" stays under it.
  EXPECT_EQ(page.find("\"/"), std::string::npos) << "a root-relative URL in the page";
  EXPECT_EQ(page.find("'/"), std::string::npos) << "a root-relative URL in the page";
  auto js = Get(rs.port, "GET", std::string(kHLSJSPath));
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  // 31536000 seconds are 365 days.
  EXPECT_EQ(js->Header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(js->body.size(), ReadAsset("hls.min.js")->size());
}

// Suspends only the calling coroutine. A blocking sleep would hold the server's thread and could
// delay the other request in the HLS test.
boost::asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// The answer lists the handler's name, the path it was given, the raw path and the query, so a
// test can see both who answered and what was stripped. The lambda keeps its own copies of name
// and hold, since it runs after this function has returned.
http::HandlerPtr naming(std::string name, std::chrono::milliseconds hold) {
  return http::MakeHandler([name, hold](http::Request& req, http::Response& resp) -> boost::asio::awaitable<void> {
    resp.SetHeader("X-Handler", name);
    co_await sleepFor(hold);
    resp.Write(name + " " + req.path + " " + req.rawPath + " " + req.rawQuery);
  });
}

TEST(Server, HLSSlotIsReadOncePerRequest) {
  FixedStatus sp;
  RunningServer rs(&sp);
  rs.server->SetHLSHandler(naming("old", 400ms));
  auto inFlight = std::async(std::launch::async, [&] { return Get(rs.port, "GET", "/hls/index.m3u8?x=1"); });
  // Gives the first request time to reach the old handler, and must stay well below its 400 ms
  // hold so that the swap falls in the middle of it.
  std::this_thread::sleep_for(100ms);
  rs.server->SetHLSHandler(naming("new", 0ms));
  auto now = Get(rs.port, "GET", "/hls/");
  ASSERT_TRUE(now);
  // The handler sees "/" for /hls/, and the text ends in a space because the query is empty.
  EXPECT_EQ(now->body, "new / /hls/ ");
  auto old = inFlight.get();
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Header("X-Handler"), "old");
  // The old handler finishes its answer some 300 ms after it was replaced, so the request must
  // keep it alive until then.
  EXPECT_EQ(old->body, "old /index.m3u8 /hls/index.m3u8 x=1");
}

TEST(Server, StartAndShutdownLogging) {
  FixedStatus sp;
  // The shutdown line is logged at debug level, and colour codes would break the text searches
  // below.
  log::SetLevel("debug");
  log::SetNoANSI(true);
  ::testing::internal::CaptureStderr();
  {
    // The line it logs on starting names the address as given, with port 0, not the port it got.
    RunningServer first(&sp);
    std::string addr = "127.0.0.1:" + std::to_string(first.port);

    // Address in use: the error comes back at once, nothing is logged.
    auto second = NewServer(addr, &sp);
    auto t0 = std::chrono::steady_clock::now();
    auto st = second->Start();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().Message().find("already in use"), std::string::npos)
        << st.error().Message();
    EXPECT_EQ(second->ListenAddr(), addr);

    // This HTTP/1.1 connection stays open and idle after its answer, so Shutdown has to close it
    // and still succeed.
    RawClient c(first.port);
    ASSERT_TRUE(c.RoundTrip("GET /api/status HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto stopped = first.Stop();
    EXPECT_TRUE(stopped.has_value());
    EXPECT_TRUE(c.ClosedByPeer());
  }
  std::string logged = ::testing::internal::GetCapturedStderr();
  log::SetLevel("info");
  // Exactly the two lines, in order; the port-in-use attempt logged nothing.
  auto l1 = logged.find("] INFO: HTTP server listening on 127.0.0.1:0\n");
  auto l2 = logged.find("] DEBUG: Shutting down HTTP server...\n");
  EXPECT_NE(l1, std::string::npos) << logged;
  EXPECT_NE(l2, std::string::npos) << logged;
  EXPECT_LT(l1, l2);
  // The count also shows that the destructor's second Stop logged no further shutdown line.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 2) << logged;
}

}  // namespace
}  // namespace vistrel::server

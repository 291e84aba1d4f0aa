#include "lib/http/server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/http/file_limit.h"
#include "tests/lib/http/test_client.h"

namespace vistrel::http {
namespace {

using namespace std::chrono_literals;
using testing::Get;
using testing::RawClient;

boost::asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// "/slow?ms=N" holds the request N ms on a timer; "/hold?ms=N" does the same
// under a Hold; "/big" answers 2 MB from one shared buffer; "/empty" writes
// nothing; anything else echoes.
class ServerTest : public ::testing::Test {
 protected:
  void start(ServerOptions opt = {}) {
    big_ = std::make_shared<std::vector<std::uint8_t>>(2 * 1024 * 1024);
    for (std::size_t i = 0; i < big_->size(); ++i) (*big_)[i] = static_cast<std::uint8_t>(i * 7);
    auto big = big_;
    server_ = std::make_unique<HttpServer>(
        MakeHandler([this, big](Request& req, Response& resp) -> boost::asio::awaitable<void> {
          ++served_;
          if (req.path == "/slow") {
            co_await sleepFor(std::chrono::milliseconds(std::stoi(req.rawQuery.substr(3))));
            resp.Write("slow done");
          } else if (req.path == "/hold") {
            const Hold hold(req);
            try {
              co_await sleepFor(std::chrono::milliseconds(std::stoi(req.rawQuery.substr(3))));
            } catch (...) {
              ++holdsEnded_;
              throw;
            }
            resp.Write("held done");
          } else if (req.path == "/big") {
            resp.SetHeader("Content-Type", "application/octet-stream");
            resp.WriteShared(SharedBytes{big, *big});
          } else if (req.path == "/empty") {
            // answers nothing
          } else if (req.path == "/throw") {
            throw std::runtime_error("boom");
          } else {
            resp.SetHeader("Content-Type", "text/plain");
            resp.SetHeader("X-Bad", "a\r\nInjected: yes");
            resp.Write(req.method + " " + req.path + " " + req.body);
          }
        }),
        opt);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0").has_value());
    port_ = server_->BoundPort();
    server_->Serve();
  }
  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Shutdown(2s).has_value());
    }
  }
  std::shared_ptr<std::vector<std::uint8_t>> big_;
  std::unique_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
  std::atomic<int> served_{0};
  std::atomic<int> holdsEnded_{0};  // held handlers cancelled before their time

  // Whether Connections() comes down to `n` within `limit`.
  bool connectionsFallTo(std::size_t n, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (server_->Connections() > n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

// A read that gives up, so that a server that never answers fails the test
// rather than hanging it.
void readTimeout(RawClient& c, std::chrono::milliseconds limit) {
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  setsockopt(c.Socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

TEST_F(ServerTest, KeepAliveFramingAndHead) {
  start();
  RawClient c(port_);
  auto a = c.RoundTrip("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "POST /echo abc");
  EXPECT_EQ(a->Header("Content-Length"), "14");
  EXPECT_NE(a->Header("Date"), "");
  EXPECT_TRUE(a->Header("Date").ends_with(" GMT"));
  EXPECT_FALSE(a->Has("Injected")) << a->head;
  EXPECT_FALSE(a->Has("X-Bad"));

  // Same connection: HEAD has GET's headers and no body.
  auto h = c.RoundTrip("HEAD /echo HTTP/1.1\r\nHost: t\r\n\r\n", true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Header("Content-Length"), "11");
  EXPECT_EQ(h->Header("Content-Type"), "text/plain");

  auto e = c.RoundTrip("GET /empty HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 200);
  EXPECT_EQ(e->Header("Content-Length"), "0");

  // Pipelined requests are answered in order.
  c.Send("GET /a HTTP/1.1\r\nHost: t\r\n\r\nGET /b HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.Read()->body, "GET /a ");
  auto last = c.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "GET /b ");
  EXPECT_EQ(last->Header("Connection"), "close");
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST_F(ServerTest, SharedBodyArrivesWhole) {
  start();
  auto a = Get(port_, "GET", "/big");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->body.size(), big_->size());
  EXPECT_EQ(0, std::memcmp(a->body.data(), big_->data(), big_->size()));
}

TEST_F(ServerTest, HandlerFailureIs500) {
  start();
  auto a = Get(port_, "GET", "/throw");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 500);
}

TEST_F(ServerTest, HeldRequestDoesNotHoldTheThread) {
  ServerOptions opt;
  opt.threads = 1;
  start(opt);
  std::thread slow([&] { EXPECT_EQ(Get(port_, "GET", "/slow?ms=800")->body, "slow done"); });
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  auto a = Get(port_, "GET", "/quick");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 600ms);
  slow.join();
}

// Every refusal reaches the client before the close, also when the client
// is still sending: closing with unread input would reset the connection
// and could destroy the answer.
TEST_F(ServerTest, RefusalsAreDeliveredBeforeTheClose) {
  start();
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  const std::string twoMB(2 * 1024 * 1024, 'b');
  const Case cases[] = {
      {"bad request line", "GARBAGE\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9\r\n\r\n", 400},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"100 KB header", "GET / HTTP/1.1\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n", 431},
      {"declared body over the limit", "POST / HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", 413},
      {"2 MB body sent along", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2097152\r\n\r\n" + twoMB, 413},
      {"1025-byte body", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1025\r\n\r\n" + std::string(1025, 'b'), 413},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'c') +
           "\r\n0\r\n\r\n",
       413},
      {"garbage after a bad request", "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n" + twoMB, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    boost::system::error_code ec;
    boost::asio::write(client.Socket(), boost::asio::buffer(c.bytes), ec);
    EXPECT_FALSE(ec) << ec.message();
    auto a = client.Read();
    ASSERT_TRUE(a) << "no answer arrived";
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->Header("Connection"), "close");
    EXPECT_TRUE(client.ClosedByPeer());
  }
  EXPECT_EQ(Get(port_, "GET", "/still")->status, 200);
  EXPECT_EQ(served_, 1);
}

// A body within the limit is read whole, so the next request on the
// connection starts where it should.
TEST_F(ServerTest, SmallBodyIsReadAndTheConnectionGoesOn) {
  start();
  RawClient c(port_);
  const std::string body(1024, 'x');
  auto a = c.RoundTrip("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 1024\r\n\r\n" + body);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "POST /p " + body);
  auto chunked = c.RoundTrip("POST /q HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "POST /q abc");
  auto next = c.RoundTrip("GET /next HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /next ");
}

// At the cap a newcomer takes the place of the connection idle longest; a
// connection whose request is being answered is never the one closed, and
// when every one is busy the newcomer waits for a free place.
TEST_F(ServerTest, FullServerClosesTheLongestIdleConnection) {
  ServerOptions opt;
  opt.maxConnections = 3;
  // One loop, so that each connection has settled into its idle wait (its
  // write completion runs first) before the next client is served.
  opt.threads = 1;
  start(opt);
  RawClient busy(port_);
  busy.Send("GET /slow?ms=1500 HTTP/1.1\r\nHost: t\r\n\r\n");
  RawClient oldest(port_);
  ASSERT_TRUE(oldest.RoundTrip("GET /a HTTP/1.1\r\nHost: t\r\n\r\n"));
  RawClient newer(port_);
  ASSERT_TRUE(newer.RoundTrip("GET /b HTTP/1.1\r\nHost: t\r\n\r\n"));

  auto a = Get(port_, "GET", "/c");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_TRUE(oldest.ClosedByPeer());
  auto again = newer.RoundTrip("GET /d HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "GET /d ");
  EXPECT_LE(server_->Connections(), 3u);

  // Now only busy ones: the newcomer is served once the slow answer is out.
  RawClient busy2(port_);
  busy2.Send("GET /slow?ms=300 HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  newer.Send("GET /slow?ms=300 HTTP/1.1\r\nHost: t\r\n\r\n");
  auto waited = Get(port_, "GET", "/e");
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->status, 200);
  auto slow = busy.Read();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, "slow done");
  ASSERT_TRUE(busy2.Read());
  ASSERT_TRUE(newer.Read());
}

// A held request whose client hangs up ends at once, whether the close
// came with the request or while it was held; input that arrives while a
// request is held (pipelined requests, more than the server reads ahead)
// is answered after it, in order.
TEST_F(ServerTest, HeldRequestWatchesItsClient) {
  ServerOptions opt;
  opt.headerLimit = 4096;  // the most read ahead while held
  start(opt);
  for (const bool closeAtOnce : {true, false}) {
    SCOPED_TRACE(closeAtOnce ? "closed right after sending" : "closed while held");
    const int before = holdsEnded_;
    {
      RawClient c(port_);
      c.Send("GET /hold?ms=5000 HTTP/1.1\r\nHost: t\r\n\r\n");
      if (!closeAtOnce) {
        while (served_ == 0) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(server_->Connections(), 1u);
      }
    }
    while (served_ == 0) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(connectionsFallTo(0, 1s)) << server_->Connections() << " connections";
    EXPECT_EQ(holdsEnded_, before + 1);
    served_ = 0;
  }

  RawClient c(port_);
  readTimeout(c, 5s);
  c.Send("GET /hold?ms=400 HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  std::string more;
  const int pipelined = 30;  // past the read-ahead limit
  for (int i = 0; i < pipelined; ++i) {
    more += "GET /p" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(150, 'x') + "\r\n\r\n";
  }
  ASSERT_GT(more.size(), opt.headerLimit);
  c.Send(more);
  auto held = c.Read();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, "held done");
  for (int i = 0; i < pipelined; ++i) {
    auto a = c.Read();
    ASSERT_TRUE(a) << "answer " << i;
    EXPECT_EQ(a->body, "GET /p" + std::to_string(i) + " ");
  }
}

// When the cap is full, an idle connection goes before a held request, and
// held requests go oldest first, each answered 503 and closed; the others
// stay held and are answered in their time.
TEST_F(ServerTest, FullServerAnswersTheLongestHeldRequest) {
  ServerOptions opt;
  opt.maxConnections = 3;
  opt.threads = 1;
  start(opt);
  const std::string hold = "GET /hold?ms=2500 HTTP/1.1\r\nHost: t\r\n\r\n";
  const auto heldBy = [&](int n) {
    while (served_ < n) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
  };
  RawClient oldest(port_);
  oldest.Send(hold);
  heldBy(1);
  RawClient idle(port_);
  RawClient middle(port_);
  middle.Send(hold);
  heldBy(2);

  auto a = Get(port_, "GET", "/c");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  readTimeout(idle, 2s);
  EXPECT_TRUE(idle.ClosedByPeer());
  ASSERT_TRUE(connectionsFallTo(2, 1s));

  RawClient newest(port_);
  newest.Send(hold);
  heldBy(4);
  const auto t0 = std::chrono::steady_clock::now();
  auto b = Get(port_, "GET", "/d");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);

  for (auto* c : {&oldest, &middle, &newest}) readTimeout(*c, 5s);
  auto evicted = oldest.Read();
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->status, 503);
  EXPECT_EQ(evicted->Header("Connection"), "close");
  EXPECT_TRUE(oldest.ClosedByPeer());
  for (auto* c : {&middle, &newest}) {
    auto kept = c->Read();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->body, "held done");
  }
}

TEST(OpenFileLimit, RaisedToTheHardLimitWithRoomLeftForTheRest) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max <= 256) GTEST_SKIP() << "hard open-file limit too low to lower";
  rlimit lowered{256, rl.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const std::uint64_t now = RaiseOpenFileLimit();
  EXPECT_GT(now, 256u);
  EXPECT_EQ(OpenFileLimit(), now);
  if (rl.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(now, rl.rlim_max);
  }

  // The cap leaves descriptors for the camera and the rest of the process.
  for (std::uint64_t limit : {16ull, 256ull, 1024ull, 65536ull, 1048576ull}) {
    SCOPED_TRACE(limit);
    const std::size_t cap = ConnectionCap(limit);
    EXPECT_GE(cap, 1u);
    EXPECT_LE(cap, limit / 2 > 64 ? limit - 64 : limit / 2);
    if (limit >= 1024) {
      EXPECT_GE(cap, limit * 3 / 4);
    }
  }
}

TEST_F(ServerTest, Deadlines) {
  ServerOptions opt;
  opt.readTimeout = 300ms;
  opt.writeTimeout = 300ms;
  opt.idleTimeout = 300ms;
  opt.threads = 1;
  start(opt);

  // One byte every 100 ms never finishes a request within the read timeout;
  // meanwhile others are served.
  std::atomic<bool> closed{false};
  std::thread trickler([&] {
    RawClient c(port_);
    std::string req = "GET /trickle HTTP/1.1\r\nHost: t\r\n\r\n";
    boost::system::error_code ec;
    for (char ch : req) {
      boost::asio::write(c.Socket(), boost::asio::buffer(&ch, 1), ec);
      if (ec) break;
      std::this_thread::sleep_for(100ms);
    }
    closed = c.ClosedByPeer();
  });
  EXPECT_EQ(Get(port_, "GET", "/other")->status, 200);
  trickler.join();
  EXPECT_TRUE(closed);

  // A handler that outlives the write deadline: no answer, connection closed.
  {
    RawClient c(port_);
    c.Send("GET /slow?ms=2000 HTTP/1.1\r\nHost: t\r\n\r\n");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.Read());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  }

  // A kept-alive connection left idle is closed.
  {
    RawClient c(port_);
    ASSERT_TRUE(c.RoundTrip("GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.ClosedByPeer());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  }
  // A connection that never sends anything is bounded by the read timeout.
  {
    RawClient c(port_);
    EXPECT_TRUE(c.ClosedByPeer());
  }
}

TEST_F(ServerTest, ShutdownClosesIdleAndWaitsForInFlight) {
  start();
  RawClient idle(port_);
  ASSERT_TRUE(idle.RoundTrip("GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));

  RawClient busy(port_);
  busy.Send("GET /slow?ms=400 HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  auto st = server_->Shutdown(2s);
  EXPECT_TRUE(st.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  auto a = busy.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "slow done");
  EXPECT_EQ(a->Header("Connection"), "close");
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_THROW(RawClient{port_}, boost::system::system_error);
}

TEST_F(ServerTest, ShutdownDeadlineExceeded) {
  start();
  RawClient busy(port_);
  busy.Send("GET /slow?ms=1500 HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  auto st = server_->Shutdown(200ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");
  EXPECT_NE(st.error().Find<base::TimeoutError>(), nullptr);
  // Left to finish on its own.
  auto a = busy.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "slow done");
  server_.reset();
}

TEST(HttpServerListen, Errors) {
  HttpServer first(MakeHandler([](Request&, Response&) -> boost::asio::awaitable<void> { co_return; }));
  ASSERT_TRUE(first.Listen("127.0.0.1:0").has_value());
  std::string taken = "127.0.0.1:" + std::to_string(first.BoundPort());

  const std::pair<std::string, std::string> cases[] = {
      {taken, "listen tcp " + taken + ": bind: Address already in use"},
      {"8000", "listen tcp 8000: address 8000: missing port in address"},
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: address 127.0.0.1:99999: invalid port"},
  };
  for (const auto& [addr, want] : cases) {
    HttpServer s(MakeHandler([](Request&, Response&) -> boost::asio::awaitable<void> { co_return; }));
    auto st = s.Listen(addr);
    ASSERT_FALSE(st.has_value()) << addr;
    EXPECT_TRUE(st.error().Message().starts_with(want)) << st.error().Message();
  }
}

TEST(HttpServerListen, EmptyHostServesBothFamilies) {
  HttpServer s(MakeHandler([](Request&, Response& resp) -> boost::asio::awaitable<void> {
    resp.Write("hi");
    co_return;
  }));
  ASSERT_TRUE(s.Listen(":0").has_value());
  s.Serve();
  auto v4 = Get(s.BoundPort(), "GET", "/");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->body, "hi");
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket v6(ioc);
  boost::system::error_code ec;
  v6.open(boost::asio::ip::tcp::v6(), ec);
  if (ec) {
    EXPECT_TRUE(s.Shutdown().has_value());
    GTEST_SKIP() << "no IPv6 on this machine: " << ec.message();
  }
  v6.connect({boost::asio::ip::make_address("::1"), s.BoundPort()}, ec);
  if (ec == boost::asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL ||
      ec == boost::asio::error::network_unreachable) {
    EXPECT_TRUE(s.Shutdown().has_value());
    GTEST_SKIP() << "no IPv6 loopback on this machine: " << ec.message();
  }
  ASSERT_FALSE(ec) << "not listening on IPv6: " << ec.message();
  boost::asio::write(v6, boost::asio::buffer(std::string("GET / HTTP/1.1\r\nHost: t\r\n\r\n")));
  char buf[12];
  boost::asio::read(v6, boost::asio::buffer(buf), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 200");
  EXPECT_TRUE(s.Shutdown().has_value());
}

}  // namespace
}  // namespace vistrel::http

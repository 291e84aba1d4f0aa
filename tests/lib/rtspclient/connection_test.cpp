#include "lib/rtspclient/connection.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vistrel::rtspclient {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A camera's side of one connection, and ours dialled to it.
struct Pair {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::socket camera{ioc};
  Connection conn{ioc.get_executor(), Connection::Settings{5s, 5s, {}, {}}};

  Pair() {
    acceptor.async_accept(camera, [](boost::system::error_code) {});
    std::optional<base::Error> dialled;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          dialled = co_await conn.Dial("rtsp", "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
        },
        asio::detached);
    ioc.run();
    EXPECT_FALSE(dialled) << dialled->Message();
    EXPECT_TRUE(camera.is_open());
  }

  // Runs one read of ours to its end, with anything else queued on the
  // context meanwhile (a send the camera makes later).
  std::optional<base::Error> read(asio::awaitable<std::optional<base::Error>> op) {
    std::optional<base::Error> out;
    asio::co_spawn(
        ioc, [&]() -> asio::awaitable<void> { out = co_await std::move(op); }, asio::detached);
    ioc.restart();
    ioc.run();
    return out;
  }

  void send(const std::string& bytes) { asio::write(camera, asio::buffer(bytes)); }
};

// Paced reads let what lands gather and take it all at once; the socket
// must still wake an ordinary read afterwards, or the session would hang
// on its next request.
TEST(ConnectionTake, TakesAllThatGatheredThenFillStillWakes) {
  Pair p;
  // Four times the read buffer, landed before the read is due, comes in
  // reads one after another: once the buffer is full the next read does
  // not wait for its time, which here is far off.
  const std::string burst(256 * 1024, 'x');
  // Room in the kernel for all of it while nothing reads (the system caps
  // the size asked for, at over 400 KiB by default).
  p.camera.set_option(asio::socket_base::send_buffer_size(1 << 20));
  p.send(burst);
  const auto began = Connection::Clock::now();
  auto e = p.read(p.conn.Take(began + 50ms));
  std::size_t got = 0;
  for (int reads = 1; !e && p.conn.Buffered().size() > 0 && reads < 100; ++reads) {
    got += p.conn.Buffered().size();
    p.conn.Consume(p.conn.Buffered().size());
    if (got < burst.size()) e = p.read(p.conn.Take(Connection::Clock::now() + 60s));
  }
  ASSERT_FALSE(e) << e->Message();
  EXPECT_EQ(got, burst.size());
  EXPECT_LT(Connection::Clock::now() - began, 30s) << "a read after a full buffer waited for its time";

  // Nothing came: the read ends at its time with nothing.
  e = p.read(p.conn.Take(Connection::Clock::now() + 10ms));
  ASSERT_FALSE(e) << e->Message();
  EXPECT_EQ(p.conn.Buffered().size(), 0u);

  // A byte that comes while an ordinary read waits reaches it.
  asio::steady_timer later(p.ioc, 100ms);
  later.async_wait([&](boost::system::error_code) { p.send("y"); });
  e = p.read(p.conn.Fill(Connection::Clock::now() + 3s));
  ASSERT_FALSE(e) << e->Message();
  EXPECT_EQ(std::string(p.conn.Buffered().begin(), p.conn.Buffered().end()), "y");
}

TEST(ConnectionTake, ACameraThatHungUpIsAnError) {
  Pair p;
  p.send("tail");
  p.camera.close();
  // What came before the close is taken first, then the close is told.
  auto e = p.read(p.conn.Take(Connection::Clock::now() + 20ms));
  ASSERT_FALSE(e) << e->Message();
  EXPECT_EQ(std::string(p.conn.Buffered().begin(), p.conn.Buffered().end()), "tail");
  e = p.read(p.conn.Take(Connection::Clock::now()));
  ASSERT_TRUE(e);
  const auto* sys = e->Find<base::SystemError>();
  ASSERT_NE(sys, nullptr) << e->Message();
  EXPECT_EQ(sys->Code, std::error_code(boost::system::error_code(asio::error::eof))) << e->Message();
}

}  // namespace
}  // namespace vistrel::rtspclient

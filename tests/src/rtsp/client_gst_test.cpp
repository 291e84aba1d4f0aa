// Interoperability with a camera written elsewhere: the GStreamer RTSP server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/rtsp/client.h"
#include "tests/src/rtsp/client_test_support.h"

namespace vistrel::rtsp {
namespace {

using namespace std::chrono_literals;

bool HaveGStreamerServer() {
  return std::system("/usr/bin/python3 -c 'import gi; gi.require_version(\"GstRtspServer\", \"1.0\")' 2>/dev/null") ==
         0;
}

std::vector<std::string> ServerArgv(const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(VISTREL_SOURCE_DIR) + "/tests/support/gst_rtsp_server.py",
                                   "--fps", "25"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

namespace asio = boost::asio;

using testing::configFor;

// Streams until 50 access units arrived and checks they come at 25 fps with
// an IDR among them and without any fallback on the console.
void ExpectSmoothStream(const std::string& url, TransportType transport, std::optional<Credentials> creds,
                        const std::function<void(rtspclient::SessionSettings&)>& tune = {}) {
  std::vector<H264Frame> frames;
  std::vector<std::string> console;
  asio::io_context ioc;
  asio::cancellation_signal stop;
  auto client = NewClient(ioc.get_executor(), configFor(url, creds, 5s, transport), [&](H264Frame f) {
    frames.push_back(std::move(f));
    if (frames.size() == 50) asio::post(ioc, [&stop] { stop.emit(asio::cancellation_type::terminal); });
  });
  ASSERT_TRUE(client) << client.error().Message();
  (*client)->TuneSession([&](rtspclient::SessionSettings& s) {
    s.Console = [&](std::string_view line) { console.emplace_back(line); };
    if (tune) tune(s);
  });
  base::Status st, started;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    st = co_await (*client)->Connect();
    if (!st) co_return;
    EXPECT_FALSE((*client)->SPS().empty());
    asio::steady_timer guard(ioc, 15s);
    guard.async_wait([&stop](boost::system::error_code ec) {
      if (!ec) stop.emit(asio::cancellation_type::terminal);
    });
    started = co_await asio::co_spawn(ioc, (*client)->Start(),
                                      asio::bind_cancellation_slot(stop.slot(), asio::use_awaitable));
    guard.cancel();
    (*client)->Close();
  }, asio::detached);
  ioc.run();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(started) << started.error().Message();

  ASSERT_GE(frames.size(), 50u);
  // No fallback either: this server takes UDP as asked.
  EXPECT_TRUE(console.empty()) << console.front();
  bool sawIDR = false;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    for (const auto& n : frames[i].AU) sawIDR |= (n.at(0) & 0x1f) == 5;
    if (i == 0) continue;
    // 25 fps: 3600 ticks, 40 ms; one tick of slack for the encoder's rounding.
    auto step = frames[i].PTS - frames[i - 1].PTS;
    EXPECT_NEAR(double(step.count()), 40e6, 11112) << "frame " << i;
  }
  EXPECT_TRUE(sawIDR);
}

TEST(ClientGStreamer, EveryAccessUnitArrivesAtTheFrameRate) {
  if (!HaveGStreamerServer()) GTEST_SKIP() << "GStreamer RTSP server bindings are not installed";
  struct Case {
    std::vector<std::string> args;
    std::optional<Credentials> creds;
    TransportType transport;
  };
  const Case cases[] = {{{}, std::nullopt, TransportTCP},
                        {{"--digest", "cam:s3cret"}, Credentials{"cam", "s3cret"}, TransportTCP},
                        {{}, std::nullopt, TransportUDP},
                        {{"--digest", "cam:s3cret"}, Credentials{"cam", "s3cret"}, TransportAuto}};
  for (const auto& c : cases) {
    SCOPED_TRACE(ToString(c.transport));
    testing::CameraProcess server(ServerArgv(c.args));
    ASSERT_FALSE(server.URL().empty());
    ExpectSmoothStream(server.URL(), c.transport, c.creds);
  }
}

// A throwaway CA and a certificate it signed for the name "localhost" only,
// made with the openssl command so that no key is ever kept in the tree.
class ThrowawayPKI {
 public:
  ThrowawayPKI() : dir_(std::filesystem::temp_directory_path() / ("vistrel-tls-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string cmd =
        "(cd " + d + " && openssl req -x509" + ec + " -keyout ca.key -out ca.pem -days 1 -subj '/CN=vistrel test CA'" +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign" +
        " && openssl req" + ec + " -keyout server.key -out server.csr -subj /CN=localhost" +
        " && printf 'subjectAltName=DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > server.ext" +
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1" +
        " -extfile server.ext -out server.pem) >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
  }
  ~ThrowawayPKI() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool OK() const { return ok_; }
  std::string CA() const { return (dir_ / "ca.pem").string(); }
  std::string Cert() const { return (dir_ / "server.pem").string(); }
  std::string Key() const { return (dir_ / "server.key").string(); }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
};

// "rtsps://127.0.0.1:PORT/stream" with the host replaced.
std::string WithHost(const std::string& url, const std::string& host) {
  auto start = url.find("://") + 3;
  return url.substr(0, start) + host + url.substr(url.find(':', start));
}

TEST(ClientGStreamer, RtspsChecksTheCameraCertificate) {
  if (!HaveGStreamerServer()) GTEST_SKIP() << "GStreamer RTSP server bindings are not installed";
  ThrowawayPKI pki;
  ASSERT_TRUE(pki.OK()) << "openssl could not make the test certificates";
  testing::CameraProcess server(ServerArgv({"--tls", pki.Cert(), pki.Key()}));
  ASSERT_TRUE(server.URL().starts_with("rtsps://")) << server.URL();
  const std::string trusted = WithHost(server.URL(), "localhost");

  {
    SCOPED_TRACE("trusted name and anchor");
    // The automatic transport keeps media inside the TLS connection.
    ExpectSmoothStream(trusted, TransportAuto, std::nullopt,
                       [&](rtspclient::SessionSettings& s) { s.ExtraCAFile = pki.CA(); });
  }

  struct Refusal {
    const char* name;
    std::string url;
    bool addCA;
  };
  const Refusal refusals[] = {
      {"issuer not trusted", trusted, false},
      // The certificate names localhost, not the address it is served on.
      {"host name not in the certificate", WithHost(server.URL(), "127.0.0.1"), true},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    asio::io_context ioc;
    auto client = NewClient(ioc.get_executor(), configFor(r.url, std::nullopt, 5s, TransportAuto), [](H264Frame) {});
    ASSERT_TRUE(client);
    (*client)->TuneSession([&](rtspclient::SessionSettings& s) {
      if (r.addCA) s.ExtraCAFile = pki.CA();
    });
    base::Status st;
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { st = co_await (*client)->Connect(); }, asio::detached);
    ioc.run();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Contains("certificate verify failed")) << st.error().Message();
    EXPECT_NE(st.error().Find<base::TLSError>(), nullptr);
    const auto* rtspErr = st.error().Find<RTSPError>();
    ASSERT_NE(rtspErr, nullptr);
    EXPECT_EQ(rtspErr->Code, ErrorCodeUnknown);
    EXPECT_FALSE((*client)->Connected());
  }
}

}  // namespace
}  // namespace vistrel::rtsp

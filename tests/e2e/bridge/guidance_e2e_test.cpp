// What the program tells a user whose camera setup is wrong, and which
// transport "auto" came to, as the log and the status record show it.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/e2e/bridge/e2e_support.h"

namespace vistrel::e2e {
namespace {

using testcam::testing::Server;

// A web server on loopback: every connection gets a 400 in HTTP, as a
// camera's settings page answers a request it cannot read.
class HTTPServer {
 public:
  HTTPServer() : thread_([this] { serve(); }) {}
  ~HTTPServer() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t Port() const { return listener_.Port(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_.Fd(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept(listener_.Fd(), nullptr, nullptr);
      if (fd < 0) continue;
      char buf[4096];
      pollfd in{fd, POLLIN, 0};
      if (poll(&in, 1, 2000) > 0) (void)recv(fd, buf, sizeof buf, 0);
      const std::string answer =
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
          "Bad Request";
      (void)send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(fd);
    }
  }

  struct Socket {
    Socket() {
      fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      listen(fd, 8);
      socklen_t len = sizeof a;
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
    }
    ~Socket() { close(fd); }
    int Fd() const { return fd; }
    std::uint16_t Port() const { return port; }
    int fd = -1;
    std::uint16_t port = 0;
  };
  Socket listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Each failure keeps its error line word for word, and the next line says
// what to do; when the run ends, after the last error line, else after each
// "Connection lost" line.
TEST(Hints, FollowTheFailureTheyExplain) {
  HTTPServer web;
  Server open(testcamArgs({}));
  Server locked(testcamArgs({"--auth", "digest", "--user", "admin", "--pass", "secret"}));
  const std::string httpURL = "rtsp://127.0.0.1:" + std::to_string(web.Port()) + "/stream";
  const std::string wrongPath = open.URL().substr(0, open.URL().rfind('/')) + "/cam9/main";
  const std::string portSpeaksHTTP = "WARN: port " + std::to_string(web.Port()) +
                                     " of 127.0.0.1 speaks HTTP, not RTSP: it is a web server (often the camera's "
                                     "settings page); use the camera's RTSP port in --rtsp (554 unless its "
                                     "settings say otherwise)";
  const std::string noStream =
      "WARN: the camera has no stream at the path \"/cam9/main\": check the camera's stream path (its manual or "
      "settings page names it)";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;  // -1: still retrying, stopped by the test
    std::string error;
    std::string hint;
  } cases[] = {
      {"HTTP on the RTSP port", {"--rtsp", httpURL, "--reconnect=false"}, 1,
       "ERROR: Bridge error: invalid request line \"HTTP/1.1 400 Bad Request\"", portSpeaksHTTP},
      {"HTTP on the RTSP port, retrying", {"--rtsp", httpURL}, -1,
       "WARN: Connection lost: invalid request line \"HTTP/1.1 400 Bad Request\", reconnecting in 1s... (attempt 1)",
       portSpeaksHTTP},
      {"wrong path", {"--rtsp", wrongPath, "--reconnect=false"}, 1,
       "ERROR: Bridge error: bad status code: 404 (Not Found)", noStream},
      {"wrong path, retrying", {"--rtsp", wrongPath}, -1,
       "WARN: Connection lost: bad status code: 404 (Not Found), reconnecting in 1s... (attempt 1)", noStream},
      {"wrong password", {"--rtsp", locked.URLWith("admin:wrong")}, 2,
       "ERROR: Bridge error: RTSP authentication failed (401 Unauthorized): bad status code: 401 (Unauthorized)",
       "WARN: the camera refused the user and password: check the user and password (--user, --pass or "
       "--pass-file, or user:password@ in the URL)"},
      {"no password", {"--rtsp", locked.URL()}, 2,
       "ERROR: Bridge error: RTSP authentication failed (401 Unauthorized): bad status code: 401 (Unauthorized)",
       "WARN: the camera asks for a user and password: give them with --user and --pass (or --pass-file)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--listen", "127.0.0.1:0", "--timeout", "2s"});
    Vistrel v(args);
    if (c.code >= 0) {
      EXPECT_EQ(v.Wait(20s), c.code) << v.Log();
    } else {
      ASSERT_TRUE(v.WaitForLog("(attempt 1)", 10s)) << v.Log();
      ASSERT_TRUE(v.WaitForLog(c.hint.substr(6), 2s)) << v.Log();
      v.Signal(SIGTERM);
      EXPECT_EQ(v.Wait(10s), 0) << v.Log();
    }
    const std::string log = v.Log();
    EXPECT_EQ(v.Count(c.error), 1u) << log;
    EXPECT_EQ(lineAfter(log, c.error), c.hint) << log;
    // One hint per failure line: each retry's, or the last one.
    EXPECT_EQ(v.Count(c.hint.substr(6)), v.Count("Connection lost") + (c.code >= 0 ? 1 : 0)) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  }
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// "auto" is what the user asked for and stays in `transport`; what it came
// to is told once in the log and kept in `transport_in_use` while the
// attempt lasts.
TEST(AutoTransport, SaysWhatItSettledOn) {
  struct Case {
    const char* name;
    std::vector<std::string> camera;
    std::string transport;
    std::string inUse;
    bool told;  // the "settled on" line: only for auto
  } cases[] = {
      {"UDP gets through", {}, "auto", "udp", true},
      {"camera refuses UDP", {"--udp-mode", "461"}, "auto", "tcp", true},
      {"UDP never arrives", {"--udp-mode", "silent"}, "auto", "tcp", true},
      {"asked for TCP", {}, "tcp", "tcp", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server cam(testcamArgs(c.camera));
    Vistrel v({"--rtsp", cam.URL(), "--listen", "127.0.0.1:0", "--transport", c.transport, "--timeout", "2s"});
    ASSERT_TRUE(v.WaitForState("streaming", 30s)) << v.Log();
    const std::string settled = "INFO: Transport auto settled on ";
    EXPECT_EQ(v.Count(settled), c.told ? 1u : 0u) << v.Log();
    if (c.told) {
      const std::string log = v.Log();
      const auto at = log.find(settled) + settled.size();
      EXPECT_EQ(log.substr(at, log.find('\n', at) - at), c.inUse == "udp" ? "UDP" : "TCP") << log;
    }
    const std::string status = v.Status();
    EXPECT_EQ(jsonField(status, "transport"), quoted(c.transport)) << status;
    EXPECT_EQ(jsonField(status, "transport_in_use"), quoted(c.inUse)) << status;
    // After every field of the original record.
    EXPECT_LT(status.find("\"bytes_served\":"), status.find("\"transport_in_use\":")) << status;

    // Between attempts nothing is in use.
    cam.Stop();
    ASSERT_TRUE(v.WaitForState("reconnecting", 20s)) << v.Log();
    const std::string waiting = v.Status();
    EXPECT_EQ(waiting.find("transport_in_use"), std::string::npos) << waiting;
    EXPECT_EQ(jsonField(waiting, "transport"), quoted(c.transport)) << waiting;
    v.Signal(SIGTERM);
    EXPECT_EQ(v.Wait(10s), 0) << v.Log();
  }
}

}  // namespace
}  // namespace vistrel::e2e

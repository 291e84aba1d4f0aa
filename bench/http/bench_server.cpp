// The real Server for load measurements: "/api/status" with a fixed record,
// and "/hls/segment" answering a 2 MB body from one shared immutable buffer
// through the HLS slot, the way finished media is served.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include "src/server/server.h"

namespace {

using namespace vistrel;

class FixedStatus : public server::StatusProvider {
 public:
  server::Status GetStatus() override {
    return server::Status{.State = "streaming",
                          .Connected = true,
                          .RTSPURL = "rtsp://camera/live",
                          .Transport = "tcp",
                          .ConnectedAt = std::chrono::system_clock::now(),
                          .UptimeSeconds = 75.3481176,
                          .SegmentsServed = 118};
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string addr = argc > 1 ? argv[1] : "127.0.0.1:8090";
  std::size_t size = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2 * 1024 * 1024;

  auto body = std::make_shared<const std::vector<std::uint8_t>>(size, std::uint8_t{0x5a});
  FixedStatus status;
  auto srv = server::NewServer(addr, &status);
  srv->SetHLSHandler(http::MakeHandler(
      [body](http::Request&, http::Response& resp) -> boost::asio::awaitable<void> {
        resp.SetHeader("Content-Type", "video/iso.segment");
        resp.WriteShared(http::SharedBytes{body, *body});
        co_return;
      }));

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  auto ctx = base::Context::Background().WithCancel();
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&sigs, &sig);
    ctx.Cancel();
  });
  waiter.detach();
  auto st = srv->Start(ctx);
  if (!st) {
    std::cerr << st.error().Message() << "\n";
    return 1;
  }
  return 0;
}

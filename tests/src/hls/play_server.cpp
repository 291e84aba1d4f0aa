// The application's HTTP server (player page, status, "/hls/") with the HLS
// adapter fed in real time from a looping clip, for the browser test.
// Prints "port N" once listening; ends when standard input closes.
// Usage: hls_play_server [--low-latency] [--fps N] [--restart SECONDS]
//   --fps N          the clip's rate (30 by default)
//   --restart S      the camera goes away every S seconds and comes back
//                    half a second later: each return is a new period
#include <atomic>
#include <iostream>
#include <string>
#include <thread>

#include "src/hls/muxer.h"
#include "src/server/server.h"
#include "tests/src/hls/clip.h"

namespace {

using namespace vistrel;
using namespace std::chrono_literals;

class Streaming : public server::StatusProvider {
 public:
  server::Status GetStatus() override {
    return server::Status{.State = "streaming", .Connected = true, .RTSPURL = "rtsp://camera/live", .Transport = "tcp"};
  }
};

}  // namespace

int main(int argc, char** argv) {
  bool lowLatency = false;
  int fps = 30;
  double restartEvery = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--low-latency") {
      lowLatency = true;
    } else if (arg == "--fps" && i + 1 < argc) {
      fps = std::stoi(argv[++i]);
    } else if (arg == "--restart" && i + 1 < argc) {
      restartEvery = std::stod(argv[++i]);
    } else {
      std::cerr << "unknown argument " << arg << "\n";
      return 2;
    }
  }
  const std::string path = hls::testing::MakeClip("hls_play_gop1_bframes" + (fps == 30 ? std::string() : "_" + std::to_string(fps)),
                                                  "--seconds 10 --gop 1 --bframes --fps " + std::to_string(fps));
  if (path.empty()) return 1;
  const auto clip = hls::testing::LoadClip(path, fps);
  auto muxer = hls::NewMuxer({1s, 3, lowLatency});
  muxer->SetH264Parameters(clip.sps, clip.pps);
  if (auto st = muxer->Start(); !st) return 1;

  Streaming status;
  auto srv = server::NewServer("127.0.0.1:0", &status);
  srv->SetHLSHandler(muxer->Handler());
  if (auto st = srv->Start(); !st) {
    std::cerr << "server: " << st.error().Message() << "\n";
    return 1;
  }

  std::atomic<bool> stop{false};
  std::thread camera([&] {
    // Access units leave at their own pace, the clip repeating with its
    // timestamps running on, as from a live camera. A restart waits for the
    // next key frame, as a reconnected camera's stream begins with one.
    const std::int64_t span = static_cast<std::int64_t>(clip.units.size()) * 1'000'000'000 / fps;
    const auto t0 = std::chrono::steady_clock::now();
    auto nextRestart = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(restartEvery));
    bool away = false;
    for (std::int64_t loop = 0; !stop; ++loop) {
      for (std::size_t i = 0; i < clip.units.size() && !stop; ++i) {
        const auto& au = clip.units[i];
        const auto due = t0 + std::chrono::nanoseconds(loop * span + static_cast<std::int64_t>(i) * 1'000'000'000 / fps);
        std::this_thread::sleep_until(due);
        if (restartEvery > 0 && !away && due >= nextRestart) {
          muxer->Close();
          away = true;
        }
        if (away) {
          if (due < nextRestart + 500ms || !au.idr) continue;
          if (auto st = muxer->Start(); !st) std::cerr << "start: " << st.error().Message() << "\n";
          away = false;
          nextRestart = due + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(restartEvery));
        }
        const auto pts = std::chrono::nanoseconds(au.pts + loop * span);
        if (auto st = muxer->WriteH264(pts, pts, au.nalus); !st) std::cerr << "write: " << st.error().Message() << "\n";
      }
    }
  });

  std::cout << "port " << srv->BoundPort() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  stop = true;
  camera.join();
  muxer->Shutdown();
  (void)srv->Shutdown();
  return 0;
}

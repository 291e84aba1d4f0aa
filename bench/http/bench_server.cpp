// The real Server for load measurements: "/api/status" with a fixed record;
// through the HLS slot, "/hls/segment" answering a 2 MB body from one shared
// immutable buffer the way finished media is served, and, when given an
// Annex-B H.264 clip, the program's HLS muxer fed with it, whose playlists are
// then served as they are to players.
// Usage: bench_server ADDR [SEGMENT_BYTES] [CLIP.h264]
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <span>
#include <vector>

#include "lib/h264/annexb.h"
#include "lib/h264/nal.h"
#include "src/hls/muxer.h"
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

// Feeds the whole clip at 25 pictures per second of media time, so that the
// muxer holds finished segments and its playlists answer at once.
std::shared_ptr<hls::Muxer> muxClip(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  const auto nalus = h264::SplitAnnexB(bytes);
  std::vector<std::uint8_t> sps, pps;
  for (auto n : nalus) {
    if (h264::TypeOf(n) == h264::NALUType::SPS && sps.empty()) sps.assign(n.begin(), n.end());
    if (h264::TypeOf(n) == h264::NALUType::PPS && pps.empty()) pps.assign(n.begin(), n.end());
  }
  if (sps.empty() || pps.empty()) {
    std::cerr << "bench: no SPS/PPS in " << path << "\n";
    std::exit(1);
  }
  auto muxer = hls::NewMuxer(hls::MuxerConfig{std::chrono::seconds(1), 3, false});
  muxer->SetH264Parameters(sps, pps);
  if (auto st = muxer->Start(); !st) {
    std::cerr << "bench: " << st.error().Message() << "\n";
    std::exit(1);
  }
  std::vector<std::span<const std::uint8_t>> au;
  base::Duration pts{0};
  auto flush = [&] {
    if (auto st = muxer->WriteH264(pts, pts, au); !st) {
      std::cerr << "bench: " << st.error().Message() << "\n";
      std::exit(1);
    }
    au.clear();
    pts += std::chrono::milliseconds(40);
  };
  bool haveSlice = false;
  for (auto n : nalus) {
    const auto type = h264::TypeOf(n);
    // A picture may come in several slices; the next one starts with a
    // slice whose first macroblock is 0, or with a non-slice unit.
    const bool firstSlice = h264::IsSlice(type) && n.size() > 1 && (n[1] & 0x80) != 0;
    if (haveSlice && (!h264::IsSlice(type) || firstSlice)) {
      flush();
      haveSlice = false;
    }
    au.push_back(n);
    haveSlice = haveSlice || h264::IsSlice(type);
  }
  if (haveSlice) flush();
  return muxer;
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr = argc > 1 ? argv[1] : "127.0.0.1:8090";
  std::size_t size = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2 * 1024 * 1024;
  std::shared_ptr<hls::Muxer> muxer;
  if (argc > 3) muxer = muxClip(argv[3]);

  auto body = std::make_shared<const std::vector<std::uint8_t>>(size, std::uint8_t{0x5a});
  FixedStatus status;
  auto srv = server::NewServer(addr, &status);
  http::HandlerPtr hls = muxer ? muxer->Handler() : nullptr;
  srv->SetHLSHandler(http::MakeHandler(
      [body, hls](http::Request& req, http::Response& resp) -> boost::asio::awaitable<void> {
        if (req.path != "/segment" && hls) {
          co_await hls->Serve(req, resp);
          co_return;
        }
        resp.SetHeader("Content-Type", "video/iso.segment");
        resp.WriteShared(http::SharedBytes{body, *body});
      }));

  // Serves on the server's own threads until a signal.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  if (auto st = srv->Start(); !st) {
    std::cerr << st.error().Message() << "\n";
    return 1;
  }
  int sig = 0;
  sigwait(&sigs, &sig);
  (void)srv->Shutdown();
  return 0;
}

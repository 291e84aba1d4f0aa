// Benchmarks of the HLS output; they print figures and assert nothing.
//   hls_bench mux CLIP [REPEAT] [aac]  muxing throughput and CPU time for a
//                                    clip; with "aac", AAC-LC 48 kHz frames of
//                                    200 bytes interleaved, as a camera sends
//   hls_bench soak [HOURS]           synthetic 30 fps stream as fast as possible,
//                                    resident size as it goes (default 48 h)
//   hls_bench serve CLIP SECONDS     the clip behind the HTTP server on
//                                    127.0.0.1; prints "url URL" for a segment
//                                    and "port N", then serves for SECONDS
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "lib/http/server.h"
#include "src/hls/muxer.h"
#include "tests/src/hls/clip.h"

namespace {

using namespace vistrel;
using namespace std::chrono_literals;

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long residentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Writes the clip `repeat` times back to back, its PTS continuing; with
// `sound`, each picture is followed by the AAC frames (1024 samples at
// 48 kHz) that begin before the next one.
std::size_t feed(hls::Muxer& m, const hls::testing::Clip& clip, int repeat, std::size_t& bytes, bool sound = false) {
  std::size_t units = 0;
  const std::int64_t span = clip.units.size() * 1'000'000'000LL / 30;
  const std::vector<std::uint8_t> aac(200, 0x21);
  std::int64_t nextSound = 0;
  for (int r = 0; r < repeat; ++r) {
    for (const auto& au : clip.units) {
      const auto pts = std::chrono::nanoseconds(au.pts + r * span);
      if (auto st = m.WriteH264(pts, pts, au.nalus); !st) {
        std::fprintf(stderr, "write: %s\n", st.error().Message().c_str());
      }
      for (auto n : au.nalus) bytes += n.size();
      ++units;
      const std::int64_t until = r * span + (&au - clip.units.data() + 1) * 1'000'000'000LL / 30;
      for (; sound && nextSound < until; nextSound += 1024LL * 1'000'000'000 / 48000) {
        if (auto st = m.WriteAAC(std::chrono::nanoseconds(nextSound), aac); !st) {
          std::fprintf(stderr, "write AAC: %s\n", st.error().Message().c_str());
        }
        bytes += aac.size();
      }
    }
  }
  return units;
}

int mux(const std::string& path, int repeat, bool sound) {
  const auto clip = hls::testing::LoadClip(path, 30);
  if (clip.units.empty()) return 1;
  auto m = hls::NewMuxer({2s, 7});
  m->SetH264Parameters(clip.sps, clip.pps);
  // AudioSpecificConfig: AAC-LC, 48 kHz, mono.
  if (sound) m->SetAudioConfig(std::vector<std::uint8_t>{0x11, 0x88});
  if (!m->Start()) return 1;
  std::size_t bytes = 0;
  const double cpu0 = cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  const std::size_t units = feed(*m, clip, repeat, bytes, sound);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  std::printf("mux: %zu access units, %.1f MB in %.3f s: %.0f AU/s, %.1f MB/s\n", units, bytes / 1e6, wall,
              units / wall, bytes / 1e6 / wall);
  std::printf("mux: CPU %.3f s for %d pass(es) of the clip, %.3f s per pass\n", cpu, repeat, cpu / repeat);
  m->Shutdown();
  return 0;
}

int soak(double hours) {
  // A 1080p-like stream scaled down: 30 fps, IDR of 60 KB every 2 s, 8 KB
  // between. The PTS are synthetic, so 48 hours pass in seconds.
  const std::vector<std::uint8_t> sps = {0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x40, 0x78, 0x02, 0x27, 0xe5, 0xc0, 0x44, 0x00,
                                         0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xf2, 0x3c, 0x60, 0xc6, 0x58};
  const std::vector<std::uint8_t> pps = {0x68, 0xef, 0x8f, 0xcb};
  std::vector<std::uint8_t> idr(60000, 0x11), inter(8000, 0x22);
  idr[0] = 0x65;
  inter[0] = 0x41;
  auto m = hls::NewMuxer({2s, 7});
  m->SetH264Parameters(sps, pps);
  if (!m->Start()) return 1;
  const std::int64_t frames = static_cast<std::int64_t>(hours * 3600 * 30);
  std::printf("soak: start RSS %ld KiB\n", residentKiB());
  const auto t0 = std::chrono::steady_clock::now();
  long peak = 0;
  for (std::int64_t i = 0; i < frames; ++i) {
    // The PTS of frame i at 30 fps, counted from a camera clock already
    // past its 32-bit wrap (the RTSP side extends it to 64 bits).
    const auto pts = std::chrono::nanoseconds(50'000'000'000'000LL + i * 1'000'000'000 / 30);
    const std::vector<std::span<const std::uint8_t>> au =
        i % 60 == 0 ? std::vector<std::span<const std::uint8_t>>{sps, pps, idr}
                    : std::vector<std::span<const std::uint8_t>>{inter};
    if (auto st = m->WriteH264(pts, pts, au); !st) {
      std::fprintf(stderr, "write at frame %lld: %s\n", static_cast<long long>(i), st.error().Message().c_str());
      return 1;
    }
    if (i % (6 * 3600 * 30) == 0 || i + 1 == frames) {
      const long rss = residentKiB();
      peak = std::max(peak, rss);
      std::printf("soak: %6.1f h of video, RSS %ld KiB\n", i / 30.0 / 3600, rss);
      std::fflush(stdout);
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("soak: %lld frames in %.1f s (%.0f AU/s); peak RSS %ld KiB; 8 segments of ~%.1f MB are held\n",
              static_cast<long long>(frames), wall, frames / wall, peak, (60000 + 59 * 8000) / 1e6);
  m->Shutdown();
  std::printf("soak: after close RSS %ld KiB\n", residentKiB());
  return 0;
}

int serve(const std::string& path, int seconds) {
  const auto clip = hls::testing::LoadClip(path, 30);
  auto m = hls::NewMuxer({2s, 7});
  m->SetH264Parameters(clip.sps, clip.pps);
  if (!m->Start()) return 1;
  auto inner = m->Handler();
  http::ServerOptions opts;
  opts.threads = 2;
  http::HttpServer server(http::MakeHandler([inner](http::Request& req, http::Response& resp) -> boost::asio::awaitable<void> {
                            if (req.path.starts_with("/hls/")) req.path = req.path.substr(4);
                            co_await inner->Serve(req, resp);
                          }),
                          opts);
  if (!server.Listen("127.0.0.1:0")) return 1;
  server.Serve();
  std::size_t bytes = 0;
  feed(*m, clip, 1, bytes);
  std::printf("port %u\n", server.BoundPort());
  std::fflush(stdout);
  const double cpu0 = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::printf("serve: CPU %.2f s over %d s; %lld requests, %.1f MB of bodies\n", cpuSeconds() - cpu0, seconds,
              static_cast<long long>(m->SegmentsServed()), m->BytesServed() / 1e6);
  m->Shutdown();
  (void)server.Shutdown(2s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "mux" && argc > 2) {
    return mux(argv[2], argc > 3 ? std::atoi(argv[3]) : 1, argc > 4 && std::string(argv[4]) == "aac");
  }
  if (mode == "soak") return soak(argc > 2 ? std::atof(argv[2]) : 48);
  if (mode == "serve" && argc > 3) return serve(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: hls_bench mux CLIP [REPEAT] [aac] | soak [HOURS] | serve CLIP SECONDS\n");
  return 2;
}

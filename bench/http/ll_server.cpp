// The real HTTP server and HLS handler over a low-latency muxer fed with a
// clip in real time, looping, for bench/http/ll_run.sh. After each access
// unit it looks for parts the write published and prints, on standard
// output, one line per part: "part SEGMENT INDEX UNIX_NANOSECONDS", the
// moment it became fetchable. Viewers compare their arrival times to it.
// Usage: ll_server ADDR CLIP.h264 FPS
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <span>
#include <thread>
#include <vector>

#include "lib/h264/annexb.h"
#include "lib/h264/nal.h"
#include "lib/hlsmux/muxer.h"
#include "src/hls/handler.h"
#include "src/server/server.h"

namespace {

using namespace vistrel;
using Clock = std::chrono::steady_clock;

class FixedStatus : public server::StatusProvider {
 public:
  server::Status GetStatus() override {
    return server::Status{.State = "streaming", .Connected = true, .RTSPURL = "rtsp://camera/live", .Transport = "tcp"};
  }
};

using AccessUnit = std::vector<std::span<const std::uint8_t>>;

// Access units of an Annex-B clip: a picture may come in several slices;
// the next one starts with a slice whose first macroblock is 0, or with a
// non-slice unit.
std::vector<AccessUnit> accessUnits(std::span<const std::uint8_t> clip) {
  std::vector<AccessUnit> out(1);
  bool haveSlice = false;
  for (auto n : h264::SplitAnnexB(clip)) {
    const auto type = h264::TypeOf(n);
    const bool firstSlice = h264::IsSlice(type) && n.size() > 1 && (n[1] & 0x80) != 0;
    if (haveSlice && (!h264::IsSlice(type) || firstSlice)) {
      out.emplace_back();
      haveSlice = false;
    }
    out.back().push_back(n);
    haveSlice = haveSlice || h264::IsSlice(type);
  }
  if (!haveSlice) out.pop_back();
  return out;
}

// Prints every part newer than the last one printed.
class PartLog {
 public:
  void Scan(const hlsmux::Snapshot& s, std::chrono::system_clock::time_point now) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    auto emit = [&](const hlsmux::SegmentInfo& seg) {
      for (std::size_t i = 0; i < seg.parts.size(); ++i) {
        if (seg.number < segment_ || (seg.number == segment_ && static_cast<std::int64_t>(i) <= index_)) continue;
        std::printf("part %llu %zu %lld\n", static_cast<unsigned long long>(seg.number), i, static_cast<long long>(ns));
        segment_ = seg.number;
        index_ = static_cast<std::int64_t>(i);
      }
    };
    if (!s.listed.empty()) emit(s.listed.back());
    if (auto b = s.window.Building()) emit(*b);
  }

 private:
  std::uint64_t segment_ = 0;
  std::int64_t index_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: ll_server ADDR CLIP.h264 FPS\n";
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  const std::vector<std::uint8_t> clip((std::istreambuf_iterator<char>(in)), {});
  const auto units = accessUnits(clip);
  const int fps = std::atoi(argv[3]);
  if (units.empty() || fps <= 0) {
    std::cerr << "ll_server: no pictures in " << argv[2] << "\n";
    return 1;
  }

  auto made = hlsmux::Muxer::Make(hlsmux::Config{.segmentCount = 7,
                                                 .segmentMinDuration = hlsmux::Ticks{hlsmux::kTicksPerSecond},
                                                 .lowLatency = true,
                                                 .onWarning = [](const std::string& w) { std::cerr << w << "\n"; }});
  if (!made) {
    std::cerr << made.error().Message() << "\n";
    return 1;
  }
  std::shared_ptr<hlsmux::Muxer> muxer = *made;
  muxer->BeginPeriod({}, {});

  FixedStatus status;
  auto srv = server::NewServer(argv[1], &status);
  srv->SetHLSHandler(hls::NewHandler([muxer] { return muxer; }, std::make_shared<hls::Served>()));

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  if (auto st = srv->Start(); !st) {
    std::cerr << st.error().Message() << "\n";
    return 1;
  }
  std::cerr << "listening " << srv->BoundPort() << "\n";

  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    PartLog log;
    const auto step = std::chrono::nanoseconds(1'000'000'000 / fps);
    auto next = Clock::now();
    for (std::int64_t i = 0; !stop; ++i) {
      const auto& au = units[static_cast<std::size_t>(i) % units.size()];
      const hlsmux::Ticks pts{i * hlsmux::kTicksPerSecond / fps};
      (void)muxer->WriteH264(pts, au);
      log.Scan(*muxer->Current(), std::chrono::system_clock::now());
      std::fflush(stdout);
      next += step;
      std::this_thread::sleep_until(next);
    }
  });
  int sig = 0;
  sigwait(&sigs, &sig);
  stop = true;
  feeder.join();
  muxer->Close();
  (void)srv->Shutdown();
  return 0;
}

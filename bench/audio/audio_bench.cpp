// CPU time of transcoding a camera's sound: reads raw G.711 (as ffmpeg's
// "alaw"/"mulaw" formats write it), cuts it into 20 ms packets as RTP
// carries them, and times the transcoder over all of it on this thread.
// With OUT it also writes what it made as ADTS, for judging the sound.
//   audio_bench pcma|pcmu RATE FILE [OUT.aac]
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <span>
#include <string_view>
#include <vector>

#include "src/audio/transcoder.h"

namespace {

// The ADTS header (ISO/IEC 13818-7) for one raw AAC-LC frame, 48 kHz mono,
// so that ffmpeg can read the output without a container.
void WriteAdts(std::ofstream& out, std::span<const std::uint8_t> frame) {
  const std::size_t length = frame.size() + 7;
  const std::uint8_t header[7] = {
      0xff, 0xf1,                                             // sync, MPEG-4, layer 0, no CRC
      (1 << 6) | (3 << 2) | 0,                                // LC, 48 kHz, channel config high bit
      static_cast<std::uint8_t>((1 << 6) | (length >> 11)),   // mono, length
      static_cast<std::uint8_t>(length >> 3),                 //
      static_cast<std::uint8_t>(((length & 7) << 5) | 0x1f),  // buffer fullness 0x7ff: variable
      0xfc,                                                   // one raw block
  };
  out.write(reinterpret_cast<const char*>(header), sizeof header);
  out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
}

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vistrel;
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: audio_bench pcma|pcmu RATE FILE [OUT.aac]\n");
    return 2;
  }
  const std::string_view codec = argv[1];
  const int rate = std::atoi(argv[2]);
  std::ifstream in(argv[3], std::ios::binary);
  const std::vector<std::uint8_t> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream out;
  if (argc == 5) out.open(argv[4], std::ios::binary);
  std::int64_t bytes = 0;
  auto made = audio::Transcoder::Make({codec == "pcmu" ? audio::Codec::PCMU : audio::Codec::PCMA, rate, 1},
                                      [&bytes, &out](const audio::EncodedFrame& f) {
                                        bytes += std::ssize(f.Bytes);
                                        if (out.is_open()) WriteAdts(out, f.Bytes);
                                      });
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().Message().c_str());
    return 1;
  }
  audio::Transcoder& t = **made;
  const std::size_t packet = static_cast<std::size_t>(rate / 50);
  const double cpu0 = CpuSeconds();
  const auto wall0 = std::chrono::steady_clock::now();
  std::int64_t samples = 0;
  for (std::size_t off = 0; off + packet <= raw.size(); off += packet) {
    const auto pts = std::chrono::nanoseconds(samples * 1'000'000'000 / rate);
    if (auto st = t.Write(pts, std::span(raw).subspan(off, packet)); !st) {
      std::fprintf(stderr, "%s\n", st.error().Message().c_str());
      return 1;
    }
    samples += static_cast<std::int64_t>(packet);
  }
  if (auto st = t.Flush(); !st) return 1;
  const double cpu = CpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double seconds = static_cast<double>(samples) / rate;
  std::printf(
      "vistrel: %.0f s of %.*s at %d Hz -> %lld AAC frames, %lld bytes; CPU %.3f s (%.2f ms per s of input), wall %.3f "
      "s\n",
      seconds, static_cast<int>(codec.size()), codec.data(), rate, static_cast<long long>(t.Counters().FramesOut),
      static_cast<long long>(bytes), cpu, cpu / seconds * 1000, wall);
  return 0;
}

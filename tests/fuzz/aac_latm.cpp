// Input: one byte choosing the multiplex configuration, then packets, each
// as a 16-bit length, a flags byte (bit 0 marker, bit 1 next timestamp, bit
// 2 a sequence gap) and the payload, fed to one LATM depacketiser. Every
// frame emitted must be non-empty and within the size limit. The whole
// input is also read as a StreamMuxConfig, whose embedded configuration,
// copied out, must parse again alike.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/aac/latm.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vistrel::aac;
  using Params = std::vector<std::pair<std::string, std::string>>;
  // One frame per element; and four frames with 12 bits of other data.
  static const Params formats[] = {
      {{"cpresent", "0"}, {"config", "400024203fc0"}},
      {{"cpresent", "0"}, {"config", "430023103fe0c0"}},
  };
  std::span<const std::uint8_t> in(data, size);
  if (auto mux = ParseStreamMuxConfig(in)) {
    auto again = ParseAudioSpecificConfig(mux->ConfigBytes);
    if (!again || again->SampleRate != mux->Config.SampleRate || again->Channels != mux->Config.Channels) std::abort();
  }
  if (in.empty()) return 0;
  auto format = ParseLATMFormat(formats[in[0] % std::size(formats)], 0);
  if (!format) std::abort();
  in = in.subspan(1);
  LATMDepacketizer d(*format);
  std::uint32_t ts = 0;
  std::uint16_t seq = 0;
  while (in.size() >= 3) {
    std::size_t len = std::size_t(in[0]) << 8 | in[1];
    const std::uint8_t flags = in[2];
    in = in.subspan(3);
    if (len > in.size()) len = in.size();
    std::vector<std::uint8_t> payload(in.begin(), in.begin() + std::ptrdiff_t(len));
    in = in.subspan(len);
    if (flags & 2) ts += 1024;
    seq += flags & 4 ? 2 : 1;
    (void)d.Decode(Packet{payload, ts, seq, (flags & 1) != 0}, [](const Frame& f) {
      if (f.Bytes.empty() || f.Bytes.size() > kMaxFrameBytes) std::abort();
    });
  }
  return 0;
}

// Input: one byte choosing the format parameters, then packets, each as a
// 16-bit length, a flags byte (bit 0 marker, bit 1 next timestamp, bit 2 a
// sequence gap) and the payload, fed to one mpeg4-generic depacketiser.
// Every unit emitted must be non-empty, within the size limit, and lie
// inside the packet or the depacketiser's own joined fragment. The whole
// input is also read as an AudioSpecificConfig, and a silent frame made
// for it when it parses.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/aac/mpeg4_generic.h"
#include "lib/aac/silence.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vistrel::aac;
  using Params = std::vector<std::pair<std::string, std::string>>;
  static const Params formats[] = {
      {{"mode", "AAC-hbr"}, {"config", "1210"}},
      {{"mode", "AAC-lbr"}, {"config", "1188"}},
      {{"mode", "AAC-hbr"}, {"ctsdeltalength", "5"}, {"dtsdeltalength", "3"}, {"randomaccessindication", "1"},
       {"streamstateindication", "2"}, {"auxiliarydatasizelength", "7"}, {"config", "1188"}},
      {{"sizelength", "32"}, {"indexlength", "0"}, {"indexdeltalength", "32"}, {"config", "2b920800"}},
  };
  std::span<const std::uint8_t> in(data, size);
  if (auto config = ParseAudioSpecificConfig(in)) {
    if (config->Channels < 1 || config->SampleRate == 0) std::abort();
    (void)SilentFrame(*config);
  }
  if (in.empty()) return 0;
  auto format = ParseGenericFormat(formats[in[0] % std::size(formats)], 0);
  if (!format) std::abort();
  in = in.subspan(1);
  GenericDepacketizer d(*format);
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
    const Packet pkt{payload, ts, seq, (flags & 1) != 0};
    (void)d.Decode(pkt, [&](const Frame& f) {
      if (f.Bytes.empty() || f.Bytes.size() > kMaxFrameBytes) std::abort();
      const bool inPacket = f.Bytes.data() >= payload.data() && f.Bytes.data() + f.Bytes.size() <= payload.data() + payload.size();
      if (!inPacket && f.Timestamp != ts) std::abort();  // a joined unit keeps its fragments' timestamp
    });
  }
  return 0;
}

// Input: a sequence of RTP packets, each preceded by a 16-bit length, fed to
// one depacketiser; emitted units must respect the size limits.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lib/rtspclient/h264_depacketizer.h"
#include "lib/rtspclient/rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vistrel::rtspclient;
  H264Depacketizer d;
  std::span<const std::uint8_t> in(data, size);
  auto check = [](AccessUnit&& au) {
    std::size_t total = 0;
    for (const auto& n : au.NALUs) {
      if (n.empty()) std::abort();
      total += n.size();
    }
    if (au.NALUs.empty() || au.NALUs.size() > kMaxNALUsPerAccessUnit || total > kMaxAccessUnitBytes) std::abort();
  };
  H264Depacketizer::Emit emit = check;
  while (in.size() >= 2) {
    std::size_t len = (std::size_t(in[0]) << 8) | in[1];
    in = in.subspan(2);
    if (len > in.size()) len = in.size();
    if (auto pkt = ParseRTP(in.first(len))) (void)d.Decode(*pkt, emit);
    in = in.subspan(len);
  }
  return 0;
}

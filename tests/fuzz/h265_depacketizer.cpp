// Input: one byte whose low bit says whether packets carry decoding order
// numbers, then a sequence of RTP packets, each preceded by a 16-bit length,
// fed to one depacketiser; emitted units must respect the size limits and
// hold only NAL units with a readable header.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lib/h265/nal.h"
#include "lib/rtspclient/h265_depacketizer.h"
#include "lib/rtspclient/rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vistrel::rtspclient;
  std::span<const std::uint8_t> in(data, size);
  if (in.empty()) return 0;
  H265Depacketizer d(in[0] & 1);
  in = in.subspan(1);
  auto check = [](AccessUnit&& au) {
    std::size_t total = 0;
    for (const auto& n : au.NALUs) {
      const auto h = vistrel::h265::ReadHeader(n);
      if (!h || static_cast<std::uint8_t>(h->Type) >= 48) std::abort();
      total += n.size();
    }
    if (au.NALUs.empty() || au.NALUs.size() > kMaxNALUsPerAccessUnit || total > kMaxAccessUnitBytes) std::abort();
  };
  H265Depacketizer::Emit emit = check;
  while (in.size() >= 2) {
    std::size_t len = (std::size_t(in[0]) << 8) | in[1];
    in = in.subspan(2);
    if (len > in.size()) len = in.size();
    if (auto pkt = ParseRTP(in.first(len))) (void)d.Decode(*pkt, emit);
    in = in.subspan(len);
  }
  return 0;
}

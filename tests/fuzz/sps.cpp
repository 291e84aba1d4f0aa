#include <cstdint>
#include <cstdlib>
#include <span>

#include "lib/h264/sps.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto sps = vistrel::h264::ParseSPS(std::span<const std::uint8_t>(data, size));
  if (!sps) return 0;
  // The muxer derives its codec string and reorder handling from whatever
  // was accepted, so those must hold for every set that parses.
  if (sps->Codec().size() != 11 || !sps->Codec().starts_with("avc1.")) std::abort();
  (void)sps->FrameRate();
  (void)sps->ReorderDepth();
  (void)sps->MaxDpbFrames();
  return 0;
}

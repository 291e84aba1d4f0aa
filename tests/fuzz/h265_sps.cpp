// Input: one NAL unit, read as a sequence parameter set and as a picture
// parameter set, and built into a decoder configuration record when it is
// the former.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lib/h265/decoder_config.h"
#include "lib/h265/sps.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vistrel::h265;
  const std::span<const std::uint8_t> in(data, size);
  (void)ParsePPS(in);
  auto sps = ParseSPS(in);
  if (!sps) {
    if (!sps.error().Find<ParameterSetError>()) std::abort();  // every refusal says its kind
    return 0;
  }
  // The muxer sizes its sample entry and names the codec from whatever was
  // accepted, so these must hold for every set that parses.
  if (sps->Width == 0 || sps->Height == 0 || sps->Width > sps->CodedWidth || sps->Height > sps->CodedHeight) {
    std::abort();
  }
  if (!sps->Codec().starts_with("hvc1.") || sps->MaxNumReorderPics >= sps->MaxDecPicBuffering) std::abort();
  static constexpr std::uint8_t vps[] = {0x40, 0x01, 0x0c, 0x01};
  static constexpr std::uint8_t pps[] = {0x44, 0x01, 0xc1, 0x72, 0xb4, 0x62, 0x40};
  auto rec = HEVCDecoderConfig(vps, in, pps);
  if (!rec || rec->size() != 23 + 3 * 5 + sizeof vps + size + sizeof pps) std::abort();
  return 0;
}

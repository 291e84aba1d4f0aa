/*
 * Parses the whole input as SDP text; a refusal is as good as success.
 */
#include <cstdint>
#include <string_view>

#include "lib/rtspclient/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)vistrel::rtspclient::ParseSDP(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

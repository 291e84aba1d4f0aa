/*
 * Hands the whole input to the sender report search and ignores its result.
 */
#include <cstdint>
#include <span>

#include "lib/rtspclient/rtcp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)vistrel::rtspclient::FindSenderReportTime(std::span<const std::uint8_t>(data, size));
  return 0;
}

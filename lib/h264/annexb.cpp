/*
 * Scans forward once for 00 00 01 and returns the ranges between matches as views, so the input
 * must outlive the result.
 */
#include "lib/h264/annexb.h"

namespace vistrel::h264 {

std::vector<std::span<const std::uint8_t>> SplitAnnexB(std::span<const std::uint8_t> s) {
  std::vector<std::span<const std::uint8_t>> units;
  const std::size_t n = s.size();
  std::size_t start = n;  // start of the current unit, n when none yet
  std::size_t i = 0;
  auto close = [&](std::size_t end) {
    // Without a start code, start equals n and the final close adds nothing.
    if (start >= end) return;
    while (end > start && s[end - 1] == 0) --end;
    if (end > start) units.push_back(s.subspan(start, end - start));
  };
  while (i + 2 < n) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      close(i);
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  close(n);
  return units;
}

}  // namespace vistrel::h264

#include "lib/http/file_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>

namespace vistrel::http {
namespace {

// With an unlimited hard limit the kernel still refuses a soft limit above
// fs.nr_open.
rlim_t kernelCeiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long n = 0;
  if (in >> n && n > 0) return static_cast<rlim_t>(n);
  return 1024 * 1024;
}

}  // namespace

std::uint64_t OpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur == RLIM_INFINITY) return kernelCeiling();
  return rl.rlim_cur;
}

std::uint64_t RaiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  rlim_t want = rl.rlim_max == RLIM_INFINITY ? kernelCeiling() : rl.rlim_max;
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
    rlimit raised{want, rl.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0 && rl.rlim_max == RLIM_INFINITY) {
      // nr_open may be unreadable in a container; try the usual ceiling.
      raised.rlim_cur = 1024 * 1024;
      setrlimit(RLIMIT_NOFILE, &raised);
    }
  }
  return OpenFileLimit();
}

std::size_t ConnectionCap(std::uint64_t fileLimit) {
  // An eighth of the limit, at least 64 and at most 1024 descriptors, stays
  // free: 1024 leaves 896 connections, 65536 leaves 64512.
  const std::uint64_t reserve = std::clamp<std::uint64_t>(fileLimit / 8, 64, 1024);
  if (fileLimit <= 2 * reserve) return static_cast<std::size_t>(std::max<std::uint64_t>(fileLimit / 2, 1));
  return static_cast<std::size_t>(fileLimit - reserve);
}

}  // namespace vistrel::http

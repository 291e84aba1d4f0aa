#pragma once
// The open-file limit as a server sees it: every connection is a descriptor,
// and a process that runs out of them can no longer accept, dial its camera
// or open anything else.

#include <cstddef>
#include <cstdint>

namespace vistrel::http {

// Raises the soft open-file limit to the hard one (services commonly start
// at 1024 under a far higher hard limit) and returns the soft limit now in
// effect. A failure to raise leaves the old limit, which is returned.
std::uint64_t RaiseOpenFileLimit();

// The soft open-file limit in effect.
std::uint64_t OpenFileLimit();

// How many client connections a server may hold under `fileLimit`,
// leaving headroom for the descriptors the rest of the process needs (its
// listeners, the camera's connection and sockets, the event loop's own).
std::size_t ConnectionCap(std::uint64_t fileLimit);

}  // namespace vistrel::http

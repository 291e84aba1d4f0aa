// The query of a playlist request, which decides whether and how long the
// request is held. A part never comes without its segment, and a query that
// names neither parameter asks for nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/hls/handler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view query(reinterpret_cast<const char*>(data), size);
  auto r = vistrel::hls::ParseReload(query);
  if (!r) return 0;
  if (r->part && !r->msn) std::abort();
  // Escapes could spell a name, so only a query without "_" or "%" is
  // sure to name neither.
  if (query.find_first_of("_%") == std::string_view::npos && (r->msn || r->part)) std::abort();
  return 0;
}

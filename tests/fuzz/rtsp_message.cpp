// Feeds bytes to the connection's reader as the session does: takes from
// the front until it asks for more or fails, checking that it never claims
// more than it was given and that every frame lies inside the input.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lib/rtspclient/inbound.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vistrel::rtspclient;
  std::span<const std::uint8_t> in(data, size);
  while (!in.empty()) {
    auto onFrame = [&in](const InterleavedFrame& f) {
      if (f.Payload.data() < in.data() || f.Payload.data() + f.Payload.size() > in.data() + in.size()) std::abort();
    };
    Inbound got = TakeInbound(in, onFrame, "fuzz");
    if (got.Consumed > in.size()) std::abort();
    if (got.Reply) (void)got.Reply->Serialize();
    if (got.Error || got.Consumed == 0) break;
    in = in.subspan(got.Consumed);
  }
  return 0;
}

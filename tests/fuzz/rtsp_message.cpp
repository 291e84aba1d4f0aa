// Feeds bytes to the message parser as a connection would: repeatedly from
// the front, checking that it never claims more than it was given.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lib/rtspclient/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  while (!in.empty()) {
    auto r = vistrel::rtspclient::ParseMessage(in);
    if (!r || !*r) break;
    if ((*r)->Consumed == 0 || (*r)->Consumed > in.size()) std::abort();
    if (auto* res = std::get_if<vistrel::rtspclient::Response>(&(*r)->Msg)) (void)res->Serialize();
    in = in.subspan((*r)->Consumed);
  }
  return 0;
}

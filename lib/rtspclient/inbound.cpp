/*
 * Drains the front of a read buffer message by message until a response, an error or an incomplete
 * message stops it. The result gathers the answers to send back and the byte count to drop, so the
 * caller can call again with what remains plus new bytes.
 */
#include "lib/rtspclient/inbound.h"

#include <fmt/format.h>

namespace vistrel::rtspclient {

namespace {

std::optional<std::string> answer(const Request& req, std::string_view userAgent) {
  if (req.Method != "OPTIONS") return std::nullopt;
  Response res{200, "OK", {}, ""};
  if (auto c = req.Header.Get("CSeq")) res.Header.Add("CSeq", std::string(*c));
  res.Header.Add("Server", std::string(userAgent));
  return res.Serialize();
}

}  // namespace

Inbound TakeInbound(std::span<const std::uint8_t> buffered, const FrameSink& onFrame, std::string_view userAgent) {
  Inbound out;
  while (!out.Reply && !out.Error) {
    auto r = ParseMessage(buffered.subspan(out.Consumed));
    if (!r) {
      out.Error = r.error();
      break;
    }
    // An incomplete message adds nothing to Consumed, so its bytes stay for the next call.
    if (!*r) break;
    auto& parsed = **r;
    if (auto* f = std::get_if<InterleavedFrame>(&parsed.Msg)) {
      if (onFrame) onFrame(*f);
    } else if (auto* res = std::get_if<Response>(&parsed.Msg)) {
      out.Reply = std::move(*res);
    } else {
      const auto& req = std::get<Request>(parsed.Msg);
      auto a = answer(req, userAgent);
      if (!a) out.Error = base::Error(fmt::format("unhandled method: {}", req.Method));
      else out.Answers.push_back(std::move(*a));
    }
    out.Consumed += parsed.Consumed;
  }
  return out;
}

}  // namespace vistrel::rtspclient

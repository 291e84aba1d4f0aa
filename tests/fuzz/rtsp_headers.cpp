// The camera's WWW-Authenticate and Transport values. The first byte picks
// the parser, the rest is the value: challenges are parsed, an answer is
// built from them whenever one is usable, and a read Transport is written
// back and read again to the same thing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/rtspclient/auth.h"
#include "lib/rtspclient/transport_header.h"

using namespace vistrel::rtspclient;

namespace {

void authenticate(std::string_view text) {
  // Several header lines, as a reply may carry, split at line feeds.
  std::vector<std::string_view> values;
  for (std::size_t at = 0;;) {
    const auto nl = text.find('\n', at);
    values.push_back(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  for (auto v : values) {
    for (const auto& c : ParseChallenges(v)) {
      for (const auto& [name, value] : c.Params) {
        for (char ch : name) {
          if (ch >= 'A' && ch <= 'Z') std::abort();
        }
        (void)c.Param(name);
      }
    }
  }
  (void)IsStale(values);
  auto a = Authenticator::New(values, "user", "p\"a\\ss");
  if (!a) return;
  a->SetCnonce("0a4f113b");
  for (int i = 0; i < 2; ++i) {
    const std::string answer = a->Authorization("DESCRIBE", "rtsp://cam/stream");
    if (answer.empty()) std::abort();
  }
}

void transport(std::string_view text) {
  auto parsed = ParseTransportHeader(text);
  if (parsed) {
    const std::string again = parsed->Header();
    auto back = ParseTransportHeader(again);
    if (!back || back->Proto != parsed->Proto) std::abort();
    const auto& mine = parsed->Proto == Protocol::TCP ? parsed->Interleaved : parsed->ClientPorts;
    const auto& read = back->Proto == Protocol::TCP ? back->Interleaved : back->ClientPorts;
    if (mine.first >= 0 && mine.second >= 0 && read != mine) std::abort();
  }
  (void)ParseSessionHeader(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    transport(text);
  } else {
    authenticate(text);
  }
  return 0;
}

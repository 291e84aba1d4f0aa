#pragma once
// What the camera reads from a client connection: RTSP requests, RTSP
// responses (to the camera's own requests) and interleaved binary frames
// (the client's RTCP), parsed from a byte buffer without touching a socket.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vistrel::testcam {

struct Message {
  bool response = false;
  // Request line.
  std::string method;
  std::string uri;
  // Status line.
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name, any letter case.
  std::optional<std::string_view> Header(std::string_view name) const;
  // Every header line as received, for logging.
  std::string Head() const;
};

struct ParseLimits {
  std::size_t maxHead = 16 * 1024;
  std::size_t maxBody = 64 * 1024;
};

struct Parsed {
  enum Kind { kNeedMore, kMessage, kFrame, kBad } kind = kNeedMore;
  // Bytes of the buffer taken by this message or frame.
  std::size_t consumed = 0;
  Message message;
  std::uint8_t channel = 0;
  std::string error;
};

// Parses the next item at the front of `buf`. Lines may end in CRLF or a
// bare LF (RFC 2326 §15.1 allows both for robustness).
Parsed ParseNext(std::string_view buf, const ParseLimits& limits = {});

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace vistrel::testcam

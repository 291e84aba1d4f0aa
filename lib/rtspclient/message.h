#pragma once
// RTSP 1.0 messages (RFC 2326 §6, §7) and interleaved binary frames (§10.12)
// as they come off one connection. Parsing is a pure function over the bytes
// received so far: it returns a message and how many bytes it took, or asks
// for more, or fails.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/base/error.h"

namespace vistrel::rtspclient {

// Header fields in arrival order; names compare without regard to case
// (RFC 2326 §4.2 defers to RFC 2616 §4.2).
class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void Set(std::string_view name, std::string value);
  // The first value of that name, or nullopt.
  std::optional<std::string_view> Get(std::string_view name) const;
  std::vector<std::string_view> GetAll(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string Method;
  std::string URI;
  Headers Header;
  std::string Body;

  // The wire form: request line, headers (Content-Length added for a body),
  // blank line, body.
  std::string Serialize() const;
};

struct Response {
  int StatusCode = 0;
  std::string Reason;
  Headers Header;
  std::string Body;

  std::string Serialize() const;
};

// A `$` frame; Payload points into the parsed input.
struct InterleavedFrame {
  std::uint8_t Channel = 0;
  std::span<const std::uint8_t> Payload;
};

using Message = std::variant<Response, Request, InterleavedFrame>;

struct Parsed {
  Message Msg;
  std::size_t Consumed = 0;
};

// Limits that keep a hostile peer from making us buffer without end.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr std::size_t kMaxHeaderFields = 256;
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

// One message from the front of `in`: nullopt when `in` holds only part of
// one; an error when the bytes cannot be an RTSP message.
base::Result<std::optional<Parsed>> ParseMessage(std::span<const std::uint8_t> in);

}  // namespace vistrel::rtspclient

#pragma once
// One error type for the whole system: a message, an optional cause, and an
// optional typed detail so that callers can search the chain for a kind of
// failure (the way the RTSP error kinds are found through wrapping layers).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <utility>

#include <tl/expected.hpp>

namespace vistrel::base {

// Typed detail attached to one link of the chain. Derive from it to make a
// failure searchable with Error::Find<T>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

// The operating-system or library error code behind a failed dial, read,
// write or name lookup (ECONNREFUSED, ETIMEDOUT, ...). Decisions compare the
// code, never the text.
struct SystemError : ErrorDetail {
  std::error_code Code;
  explicit SystemError(std::error_code code) : Code(code) {}
};

// One of our own deadlines ran out (dial, handshake, request, read).
struct TimeoutError : ErrorDetail {};

// The TLS handshake or the certificate check failed.
struct TLSError : ErrorDetail {
  std::error_code Code;
  explicit TLSError(std::error_code code) : Code(code) {}
};

class Error {
 public:
  // A plain error whose text is `message`.
  explicit Error(std::string message);
  // An error whose full text is `message` and that keeps `cause` reachable.
  // The caller writes the full text ("context: cause" for a wrap).
  Error(std::string message, Error cause);
  // An error carrying a typed detail.
  Error(std::string message, std::optional<Error> cause,
        std::shared_ptr<const ErrorDetail> detail);

  // The full text, as %v prints it.
  const std::string& Message() const;
  // The wrapped error, or nullptr.
  const Error* Cause() const;
  const ErrorDetail* Detail() const;

  // The first detail of type T in this error or anything it wraps.
  template <class T>
  const T* Find() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (auto* d = dynamic_cast<const T*>(e->Detail())) return d;
    }
    return nullptr;
  }

  // True when `needle` appears in this error's text or any cause's text.
  bool Contains(std::string_view needle) const {
    return Message().find(needle) != std::string::npos;
  }

 private:
  struct Node;
  std::shared_ptr<const Node> node_;
};

// "context: cause", keeping the cause in the chain (Go's %w).
Error Wrap(std::string_view context, Error cause);

// An error whose text is `message` carrying `detail` (and no cause).
template <class D, class... Args>
Error WithDetail(std::string message, Args&&... args) {
  return Error(std::move(message), std::nullopt, std::make_shared<const D>(std::forward<Args>(args)...));
}

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> Fail(Error e) {
  return tl::unexpected<Error>(std::move(e));
}
inline tl::unexpected<Error> FailWrap(std::string_view context, Error cause) {
  return tl::unexpected<Error>(Wrap(context, std::move(cause)));
}

}  // namespace vistrel::base

#pragma once
// Typed details of this library's failures, so that the caller decides by
// kind: a stream it cannot carry is a warning and video alone, a bad packet
// is a count and a gap to fill with silence.

#include <string>
#include <utility>

#include "lib/base/error.h"

namespace vistrel::aac {

// Valid, but outside what is carried: another audio object type, a
// multiplex with several programs, a configuration sent in-band. `What`
// names it for the one warning a person reads.
struct Unsupported : base::ErrorDetail {
  std::string What;
  explicit Unsupported(std::string what) : What(std::move(what)) {}
};

// Bytes that contradict their own lengths or the announced configuration.
struct Malformed : base::ErrorDetail {};

// A fragment of an access unit was lost; the whole unit is dropped.
struct FragmentLost : base::ErrorDetail {};

inline base::Error UnsupportedError(std::string what) {
  std::string msg = "unsupported audio: " + what;
  return base::WithDetail<Unsupported>(std::move(msg), std::move(what));
}
inline base::Error MalformedError(std::string message) { return base::WithDetail<Malformed>(std::move(message)); }

}  // namespace vistrel::aac

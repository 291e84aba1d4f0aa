#pragma once
// Source failures classified into kinds: the bridge decides on retrying by
// the kind, and the process's exit code names it.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/url.h"

namespace vistrel::rtsp {

enum ErrorCode : int {
  ErrorCodeUnknown = 0,
  ErrorCodeAuthFailed = 1,
  ErrorCodeConnectionRefused = 2,
  ErrorCodeTimeout = 3,
  ErrorCodeUnsupportedCodec = 4,
};

// Everything that depends on a failure's kind, in one row per kind so that a
// new kind is one more row: the exit code, the metric label, whether the
// bridge tries again, and what it logs when it does not.
struct ErrorKind {
  ErrorCode Code;
  int ExitCode;
  std::string_view Label;
  bool Retried;
  std::string_view NotRetrying;  // the log line when not retried; empty when retried
};

// Every kind, in ErrorCode order (the row's index is its code). In the
// header so that counters per kind can be sized by it.
inline constexpr ErrorKind kErrorKinds[] = {
    {ErrorCodeUnknown, 1, "unknown", true, {}},
    {ErrorCodeAuthFailed, 2, "auth", false, "Authentication failed - not retrying"},
    {ErrorCodeConnectionRefused, 3, "refused", true, {}},
    {ErrorCodeTimeout, 4, "timeout", true, {}},
    {ErrorCodeUnsupportedCodec, 5, "codec", false,
     "Codec not supported - not retrying (set the camera's video stream to H.264)"},
};
constexpr std::span<const ErrorKind> ErrorKinds() { return kErrorKinds; }
// The row of `code`; the unknown kind's for a code without a row.
const ErrorKind& KindOf(ErrorCode code);
// The row of the first RTSPError in `err`'s chain; the unknown kind's when
// the chain holds none.
const ErrorKind& KindOf(const base::Error& err);
// 0 without an error, else the exit code of its kind.
int ExitCode(const std::optional<base::Error>& err);

// The typed link of an error chain; find it with base::Error::Find<RTSPError>().
struct RTSPError : base::ErrorDetail {
  ErrorCode Code = ErrorCodeUnknown;
  std::string Message;
  std::optional<base::Error> Cause;

  // Message alone without a cause, else "Message: cause".
  std::string Error() const;
  // The cause, or nullptr.
  const base::Error* Unwrap() const { return Cause ? &*Cause : nullptr; }
};

// An error value whose outermost link is an RTSPError.
base::Error NewRTSPError(ErrorCode code, std::string message, std::optional<base::Error> cause);

// Classifies a failure of the RTSP client library by the typed details in
// its chain (status code, system error, our own deadlines).
std::optional<base::Error> wrapError(const std::optional<base::Error>& err);

// What the user can do about a failure, as one line to log after it, from
// the typed details of its chain: an HTTP answer on the RTSP port, 404 and
// 401 from the camera, H.265 left alone without --h265. None when the failure says enough by itself.
// `camera` is the URL the user gave (its address and path are named; its
// password never is).
std::optional<std::string> Hint(const base::Error& err, const base::URL& camera);

inline constexpr const char* kH265NotSupported =
    "camera sends H.265/HEVC which is not supported; only H.264/AVC is supported";
inline constexpr const char* kNoH264Track = "no H.264 track found in RTSP stream";
// The typed detail of ErrH265NotSupported: the camera has H.265 the run was
// not asked to take, which --h265 would.
struct H265Offered : RTSPError {};
base::Error ErrH265NotSupported();
base::Error ErrNoH264Track();

}  // namespace vistrel::rtsp

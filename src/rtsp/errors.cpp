/*
 * Turns failures of the RTSP client into error chains that carry an RTSPError, and reads such
 * chains back as table rows, exit codes and hints. wrapError gets a code from classify and
 * attaches it; KindOf later finds that code in the chain and picks its row of kErrorKinds, from
 * which ExitCode takes its number. Hint looks for the typed details beneath the classification, so
 * wrapping has to keep the original error in the chain.
 */
#include "src/rtsp/errors.h"

#include <iterator>
#include <memory>
#include <system_error>

#include "lib/base/quote.h"
#include "lib/rtspclient/errors.h"

namespace vistrel::rtsp {

namespace {

constexpr bool rowsInCodeOrder() {
  for (std::size_t i = 0; i < std::size(kErrorKinds); ++i) {
    if (static_cast<std::size_t>(kErrorKinds[i].Code) != i) return false;
    // Passes only when exactly one holds: the kind is retried, or it has a line to log. The "auth"
    // row has Retried false and a line, so both sides are false and the row is accepted.
    if (kErrorKinds[i].Retried != kErrorKinds[i].NotRetrying.empty()) return false;
  }
  return true;
}
static_assert(rowsInCodeOrder(), "one row per ErrorCode, at its index, with a line when not retried");

}  // namespace

const ErrorKind& KindOf(ErrorCode code) {
  // A negative code becomes a huge index in the unsigned cast, so the one comparison below covers
  // both ends. With five rows, code 4 gets the last row and code 5 the unknown one.
  const auto i = static_cast<std::size_t>(code);
  return i < std::size(kErrorKinds) ? kErrorKinds[i] : kErrorKinds[ErrorCodeUnknown];
}

const ErrorKind& KindOf(const base::Error& err) {
  const auto* re = err.Find<RTSPError>();
  return re != nullptr ? KindOf(re->Code) : kErrorKinds[ErrorCodeUnknown];
}

// The rows' exit codes start at 1, so 0 is left for success and even an unclassified failure exits
// with 1.
int ExitCode(const std::optional<base::Error>& err) { return err ? KindOf(*err).ExitCode : 0; }

std::string RTSPError::Error() const {
  if (!Cause) return Message;
  return Message + ": " + Cause->Message();
}

base::Error NewRTSPError(ErrorCode code, std::string message, std::optional<base::Error> cause) {
  auto detail = std::make_shared<RTSPError>();
  detail->Code = code;
  detail->Message = std::move(message);
  // The cause is copied here because the chain takes it as well, and the text is built before
  // `detail` is moved away.
  detail->Cause = cause;
  std::string text = detail->Error();
  return base::Error(std::move(text), std::move(cause), std::move(detail));
}

namespace {

// The kind a failure is, from the typed details its chain carries: the
// camera's status code, the system error of a dial, read or write, one of
// our own deadlines. Message text never decides (a "401" inside a port
// number or a host name is not a wrong password).
ErrorCode classify(const base::Error& err) {
  if (const auto* st = err.Find<rtspclient::StatusError>()) {
    // Any other status falls through to the checks below. A 404 with no system error or deadline
    // in its chain ends as ErrorCodeUnknown, which is retried.
    if (st->StatusCode == 401) return ErrorCodeAuthFailed;
  }
  if (const auto* sys = err.Find<base::SystemError>()) {
    if (sys->Code == std::errc::connection_refused) return ErrorCodeConnectionRefused;
    if (sys->Code == std::errc::timed_out) return ErrorCodeTimeout;
  }
  if (err.Find<base::TimeoutError>() != nullptr) return ErrorCodeTimeout;
  return ErrorCodeUnknown;
}

}  // namespace

std::optional<base::Error> wrapError(const std::optional<base::Error>& err) {
  // No error stays no error, so a caller can pass a result through without testing it first.
  if (!err) return std::nullopt;
  // Already classified (a codec refusal, say): keep its kind.
  if (err->Find<RTSPError>() != nullptr) return err;
  switch (classify(*err)) {
    case ErrorCodeAuthFailed:
      return NewRTSPError(ErrorCodeAuthFailed, "RTSP authentication failed (401 Unauthorized)", err);
    case ErrorCodeConnectionRefused:
      return NewRTSPError(ErrorCodeConnectionRefused, "RTSP connection refused", err);
    case ErrorCodeTimeout:
      return NewRTSPError(ErrorCodeTimeout, "RTSP connection timeout", err);
    default: {
      // The unclassified kind reads as the failure itself; its cause stays in
      // the chain for the typed details but is not printed a second time.
      auto detail = std::make_shared<RTSPError>();
      detail->Code = ErrorCodeUnknown;
      detail->Message = err->Message();
      return base::Error(err->Message(), *err, std::move(detail));
    }
  }
}

std::optional<std::string> Hint(const base::Error& err, const base::URL& camera) {
  // The order matters: the H.265 and HTTP answers are tested before the status code, so their more
  // specific advice wins when a chain holds several details.
  if (err.Find<H265Offered>() != nullptr) {
    return std::string(
        "run with --h265 to pass H.265 through; it plays in Safari and in browsers with hardware H.265 decoding");
  }
  if (err.Find<rtspclient::HTTPAnswer>() != nullptr) {
    // A URL without a port means RTSP's default, 554, and the hint names the port that was really
    // tried.
    const std::string port = camera.Port().empty() ? "554" : camera.Port();
    return "port " + port + " of " + camera.Hostname() +
           " speaks HTTP, not RTSP: it is a web server (often the camera's settings page); "
           "use the camera's RTSP port in --rtsp (554 unless its settings say otherwise)";
  }
  const auto* status = err.Find<rtspclient::StatusError>();
  if (status == nullptr) return std::nullopt;
  if (status->StatusCode == 404) {
    const std::string path = camera.path.empty() ? "/" : camera.path;
    return "the camera has no stream at the path " + base::Quote(path) +
           ": check the camera's stream path (its manual or settings page names it)";
  }
  if (status->StatusCode == 401) {
    // The same 401 has two remedies: without a user in `camera` the credentials are missing, with
    // one they were refused.
    if (!camera.hasUser) {
      return std::string(
          "the camera asks for a user and password: give them with --user and --pass (or --pass-file)");
    }
    return std::string(
        "the camera refused the user and password: check the user and password "
        "(--user, --pass or --pass-file, or user:password@ in the URL)");
  }
  return std::nullopt;
}

base::Error ErrH265NotSupported() {
  // Built by hand because NewRTSPError would make a plain RTSPError, and Hint recognises this case
  // by the H265Offered type.
  auto detail = std::make_shared<H265Offered>();
  detail->Code = ErrorCodeUnsupportedCodec;
  detail->Message = kH265NotSupported;
  return base::Error(kH265NotSupported, std::nullopt, std::move(detail));
}
base::Error ErrNoH264Track() {
  return NewRTSPError(ErrorCodeUnsupportedCodec, kNoH264Track, std::nullopt);
}

}  // namespace vistrel::rtsp

#include "src/rtsp/errors.h"

#include <memory>

namespace vistrel::rtsp {

std::string RTSPError::Error() const {
  if (!Cause) return Message;
  return Message + ": " + Cause->Message();
}

base::Error NewRTSPError(ErrorCode code, std::string message, std::optional<base::Error> cause) {
  auto detail = std::make_shared<RTSPError>();
  detail->Code = code;
  detail->Message = std::move(message);
  detail->Cause = cause;
  std::string text = detail->Error();
  return base::Error(std::move(text), std::move(cause), std::move(detail));
}

std::optional<base::Error> wrapError(const std::optional<base::Error>& err) {
  if (!err) return std::nullopt;
  const std::string& text = err->Message();
  auto has = [&](const char* s) { return text.find(s) != std::string::npos; };
  // Plain case-sensitive substring tests in a fixed order: the first match decides.
  if (has("401") || has("Unauthorized")) {
    return NewRTSPError(ErrorCodeAuthFailed, "RTSP authentication failed (401 Unauthorized)", err);
  }
  if (has("connection refused")) {
    return NewRTSPError(ErrorCodeConnectionRefused, "RTSP connection refused", err);
  }
  if (has("timeout") || has("deadline exceeded")) {
    return NewRTSPError(ErrorCodeTimeout, "RTSP connection timeout", err);
  }
  return NewRTSPError(ErrorCodeUnknown, text, err);
}

base::Error ErrH265NotSupported() {
  return NewRTSPError(ErrorCodeUnsupportedCodec, kH265NotSupported, std::nullopt);
}
base::Error ErrNoH264Track() {
  return NewRTSPError(ErrorCodeUnsupportedCodec, kNoH264Track, std::nullopt);
}

}  // namespace vistrel::rtsp

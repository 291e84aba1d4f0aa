#include "app/vistrel/run_control.h"

#include "src/log/logger.h"
#include "src/rtsp/errors.h"

namespace vistrel::app {

namespace {

// Creating the bridge, the run context, the signal watcher and the run
// itself come with the bridge. Until then a run must fail loudly: a silent
// success would look like a camera that streamed and stopped.
base::Status runSettled(const RunSettings&) {
  return base::Fail("streaming is not built yet: this build has no bridge");
}

}  // namespace

base::Status runBridge(const std::string& rtspURL, const std::string& user,
                       const std::string& pass, const std::string& transport,
                       base::Duration timeout, const std::string& listen, bool reconnect,
                       base::Duration reconnectMax, base::Duration segmentDuration,
                       std::int64_t playlistSize, const std::string& logLevel, bool noANSI) {
  // The log settings come first, also when the URL check below fails, and
  // before any other thread exists: the log reads them without locking.
  log::SetLevel(logLevel);
  log::SetNoANSI(noANSI);

  auto settings = newRunSettings(rtspURL, user, pass, transport, timeout, listen, reconnect,
                                 reconnectMax, segmentDuration, playlistSize);
  if (!settings) return base::Fail(settings.error());
  return runSettled(*settings);
}

base::Result<RunSettings> newRunSettings(const std::string& rtspURL, const std::string& user,
                                         const std::string& pass, const std::string& transport,
                                         base::Duration timeout, const std::string& listen,
                                         bool reconnect, base::Duration reconnectMax,
                                         base::Duration segmentDuration,
                                         std::int64_t playlistSize) {
  // The parser only checks that --rtsp was given; "--rtsp=" gets here.
  if (rtspURL.empty()) return base::Fail("--rtsp flag is required");

  RunSettings s;
  s.RTSPURL = rtspURL;
  // Only explicit flags make credentials; the bridge merges them with the
  // URL's user information field by field.
  if (!user.empty() || !pass.empty()) s.Credentials = rtsp::Credentials{user, pass};
  s.Transport = rtsp::ParseTransport(transport);
  s.Timeout = timeout;
  s.Listen = listen;
  s.Reconnect = reconnect;
  s.ReconnectMax = reconnectMax;
  s.SegmentDuration = segmentDuration;
  s.PlaylistSize = playlistSize;
  return s;
}

int getExitCode(const std::optional<base::Error>& err) {
  if (!err) return 0;
  const auto* kind = err->Find<rtsp::RTSPError>();
  if (kind == nullptr) return 1;
  switch (kind->Code) {
    case rtsp::ErrorCodeAuthFailed:
      return 2;
    case rtsp::ErrorCodeConnectionRefused:
      return 3;
    case rtsp::ErrorCodeTimeout:
      return 4;
    case rtsp::ErrorCodeUnsupportedCodec:
      return 5;
    default:
      return 1;
  }
}

}  // namespace vistrel::app

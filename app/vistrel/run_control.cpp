#include "app/vistrel/run_control.h"

#include <signal.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "lib/base/context.h"
#include "src/bridge/bridge.h"
#include "src/log/logger.h"
#include "src/rtsp/errors.h"

namespace vistrel::app {

namespace {

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

// Waits for the first interrupt or termination signal, logs it and cancels
// the run. It also ends when the run ends without a signal, so it can be
// joined. Signals after the first stay blocked and pending: they neither end
// the process nor write a second line.
void watchSignals(const sigset_t& set, const base::Context& run) {
  const timespec tick{0, 100'000'000};
  while (!run.Done()) {
    const int sig = sigtimedwait(&set, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) {
      log::Info("Received signal %s, shutting down...", signalName(sig));
      run.Cancel();
      return;
    }
  }
}

base::Status runSettled(const RunSettings& s) {
  auto b = bridge::NewBridge(s);
  if (!b) {
    log::Error("Failed to create bridge: %s", b.error().Message());
    return base::Fail(b.error());
  }

  const base::Context run = base::Context::Background();

  // Blocked before any thread exists, so every later thread inherits the
  // mask and only the watcher ever takes these signals.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread watcher([&set, run] { watchSignals(set, run); });

  auto result = (*b)->Run(run);
  if (!result) {
    log::Error("Bridge error: %s", result.error().Message());
    // Ends at once: nothing of the bridge's clean-up is awaited.
    std::_Exit(getExitCode(result.error()));
  }
  run.Cancel();
  watcher.join();
  return {};
}

}  // namespace

base::Status runBridge(const std::string& rtspURL, const std::string& user,
                       const std::string& pass, const std::string& transport,
                       base::Duration timeout, const std::string& listen, bool reconnect,
                       base::Duration reconnectMax, base::Duration segmentDuration,
                       std::int64_t playlistSize, const std::string& logLevel, bool noANSI,
                       bool lowLatency) {
  // The log settings come first, also when the URL check below fails, and
  // before any other thread exists: the log reads them without locking.
  log::SetLevel(logLevel);
  log::SetNoANSI(noANSI);

  auto settings = newRunSettings(rtspURL, user, pass, transport, timeout, listen, reconnect,
                                 reconnectMax, segmentDuration, playlistSize);
  if (!settings) return base::Fail(settings.error());
  settings->LowLatency = lowLatency;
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

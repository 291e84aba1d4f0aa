#include "app/vistrel/run_control.h"

#include <signal.h>

#include <cstdlib>
#include <exception>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/bridge/bridge.h"
#include "src/cli/settings.h"
#include "src/log/logger.h"
#include "src/rtsp/errors.h"

namespace vistrel::app {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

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

// Ends with the first interrupt or termination signal. Later ones are
// caught by the same set and left waiting: they neither end the process nor
// write a second line.
asio::awaitable<void> firstSignal(asio::signal_set& signals) {
  const int sig = co_await signals.async_wait(asio::use_awaitable);
  log::Info("Received signal {}, shutting down...", signalName(sig));
}

base::Status runSettled(const cli::Settings& s, const server::BuildInfo& build) {
  {
    base::Status result;
    // Declared first so that the bridge, whose sockets live on it, goes first.
    asio::io_context control(1);
    asio::signal_set signals(control, SIGINT, SIGTERM);

    auto b = bridge::NewBridge(s, build);
    if (!b) {
      log::Error("Failed to create bridge: {}", b.error().Message());
      return base::Fail(b.error());
    }

    // The signal racing the run: whichever ends first cancels the other and
    // waits for it, so the run's clean-up has finished when this returns.
    asio::co_spawn(
        control,
        [&]() -> asio::awaitable<void> {
          auto first = co_await ((*b)->Run() || firstSignal(signals));
          if (first.index() == 0) result = std::get<0>(std::move(first));
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    control.run();

    if (!result) {
      log::Error("Bridge error: {}", result.error().Message());
      if (auto hint = rtsp::Hint(result.error(), s.Camera)) log::Warn("{}", *hint);
      // Ends at once: nothing of the bridge's clean-up is awaited.
      std::_Exit(rtsp::ExitCode(result.error()));
    }
  }
  // The set gave the signals back their default action, which would kill a
  // process that is only finishing (a heavier binary takes a while to
  // exit): a later Ctrl+C must still change nothing.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  return {};
}

}  // namespace

base::Status runBridge(const cli::BridgeFlags& flags, const server::BuildInfo& build) {
  // The log's own flags apply before anything can be refused, so that the
  // refusal is written as asked; an unknown level word is warned about below.
  log::SetNoANSI(flags.NoANSI);
  log::SetLevel(flags.LogLevel);
  auto parsed = cli::NewSettings(flags);
  if (!parsed) return base::Fail(parsed.error());
  log::Default().SetLevel(parsed->Value.LogLevel);
  for (const auto& w : parsed->Warnings) log::Warn("{}", w);
  return runSettled(parsed->Value, build);
}

}  // namespace vistrel::app

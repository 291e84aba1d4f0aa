// vistrel: one RTSP camera as a live stream for the browser.

#include <csignal>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/vistrel/run_control.h"
#include "src/cli/command.h"
#include "src/cli/flags.h"
#include "src/cli/settings.h"
#include "src/log/logger.h"

// Set by the build; the placeholders mark a build that set none.
#ifndef VISTREL_VERSION
#define VISTREL_VERSION "dev"
#endif
#ifndef VISTREL_GIT_COMMIT
#define VISTREL_GIT_COMMIT "unknown"
#endif
#ifndef VISTREL_BUILD_DATE
#define VISTREL_BUILD_DATE "unknown"
#endif

#if defined(__clang__)
#define VISTREL_TOOLCHAIN "clang " __clang_version__
#elif defined(__GNUC__)
#define VISTREL_TOOLCHAIN "g++ " __VERSION__
#else
#define VISTREL_TOOLCHAIN "unknown"
#endif

#if defined(__linux__)
#define VISTREL_OS "linux"
#elif defined(__APPLE__)
#define VISTREL_OS "darwin"
#elif defined(_WIN32)
#define VISTREL_OS "windows"
#elif defined(__FreeBSD__)
#define VISTREL_OS "freebsd"
#else
#define VISTREL_OS "unknown"
#endif

// Architecture names as release archives usually spell them.
#if defined(__x86_64__) || defined(_M_X64)
#define VISTREL_ARCH "amd64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define VISTREL_ARCH "arm64"
#elif defined(__i386__) || defined(_M_IX86)
#define VISTREL_ARCH "386"
#elif defined(__arm__)
#define VISTREL_ARCH "arm"
#elif defined(__riscv) && __riscv_xlen == 64
#define VISTREL_ARCH "riscv64"
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
#define VISTREL_ARCH "ppc64le"
#elif defined(__s390x__)
#define VISTREL_ARCH "s390x"
#else
#define VISTREL_ARCH "unknown"
#endif

namespace {

const char* const version = VISTREL_VERSION;
const char* const gitCommit = VISTREL_GIT_COMMIT;
const char* const buildDate = VISTREL_BUILD_DATE;

const char* const kLong =
    R"(vistrel connects to an RTSP security camera and serves a browser player page
with real-time HLS video, played through the hls.js player library.

Point it at your camera's RTSP URL and open a browser to watch.

Examples:
  vistrel --rtsp rtsp://192.168.1.100:554/stream1
  vistrel --rtsp rtsp://192.168.1.100:554/stream1 --user admin --pass secret
  vistrel --rtsp rtsp://192.168.1.100:554/stream1 --user admin --pass-file /etc/vistrel/cam.pass
  vistrel --rtsp rtsp://192.168.1.100:554/stream1 --listen :9000 --transport udp)";

// The same lines for the subcommand and for --version.
void printVersion(std::ostream& out) {
  out << "vistrel " << version << "\n"
      << "  Git Commit: " << gitCommit << "\n"
      << "  Build Date: " << buildDate << "\n"
      << "  Compiler:   " << VISTREL_TOOLCHAIN << "\n"
      << "  OS/Arch:    " << VISTREL_OS << "/" << VISTREL_ARCH << "\n";
}

std::unique_ptr<vistrel::cli::Command> newVersionCmd() {
  return std::make_unique<vistrel::cli::Command>(
      "version", "Print version information", "",
      [](const std::vector<std::string>&) -> vistrel::base::Status {
        printVersion(std::cout);
        return {};
      });
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vistrel;
  // A log reader that went away (a restarted journald, a closed pager) must
  // not end a service that is otherwise fine: writes then fail with EPIPE,
  // and the log ignores failed writes.
  std::signal(SIGPIPE, SIG_IGN);
  cli::BridgeFlags flags = cli::DefaultBridgeFlags();

  cli::Command root("vistrel", "RTSP to Browser HLS Gateway", kLong, [&flags](const std::vector<std::string>&) {
    return app::runBridge(flags, server::BuildInfo{version, gitCommit});
  });
  cli::BindBridgeFlags(root, flags);
  // Under journald a refused command line shows with `journalctl -p err`.
  if (log::Default().ToJournal()) root.ErrorPrefix = std::string(log::journalPrefix(log::LevelError));
  root.AddCommand(newVersionCmd());
  root.SetVersion(printVersion);

  const std::vector<std::string> args(argv + 1, argv + argc);
  auto status = root.Execute(args, std::cout, std::cerr);
  std::cout.flush();
  if (!status) {
    // After the refusal and its usage: what to do about it, in the log's
    // form (the colours as asked, the journal's priority).
    if (auto hint = cli::Hint(status.error())) {
      log::SetNoANSI(flags.NoANSI);
      log::Warn("{}", *hint);
    }
  }
  return status ? 0 : 1;
}

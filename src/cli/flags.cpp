#include "src/cli/flags.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "src/cli/command.h"
#include "src/cli/settings.h"

namespace vistrel::cli {

using namespace std::chrono_literals;

namespace {

// A password is short; the bound keeps a wrong path (a log, /dev/zero) from
// being read whole.
constexpr size_t kMaxPasswordLine = 4096;

// Adds a rule on the value a flag has just stored. The parser turns its
// failure into the usual invalid-argument error.
template <class T, class Rule>
void requireThat(Flag& f, const T* field, Rule rule) {
  f.set = [set = std::move(f.set), field, rule](std::string_view v) -> base::Status {
    if (auto st = set(v); !st) return st;
    return rule(*field);
  };
}

base::Status notNegative(base::Duration d) {
  if (d.count() < 0) return base::Fail("must not be negative");
  return {};
}

base::Error systemFailure(const std::string& what, int err) {
  const std::error_code code(err, std::generic_category());
  return base::WithDetail<base::SystemError>(what + ": " + code.message(), code);
}

}  // namespace

base::Result<std::string> readPasswordFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(systemFailure("open " + path, errno));
  std::string text;
  char buf[512];
  while (text.find('\n') == std::string::npos && text.size() <= kMaxPasswordLine) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return base::Fail(systemFailure("read " + path, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  text.resize(std::min(text.find('\n'), text.size()));
  // A file written on Windows ends its line with CR LF.
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.size() > kMaxPasswordLine) {
    return base::Fail("the first line is longer than " + std::to_string(kMaxPasswordLine) +
                      " bytes");
  }
  if (text.empty()) return base::Fail("the first line is empty");
  return text;
}

// The settings hold the defaults; the flags show them as typed values.
BridgeFlags DefaultBridgeFlags() {
  const Settings d;
  BridgeFlags f;
  f.Transport = std::string(rtsp::ToString(d.Transport));
  f.Timeout = d.Timeout;
  f.Listen = d.Listen;
  f.Reconnect = d.Reconnect;
  f.ReconnectMax = d.ReconnectMax;
  f.SegmentDuration = d.SegmentDuration;
  f.PlaylistSize = d.PlaylistSize;
  f.LogLevel = std::string(log::LevelName(d.LogLevel));
  f.NoANSI = d.NoANSI;
  f.LowLatency = d.LowLatency;
  f.Audio = d.Audio;
  f.H265 = d.H265;
  return f;
}

void BindBridgeFlags(Command& cmd, BridgeFlags& f) {
  cmd.StringVar(&f.RTSPURL, "rtsp", "RTSP URL (required)");
  cmd.StringVar(&f.User, "user", "RTSP username (if not in URL)");
  cmd.StringVar(&f.Pass, "pass", "RTSP password (if not in URL)");
  // Arguments are readable by every local user (ps, /proc/PID/cmdline); a
  // file, such as a systemd credential, is not.
  cmd.FuncVar("pass-file", "string", "Read the RTSP password from the first line of this file",
              [&f](std::string_view path) -> base::Status {
                auto pass = readPasswordFile(std::string(path));
                if (!pass) return base::Fail(pass.error());
                f.Pass = std::move(*pass);
                return {};
              })
      .CompleteFiles = true;
  // Any word is accepted here; the transport and level words are judged
  // where they are used, so completion only suggests the known ones.
  cmd.StringVar(&f.Transport, "transport", "Transport: tcp, udp, auto").Completions = {
      "tcp", "udp", "auto"};
  requireThat(cmd.DurationVar(&f.Timeout, "timeout", "RTSP connection timeout"), &f.Timeout,
              notNegative);
  cmd.StringVar(&f.Listen, "listen", "HTTP listen address");
  cmd.BoolVar(&f.Reconnect, "reconnect", "Enable auto-reconnect").Completions = {"true",
                                                                                 "false"};
  // A cap this small would redial a camera that is down many times a second.
  requireThat(cmd.DurationVar(&f.ReconnectMax, "reconnect-max", "Max reconnect backoff delay"),
              &f.ReconnectMax, [](base::Duration d) -> base::Status {
                if (d < 100ms) return base::Fail("must be at least 100ms");
                return {};
              });
  requireThat(cmd.DurationVar(&f.SegmentDuration, "segment-duration", "HLS segment duration"),
              &f.SegmentDuration, notNegative);
  // 0 asks for the longer default window (NewSettings decides it); fewer
  // than three segments cannot keep a live playlist playing, and the muxer
  // would refuse them only at the first connection.
  requireThat(cmd.Int64Var(&f.PlaylistSize, "playlist-size", "Number of segments in playlist"),
              &f.PlaylistSize, [](std::int64_t n) -> base::Status {
                if (n != 0 && n < 3) return base::Fail("must be 0 or at least 3");
                return {};
              });
  cmd.StringVar(&f.LogLevel, "log-level", "Log level: debug, info, warn, error").Completions = {
      "debug", "info", "warn", "error"};
  cmd.BoolVar(&f.NoANSI, "no-ansi", "Disable ANSI colors").Completions = {"true", "false"};
  cmd.BoolVar(&f.LowLatency, "low-latency", "Low-Latency HLS: 200ms parts, about 1s behind live")
      .Completions = {"true", "false"};
  cmd.BoolVar(&f.Audio, "audio", "Carry the camera's sound (--audio=false: picture only)").Completions = {"true",
                                                                                                    "false"};
  cmd.BoolVar(&f.H265, "h265", "Pass H.265 through when there is no H.264 (plays in Safari and with hardware decoding)")
      .Completions = {"true", "false"};
  cmd.MarkRequired("rtsp");
  cmd.MarkFlagsMutuallyExclusive({"pass", "pass-file"});
}

}  // namespace vistrel::cli

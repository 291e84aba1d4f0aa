#pragma once
// The built program as a process, plain HTTP requests to it, and the
// cameras it is pointed at, for the end-to-end tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ports.h"
#include "tests/tools/testcam/peer.h"

namespace vistrel::e2e {

using namespace std::chrono_literals;
using testcam::testing::readFile;
using testcam::testing::scratchDir;

using Clock = std::chrono::steady_clock;

inline std::string vistrelPath() { return VISTREL_BIN; }

struct HTTPReply {
  int status = 0;  // 0: no answer
  std::string headers;
  std::string body;
};

inline std::string dechunk(const std::string& in) {
  std::string out;
  std::size_t pos = 0;
  while (pos < in.size()) {
    const auto eol = in.find("\r\n", pos);
    if (eol == std::string::npos) break;
    const std::size_t n = std::stoul(in.substr(pos, eol - pos), nullptr, 16);
    if (n == 0) break;
    out.append(in, eol + 2, n);
    pos = eol + 2 + n + 2;
  }
  return out;
}

// One request on a fresh connection to 127.0.0.1; a silent server costs at
// most `limit`.
inline HTTPReply httpGet(std::uint16_t port, const std::string& target,
                         std::chrono::seconds limit = 10s) {
  HTTPReply r;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{static_cast<time_t>(limit.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return r;
  }
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[65536];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  const auto end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return r;
  r.status = std::stoi(raw.substr(9, 3));
  r.headers = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  if (std::regex_search(r.headers, std::regex("transfer-encoding: *chunked", std::regex::icase))) {
    r.body = dechunk(r.body);
  }
  return r;
}

// The log line right after the first one holding `text`, without its time
// ("WARN: ..."); empty when there is none.
inline std::string lineAfter(const std::string& log, const std::string& text) {
  const auto at = log.find(text);
  if (at == std::string::npos) return "";
  const auto start = log.find('\n', at);
  if (start == std::string::npos) return "";
  const auto end = log.find('\n', start + 1);
  const std::string line = log.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
  const auto label = line.find("] ");
  return label == std::string::npos ? line : line.substr(label + 2);
}

// A field of the flat status record, as its JSON text ("" when absent).
inline std::string jsonField(const std::string& json, const std::string& key) {
  std::smatch m;
  const std::regex re("\"" + key + "\":(\"(?:[^\"\\\\]|\\\\.)*\"|[^,}]*)");
  if (!std::regex_search(json, m, re)) return "";
  return m[1];
}

// The segment names that a media playlist lists, oldest first.
inline std::vector<std::string> segmentNames(const std::string& playlist) {
  std::vector<std::string> names;
  const std::regex re("([0-9a-f]{12})_video1_seg([0-9]+)\\.mp4");
  for (auto it = std::sregex_iterator(playlist.begin(), playlist.end(), re); it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[0]);
  }
  return names;
}

inline std::string prefixOf(const std::string& segmentName) { return segmentName.substr(0, 12); }
inline long segmentNumber(const std::string& segmentName) {
  return std::stol(segmentName.substr(segmentName.find("_seg") + 4));
}

using testsupport::closedPort;
using testsupport::restartablePort;

// A listening socket on loopback that nobody ever accepts from; `Contacted`
// tells whether a connection reached it.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  std::uint16_t Port() const { return port_; }
  bool Contacted() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The program under test, with plain log lines collected from stderr.
class Vistrel {
 public:
  // `plain`: the log without colour escapes, as most tests read it.
  explicit Vistrel(std::vector<std::string> args, bool plain = true) {
    static int counter = 0;
    const std::string base = scratchDir() + "/vistrel-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    errFile_ = base + ".err";
    if (plain) args.insert(args.begin(), "--no-ansi");
    args.insert(args.begin(), vistrelPath());
    started_ = Clock::now();
    pid_ = testcam::testing::spawn(args, errFile_, base + ".out").pid;
  }
  ~Vistrel() {
    if (pid_ > 0 && exitStatus_ < 0) {
      kill(pid_, SIGKILL);
      testcam::testing::waitFor(pid_, 5s);
    }
  }
  Vistrel(const Vistrel&) = delete;
  Vistrel& operator=(const Vistrel&) = delete;

  std::string Log() const { return readFile(errFile_); }

  std::size_t Count(const std::string& text) const {
    const std::string log = Log();
    std::size_t n = 0;
    for (auto pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
    return n;
  }

  // Waits until `text` occurs `times` times in the log.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit, std::size_t times = 1) const {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (Count(text) >= times) return true;
      if (exited()) return Count(text) >= times;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The HTTP port from the start-up line, 0 when it never came.
  std::uint16_t Port(std::chrono::milliseconds limit = 10s) {
    if (port_ == 0 && WaitForLog("player available at http://127.0.0.1:", limit)) {
      std::smatch m;
      const std::string log = Log();
      if (std::regex_search(log, m, std::regex("player available at http://127\\.0\\.0\\.1:([0-9]+)/"))) {
        port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
      }
    }
    return port_;
  }

  std::string Status() { return httpGet(Port(), "/api/status").body; }

  // Polls the status record until its state is `state`.
  bool WaitForState(const std::string& state, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (jsonField(Status(), "state") == "\"" + state + "\"") return true;
      if (exited()) return false;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  void Signal(int sig) const { kill(pid_, sig); }
  pid_t Pid() const { return pid_; }

  // The exit code (128 + signal when killed); kills after `limit`.
  int Wait(std::chrono::milliseconds limit) {
    if (!code_) {
      code_ = exitStatus_ >= 0 ? exitStatus_ : testcam::testing::waitFor(pid_, limit);
      pid_ = -1;
    }
    return *code_;
  }

  Clock::duration SinceStart() const { return Clock::now() - started_; }

 private:
  bool exited() const {
    if (exitStatus_ >= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    return false;
  }

  pid_t pid_ = -1;
  std::string errFile_;
  std::uint16_t port_ = 0;
  Clock::time_point started_;
  mutable int exitStatus_ = -1;
  std::optional<int> code_;
};

inline std::vector<std::string> testcamArgs(std::vector<std::string> extra) {
  std::vector<std::string> argv{testcam::testing::camPath(), "--clip",
                                testcam::testing::clip("e2e-gop1", {"--gop", "1", "--seconds", "4"})};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

inline std::vector<std::string> gstArgs(std::vector<std::string> extra) {
  std::vector<std::string> argv{"/usr/bin/python3", std::string(VISTREL_SOURCE_DIR) + "/tests/support/gst_rtsp_server.py"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// The camera that ffmpeg publishes to: the relay starts ffmpeg with
// `ffmpegArgs` (input and codec options; the relay adds the output) and is
// ready once ffmpeg records.
inline std::vector<std::string> relayArgs(std::vector<std::string> ffmpegArgs) {
  std::vector<std::string> argv{"/usr/bin/python3", std::string(VISTREL_SOURCE_DIR) + "/tests/support/relay_camera.py",
                                "--"};
  argv.insert(argv.end(), ffmpegArgs.begin(), ffmpegArgs.end());
  return argv;
}

// soundClip's picture and AAC sound in one MP4, made once per build tree,
// for ffmpeg to publish in a loop: it cannot seek back to the start of a
// raw H.264 file.
inline std::string relayClip(const std::string& prefix) {
  const std::string out = scratchDir() + "/" + prefix + ".mp4";
  if (!std::filesystem::exists(out)) {
    const auto files = testcam::testing::soundClip(prefix, "aac");
    const std::string tmp = out + ".tmp." + std::to_string(getpid());
    const auto r = testcam::testing::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-framerate", "30", "-i",
                                          files.video, "-i", files.audio, "-c", "copy", "-shortest", "-f", "mp4", tmp},
                                         30s);
    if (r.code != 0) throw std::runtime_error("cannot make " + out + ": " + r.output);
    std::filesystem::rename(tmp, out);
  }
  return out;
}

// A four-second 640x360 25 fps H.265 clip with B-frames and open GOPs (a
// CRA every second, so its leading pictures reach back across the cut)
// and AAC sound, made once per build tree for ffmpeg to publish in a loop.
// Written under a temporary name and renamed, as tests making it side by
// side would otherwise read each other's half-written file.
inline std::string relayH265Clip(const std::string& prefix) {
  const std::string out = scratchDir() + "/" + prefix + ".mp4";
  if (!std::filesystem::exists(out)) {
    const std::string tmp = out + ".tmp." + std::to_string(getpid());
    const auto r = testcam::testing::run(
        {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-f",
         "lavfi", "-i", "sine=frequency=1000:sample_rate=48000", "-c:v", "libx265", "-x265-params",
         "keyint=25:bframes=3:log-level=error", "-c:a", "aac", "-t", "4", "-f", "mp4", tmp},
        60s);
    if (r.code != 0) throw std::runtime_error("cannot make " + out + ": " + r.output);
    std::filesystem::rename(tmp, out);
  }
  return out;
}

}  // namespace vistrel::e2e

/*
 * Starts programs as child processes, makes the clips they serve, and talks to them over TCP and
 * UDP on the loopback address. `spawn` and `waitFor` are the base: `run` uses them for commands
 * that finish, `Server` for ones that stay up. A `Server` is ready once its constructor returns,
 * and its Port() is what a RawClient connects to. Setup failures are thrown as runtime_error,
 * which gtest reports as a failed test. The including target must define VISTREL_BINARY_DIR and
 * VISTREL_SOURCE_DIR as string literals.
 */
#pragma once
// Processes and a raw RTSP connection for the camera's end-to-end tests.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tools/testcam/message.h"

extern char** environ;

namespace vistrel::testcam::testing {

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string scratchDir() {
  auto dir = std::filesystem::path(VISTREL_BINARY_DIR) / "tests" / "testcam-scratch";
  std::filesystem::create_directories(dir);
  return dir.string();
}

// A clip made once per build tree; make_clip.sh renames into place, so
// concurrent test processes at worst make it twice.
inline std::string clip(const std::string& name, const std::vector<std::string>& args) {
  const std::string out = scratchDir() + "/" + name + ".h264";
  // The name alone is the cache key; the arguments are not compared. Clips made with different
  // arguments need different names, and a changed argument needs a new name or a cleared scratch
  // directory.
  if (!std::filesystem::exists(out)) {
    std::string cmd = std::string(VISTREL_SOURCE_DIR) + "/tests/support/make_clip.sh " + out;
    // The shell splits this line again, so each argument must be one plain word.
    for (const auto& a : args) cmd += " " + a;
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_clip.sh failed: " + cmd);
  }
  return out;
}

// A one-second clip flashing every half second, and its sound in `codec`.
struct SoundFiles {
  std::string video, audio;
};
// Codec and rate go into the name to keep the cached files apart: "peers-sound", "pcma" and
// "16000" give peers-sound-pcma16000.h264 and peers-sound-pcma16000.pcma. Both come from one
// script run, and only the video is checked for, so delete them together.
inline SoundFiles soundClip(const std::string& prefix, const std::string& codec, const std::string& rate = {}) {
  const std::string name = prefix + "-" + codec + rate;
  const std::string audio = scratchDir() + "/" + name + "." + codec;
  std::vector<std::string> args{"--seconds", "1", "--size", "160x120", "--flash", "0.5",
                                "--audio", audio, "--audio-codec", codec};
  if (!rate.empty()) args.insert(args.end(), {"--audio-rate", rate});
  return {clip(name, args), audio};
}

// The holder must reap `pid` and close `stdoutFd`, which stays -1 when the output goes to a file.
struct Spawned {
  pid_t pid = -1;
  int stdoutFd = -1;
};

// Starts argv with stdout on a pipe (or into `outFile`) and stderr into `errFile`.
inline Spawned spawn(const std::vector<std::string>& argv, const std::string& errFile,
                     const std::string& outFile = {}) {
  int fds[2] = {-1, -1};
  if (outFile.empty() && pipe(fds) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (outFile.empty()) {
    // The actions run in this order in the child: the pipe must be copied to stdout before its
    // original descriptors are closed.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, which outlive the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Spawned s;
  // A bare name such as "ffprobe" is looked up in PATH; a name with a slash is used as it is.
  const int rc = posix_spawnp(&s.pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // Were the parent to keep the write end, a read would never see end of file after the child
  // dies, and Server would sit out its full timeout instead of failing at once.
  if (outFile.empty()) close(fds[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  s.stdoutFd = fds[0];
  return s;
}

// Waits for the process; kills it after `limit`. Returns the exit status
// (128 + signal when killed by one).
inline int waitFor(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > end) {
      // SIGKILL cannot be ignored, so the blocking wait that follows ends and leaves no zombie. A
      // process killed here gives 128 + 9 = 137.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct RunResult {
  int code = -1;
  std::string output;  // stdout then stderr
};

inline RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  static int counter = 0;
  // The pid separates concurrent test processes, the counter separates calls within one.
  const std::string base = scratchDir() + "/run-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  // Output goes to files because nothing reads while waitFor sleeps; a chatty child would fill a
  // pipe and block until killed.
  auto s = spawn(argv, base + ".err", base + ".out");
  RunResult r;
  r.code = waitFor(s.pid, limit);
  r.output = readFile(base + ".out") + readFile(base + ".err");
  std::filesystem::remove(base + ".out");
  std::filesystem::remove(base + ".err");
  return r;
}

// A server process that prints "listening URL" once bound: the camera or
// the GStreamer harness. Stopped with SIGTERM; the exit code is kept.
class Server {
 public:
  explicit Server(std::vector<std::string> argv) {
    static int counter = 0;
    errFile_ = scratchDir() + "/server-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".err";
    proc_ = spawn(argv, errFile_);
    std::string line;
    char c;
    pollfd p{proc_.stdoutFd, POLLIN, 0};
    while (line.find('\n') == std::string::npos) {
      // The 15 seconds apply to each byte, not to the whole line. A read of 0 means the child
      // closed its stdout, usually by exiting.
      if (poll(&p, 1, 15000) <= 0 || read(proc_.stdoutFd, &c, 1) != 1) {
        // The destructor does not run when the constructor throws, so the child is stopped here.
        Stop();
        throw std::runtime_error("no listening line from " + argv[0] + ": " + readFile(errFile_));
      }
      line += c;
    }
    const std::string prefix = "listening ";
    if (line.rfind(prefix, 0) != 0) throw std::runtime_error("unexpected first line: " + line);
    // The final -1 drops the newline.
    url_ = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    const auto colon = url_.rfind(':');
    // stoi stops at the first character that is not a digit, so "8554/live" gives 8554. The last
    // colon is the one used, so the path must not contain any.
    port_ = static_cast<std::uint16_t>(std::stoi(url_.substr(colon + 1)));
  }
  ~Server() { Stop(); }

  // May be called repeatedly: once pid is -1, later calls, the destructor's included, just return
  // the kept code. A server that ignores SIGTERM for five seconds is killed and reports 137.
  int Stop() {
    if (proc_.pid > 0) {
      kill(proc_.pid, SIGTERM);
      exit_ = waitFor(proc_.pid, std::chrono::seconds(5));
      proc_.pid = -1;
      close(proc_.stdoutFd);
    }
    return exit_;
  }
  const std::string& URL() const { return url_; }
  std::string URLWith(const std::string& userinfo) const {
    return "rtsp://" + userinfo + "@" + url_.substr(7);
  }
  std::uint16_t Port() const { return port_; }
  // Works while the server runs, giving what it has written so far, and after Stop(), since the
  // file is not removed.
  std::string Stderr() const { return readFile(errFile_); }

 private:
  Spawned proc_;
  std::string errFile_;
  std::string url_;
  std::uint16_t port_ = 0;
  int exit_ = -1;
};

inline std::string camPath() { return std::string(VISTREL_BINARY_DIR) + "/tools/testcam/vistrel-testcam"; }

// One RTSP connection spoken by hand, with a receive deadline so a silent
// camera fails the test instead of hanging it.
class RawClient {
 public:
  // `frame` tells which fields count: channel and data when true, message when false.
  struct Item {
    bool frame = false;
    std::uint8_t channel = 0;
    std::string data;  // frame payload
    Message message;
  };

  explicit RawClient(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  ~RawClient() { close(fd_); }

  void Send(const std::string& s) {
    // MSG_NOSIGNAL turns a closed connection into an error here; otherwise SIGPIPE would end the
    // whole test process.
    if (::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(s.size())) throw std::runtime_error("send");
  }

  // Everything received so far, unparsed, for byte-level checks.
  const std::string& Raw() const { return raw_; }

  // False when the camera closed the connection (or the deadline passed).
  bool Next(Item& item) {
    for (;;) {
      // Parse before reading: one recv may bring several items, and waiting for more while a whole
      // one is buffered could run into the deadline.
      Parsed p = ParseNext(buf_, {4 << 20, 16 << 20});
      if (p.kind == Parsed::kBad) throw std::runtime_error("bad data from camera: " + p.error);
      if (p.kind != Parsed::kNeedMore) {
        item = Item{};
        item.frame = p.kind == Parsed::kFrame;
        item.channel = p.channel;
        // Skips the "$", the channel and the two length bytes. The copy must come before the erase
        // below.
        if (item.frame) item.data = buf_.substr(4, p.consumed - 4);
        item.message = std::move(p.message);
        buf_.erase(0, p.consumed);
        return true;
      }
      char chunk[65536];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
      // The size is checked before appending, so raw_ stops growing somewhere from 65536 to 131071
      // bytes.
      if (raw_.size() < (1 << 16)) raw_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Sends a request and returns its reply, skipping interleaved frames.
  Message Request(const std::string& method, const std::string& uri, const std::string& headers = {}) {
    // Each line in `headers` must end in \r\n, as the last \r\n here is the blank line that closes
    // the head.
    Send(method + " " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n" + headers + "\r\n");
    Item it;
    while (Next(it)) {
      // The first response wins, without comparing CSeq, so keep one request open at a time.
      // Skipped frames are gone for later Next() calls.
      if (!it.frame && it.message.response) return it.message;
    }
    throw std::runtime_error(method + ": no reply");
  }

 private:
  int fd_ = -1;
  int cseq_ = 0;
  std::string buf_;
  std::string raw_;
};

// A client's pair of UDP ports on 127.0.0.1: RTP on an even port P, RTCP
// on P+1.
class UdpPorts {
 public:
  struct Datagram {
    std::string data;
    std::uint16_t from = 0;
  };

  UdpPorts() {
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
      // Gives even ports from 20000 to 59998, so P+1 is at most 59999.
      const auto p = static_cast<std::uint16_t>(20000 + 2 * (rng() % 20000));
      if (bindTo(fds_[0], p) && bindTo(fds_[1], static_cast<std::uint16_t>(p + 1))) {
        port_ = p;
        return;
      }
      // A failed bind still leaves an open socket, and the first of the pair may have succeeded;
      // both go before the next try.
      closeAll();
    }
    throw std::runtime_error("no free UDP port pair");
  }
  ~UdpPorts() { closeAll(); }
  UdpPorts(const UdpPorts&) = delete;
  UdpPorts& operator=(const UdpPorts&) = delete;

  std::uint16_t Port() const { return port_; }

  // `rtcp` picks the socket; false when nothing came within `limit`.
  bool Receive(bool rtcp, Datagram& d, std::chrono::milliseconds limit) {
    // false picks index 0, the RTP socket on P, and true index 1, the RTCP socket on P+1.
    pollfd p{fds_[rtcp], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fds_[rtcp], buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return false;
    d.data.assign(buf, static_cast<std::size_t>(n));
    d.from = ntohs(from.sin_port);
    return true;
  }

  void SendTo(bool rtcp, std::uint16_t port, const std::string& data) {
    const sockaddr_in to = loopback(port);
    sendto(fds_[rtcp], data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  // Whether nothing listens on 127.0.0.1:port any more: the ICMP port
  // unreachable comes back to a connected socket as ECONNREFUSED.
  static bool Closed(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in to = loopback(port);
    bool refused = false;
    // Connecting a UDP socket sends nothing, so one byte is needed to provoke the answer. If
    // something does listen, it receives that "x".
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 && send(fd, "x", 1, 0) == 1) {
      pollfd p{fd, POLLIN, 0};
      char c;
      // Silence for 500 ms counts as still open. recv must come right before the errno test, which
      // reads its result.
      refused = poll(&p, 1, 500) > 0 && recv(fd, &c, 1, 0) < 0 && errno == ECONNREFUSED;
    }
    close(fd);
    return refused;
  }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  static bool bindTo(int& fd, std::uint16_t port) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in a = loopback(port);
    return fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  void closeAll() {
    for (int& fd : fds_) {
      if (fd >= 0) close(fd);
      // Resetting to -1 makes a second call harmless; closing the old number again could hit a
      // descriptor opened since.
      fd = -1;
    }
  }

  int fds_[2] = {-1, -1};
  std::uint16_t port_ = 0;
};

}  // namespace vistrel::testcam::testing

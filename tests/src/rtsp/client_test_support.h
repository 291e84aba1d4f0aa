#pragma once
// Runs a camera process for a test: starts it, waits for its
// "listening rtsp://..." line and ends it when the test is done.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/url.h"
#include "src/rtsp/client.h"

namespace vistrel::rtsp::testing {

class CameraProcess {
 public:
  // `stderrPath`, when given, takes the camera's standard error.
  explicit CameraProcess(std::vector<std::string> argv, const std::string& stderrPath = "") {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      if (!stderrPath.empty()) {
        if (std::FILE* err = std::fopen(stderrPath.c_str(), "w")) dup2(fileno(err), STDERR_FILENO);
      }
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
    char line[512];
    while (out_ && std::fgets(line, sizeof line, out_)) {
      std::string s(line);
      if (s.starts_with("listening ")) {
        url_ = s.substr(10);
        while (!url_.empty() && (url_.back() == '\n' || url_.back() == '\r')) url_.pop_back();
        break;
      }
    }
  }
  ~CameraProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
    if (out_) std::fclose(out_);
  }
  CameraProcess(const CameraProcess&) = delete;
  CameraProcess& operator=(const CameraProcess&) = delete;

  // "rtsp://127.0.0.1:PORT/PATH", or empty when the camera did not start.
  const std::string& URL() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;
  std::string url_;
};

// A clip made once per test binary with the project's clip maker.
inline std::string TestClip(const std::string& extraArgs = "") {
  std::string name = "clip" + std::to_string(std::hash<std::string>{}(extraArgs)) + ".h264";
  auto path = std::filesystem::temp_directory_path() / ("vistrel-client-test-" + std::to_string(getpid()) + name);
  if (!std::filesystem::exists(path)) {
    std::string cmd = std::string(VISTREL_SOURCE_DIR) + "/tests/support/make_clip.sh " + path.string() +
                      " --seconds 2 --fps 30 --size 160x120 " + extraArgs + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return "";
    static std::vector<std::string> made;
    if (made.empty()) std::atexit([] { for (auto& m : made) std::filesystem::remove(m); });
    made.push_back(path.string());
  }
  return path.string();
}

inline std::string TestcamPath() { return std::string(VISTREL_BINARY_DIR) + "/tools/testcam/vistrel-testcam"; }

// The camera URL as the settings layer hands it over: parsed, with given
// credentials in place of the URL's own.
inline ClientConfig configFor(const std::string& url, std::optional<Credentials> creds, base::Duration timeout,
                              TransportType transport) {
  auto parsed = base::ParseURL(url);
  EXPECT_TRUE(parsed) << url;
  ClientConfig cfg;
  if (parsed) cfg.URL = *parsed;
  if (creds && creds->HasCredentials()) cfg.URL.SetUser(creds->Username, creds->Password);
  cfg.Transport = transport;
  cfg.Timeout = timeout;
  return cfg;
}

}  // namespace vistrel::rtsp::testing

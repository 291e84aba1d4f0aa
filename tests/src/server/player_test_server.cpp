// Serves the real Server with a status record driven from standard input, for
// the browser test. Prints "port N" once listening and "ok" after each
// command:
//   state NAME 0|1   the state and the connected flag the record reports
//   stop | start     closes the listener / listens again on the same port
//   quit
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "src/server/server.h"

namespace {

using namespace vistrel;

class ScriptedStatus : public server::StatusProvider {
 public:
  server::Status GetStatus() override {
    std::lock_guard lock(mu_);
    return status_;
  }
  void Set(std::string state, bool connected) {
    std::lock_guard lock(mu_);
    status_.State = std::move(state);
    status_.Connected = connected;
  }

 private:
  std::mutex mu_;
  server::Status status_{.State = "starting", .RTSPURL = "rtsp://camera/live", .Transport = "tcp"};
};

struct Running {
  std::unique_ptr<server::Server> server;
};

Running start(const std::string& addr, ScriptedStatus* sp) {
  Running r{server::NewServer(addr, sp)};
  if (auto st = r.server->Start(); !st) std::cerr << "server: " << st.error().Message() << "\n";
  return r;
}

void stop(Running& r) {
  (void)r.server->Shutdown();
  r.server.reset();
}

}  // namespace

int main() {
  ScriptedStatus status;
  Running r = start("127.0.0.1:0", &status);
  const std::string addr = "127.0.0.1:" + std::to_string(r.server->BoundPort());
  std::cout << "port " << r.server->BoundPort() << std::endl;
  std::string cmd;
  while (std::cin >> cmd) {
    if (cmd == "state") {
      std::string name;
      int connected = 0;
      std::cin >> name >> connected;
      status.Set(name, connected != 0);
    } else if (cmd == "stop") {
      if (r.server) stop(r);
    } else if (cmd == "start") {
      if (!r.server) r = start(addr, &status);
    } else if (cmd == "quit") {
      break;
    }
    std::cout << "ok" << std::endl;
  }
  if (r.server) stop(r);
  return 0;
}

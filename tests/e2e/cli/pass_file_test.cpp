// The password from a file reaches the camera while staying out of what
// other local users can read about the process.

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/bridge/e2e_support.h"

namespace vistrel::e2e {
namespace {

using testcam::testing::Server;

// A path that can't be opened gives an empty string, not an error, so callers must treat empty as
// "nothing read".
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The pid of this test's child process named `comm`, or -1.
pid_t childNamed(const std::string& comm) {
  DIR* proc = opendir("/proc");
  pid_t found = -1;
  while (dirent* e = readdir(proc)) {
    const std::string stat = readAll(std::string("/proc/") + e->d_name + "/stat");
    // "pid (comm) state ppid ..."
    const auto close = stat.rfind(')');
    // The last ')' ends the name, since a name may hold parentheses itself: "12 (a) b) S 7" yields
    // "a) b". Entries without a readable stat file give an empty string and are skipped here.
    if (close == std::string::npos || stat.substr(stat.find('(') + 1, close - stat.find('(') - 1) != comm) {
      continue;
    }
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // Matching the parent keeps out processes of the same name started by others, such as tests
    // running in parallel.
    if (ppid == getpid()) found = static_cast<pid_t>(std::stoi(e->d_name));
  }
  closedir(proc);
  return found;
}

TEST(PassFile, PasswordReachesTheCameraButNotArgvOrEnvironment) {
  const std::string password = "file-only-pw-7f3a";
  Server cam(testcamArgs({"--auth", "digest", "--user", "admin", "--pass", password}));
  const std::string file = scratchDir() + "/pass-" + std::to_string(getpid());
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // program starts. The second line must not become part of the password.
  std::ofstream(file) << password << "\nnot the password\n";

  Vistrel v({"--rtsp", cam.URL(), "--user", "admin", "--pass-file", file, "--listen", "127.0.0.1:0"});
  ASSERT_TRUE(v.WaitForState("streaming", 20s)) << v.Log();

  const pid_t pid = childNamed("vistrel");
  ASSERT_GT(pid, 0);
  const std::string cmdline = readAll("/proc/" + std::to_string(pid) + "/cmdline");
  const std::string environ = readAll("/proc/" + std::to_string(pid) + "/environ");
  // An empty or foreign command line would pass the absence checks below, so the file's path must
  // be found first.
  ASSERT_NE(cmdline.find(file), std::string::npos) << "not the program under test";
  EXPECT_EQ(cmdline.find(password), std::string::npos);
  EXPECT_EQ(environ.find(password), std::string::npos);
  EXPECT_EQ(v.Log().find(password), std::string::npos) << v.Log();
  EXPECT_EQ(v.Status().find(password), std::string::npos);

  v.Signal(SIGTERM);
  EXPECT_EQ(v.Wait(10s), 0) << v.Log();
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace vistrel::e2e

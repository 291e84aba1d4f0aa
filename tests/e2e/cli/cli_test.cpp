// Runs the built program the way a user would and checks what each stream
// receives and the exit code.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ports.h"

// Starts the built binary as a child process and compares its exit code, stdout and stderr with
// exact expected text. run() is the base: it spawns a command, waits for it and returns an
// Outcome; vistrel() puts the binary's path in front, and the completion tests use run() directly
// to start a shell that loads the generated script. The runs need no camera, because they stop in
// the parser, print and exit, or dial a closed port. The test of a vanished journal spawns its own
// child, since it needs a socket as stderr and a process that is still running while it looks.
extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
  // Stays -1 when the spawn itself fails, which no exit status (0 to 255) or signal result (128
  // and up) can equal.
  int code = -1;
  std::string out, err;
};

// Reads the file byte for byte. A file that cannot be opened gives an empty string, not an error,
// so a child that never started shows up through its code.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `argv` with stdout and stderr captured in files, so neither stream
// can block the other. `env` entries ("NAME=value") are added to ours; a
// value "@stderr" stands for the device and inode of the stderr file.
Outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array. Each call gets
  // its own directory, which keeps runs from seeing each other's output.
  char tmpl[] = "/tmp/vistrel-cli-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const std::string outPath = dir / "out", errPath = dir / "err";

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The child carries out these opens, so the test's own descriptors stay as they are. O_TRUNC
  // empties an existing file but keeps its inode, which the "@stderr" substitution below depends
  // on.
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  // The spawn call wants char* but does not write through it. The pointers refer to argv's own
  // strings, which outlive the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<std::string> extra;
  for (std::string e : env) {
    if (const auto at = e.find("=@stderr"); at != std::string::npos) {
      // Creates the file ahead of the child so that it already has an inode to read. The child's
      // later open reuses this file, so the numbers still match its descriptor 2.
      std::ofstream{errPath};
      struct stat st {};
      ::stat(errPath.c_str(), &st);
      // Keeps the name and the equals sign: in "JOURNAL_STREAM=@stderr" the match is at 14, so the
      // first 15 characters stay and "device:inode" follows.
      e = e.substr(0, at + 1) + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    extra.push_back(std::move(e));
  }
  std::vector<char*> envp;
  // Pointers are taken only once extra is complete; while it grows, its strings can move and leave
  // earlier pointers dangling.
  for (auto& e : extra) envp.push_back(e.data());
  // Ours come first, so a lookup that scans from the front meets them before an inherited variable
  // of the same name.
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(nullptr);

  Outcome o;
  pid_t pid;
  // The "p" form searches PATH for a bare name such as "bash"; the binary's path contains a slash
  // and is used as it stands.
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal is reported as shells do it: signal 11 gives 139. The wait has no
    // time limit, so a command that does not end by itself would hang the test.
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&fa);
  // The child has been reaped by now, so both files hold all that it wrote. They must be read
  // before the directory goes.
  o.out = slurp(outPath);
  o.err = slurp(errPath);
  fs::remove_all(dir);
  return o;
}

Outcome vistrel(std::vector<std::string> args) {
  args.insert(args.begin(), VISTREL_BIN);
  return run(args);
}

// compare() cuts its count to the length of s, so a text shorter than the prefix is simply unequal
// and nothing throws.
bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

const std::string kRunHelp = "Run 'vistrel --help' for usage.\n";

TEST(Binary, MessagesStreamsAndExitCodes) {
  // An empty --rtsp stops every run before it reaches the network, so
  // "accepted" cases end on that refusal and show the parser let them by.
  const std::string kEmptyURL = "Error: --rtsp flag is required\nUsage:\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string errStart;  // stderr begins with this
    bool usageOnErr;       // stderr then carries the usage
  };
  // The cases come in pairs that mark where parsing ends. "--timeout 10" lacks a unit and is
  // refused, while a plain 0 passes; "--reconnect false" leaves "false" as a stray command,
  // because a boolean flag takes its value only after "="; "0x" is no number, but "010" is. The
  // unknown transport and listen values also get through, so the run ends on the missing URL. For
  // the minimums, 50ms and 2 fail while 100ms and 0 are let by.
  const Case cases[] = {
      {{}, 1, "Error: required flag(s) \"rtsp\" not set\nUsage:\n", true},
      {{"--rtsp="}, 1, kEmptyURL, true},
      {{"--rtsp", ""}, 1, kEmptyURL, true},
      {{"--timeout", "10", "--rtsp", "rtsp://cam/s"},
       1,
       "Error: invalid argument \"10\" for \"--timeout\" flag: not a duration (for example 10s, "
       "500ms, 1m30s)\nUsage:\n",
       true},
      {{"--timeout", "0", "--rtsp="}, 1, kEmptyURL, true},
      {{"--reconnect", "false", "--rtsp", "rtsp://cam/s"},
       1,
       "Error: unknown command \"false\" for \"vistrel\"\n" + kRunHelp,
       false},
      {{"--reconnect=false", "--rtsp="}, 1, kEmptyURL, true},
      {{"--bogus"}, 1, "Error: unknown flag: --bogus\nUsage:\n", true},
      {{"---x"}, 1, "Error: bad flag syntax: ---x\nUsage:\n", true},
      {{"--rtsp", "rtsp://cam/s", "--timeout"},
       1,
       "Error: flag needs an argument: --timeout\nUsage:\n",
       true},
      {{"version", "--rtsp", "x"},
       1,
       "Error: unknown flag: --rtsp\nUsage:\n  vistrel version [flags]\n",
       true},
      {{"versoin"},
       1,
       "Error: unknown command \"versoin\" for \"vistrel\"\n\nDid you mean this?\n\tversion\n\n" +
           kRunHelp,
       false},
      {{"--playlist-size", "0x", "--rtsp="},
       1,
       "Error: invalid argument \"0x\" for \"--playlist-size\" flag: not a whole number\nUsage:\n",
       true},
      {{"--playlist-size", "010", "--transport", "quic", "--listen", "nonsense", "--rtsp="},
       1,
       kEmptyURL,
       true},
      // The level is set before the URL is refused, but the refusal is the
      // parser's, never a log line.
      {{"--log-level", "debug", "--rtsp="}, 1, kEmptyURL, true},
      // Values a service cannot run with are refused before anything starts.
      {{"--rtsp", "rtsp://cam/s", "--reconnect-max", "50ms"},
       1,
       "Error: invalid argument \"50ms\" for \"--reconnect-max\" flag: must be at least 100ms\n"
       "Usage:\n",
       true},
      {{"--rtsp", "rtsp://cam/s", "--playlist-size", "2"},
       1,
       "Error: invalid argument \"2\" for \"--playlist-size\" flag: must be 0 or at least 3\n"
       "Usage:\n",
       true},
      {{"--rtsp", "rtsp://cam/s", "--segment-duration", "-2s"},
       1,
       "Error: invalid argument \"-2s\" for \"--segment-duration\" flag: must not be negative\n"
       "Usage:\n",
       true},
      {{"--reconnect-max", "100ms", "--playlist-size", "0", "--segment-duration", "0", "--rtsp="},
       1,
       kEmptyURL,
       true},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    SCOPED_TRACE("vistrel" + line);
    const Outcome o = vistrel(c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, "");
    // Only the beginning is compared, so a new flag in the usage text does not break these cases.
    EXPECT_TRUE(startsWith(o.err, c.errStart)) << o.err;
    EXPECT_EQ(o.err.find("DEBUG"), std::string::npos) << o.err;
    if (c.usageOnErr) {
      EXPECT_NE(o.err.find("\nFlags:\n"), std::string::npos) << o.err;
    } else {
      // The search is case-sensitive: the closing hint says "for usage." in lower case and does
      // not match.
      EXPECT_EQ(o.err.find("Usage:"), std::string::npos) << o.err;
    }
  }
}

// The last line of `text`, without its line feed.
std::string lastLine(const std::string& text) {
  // For empty text or nothing but line feeds the search gives npos, and npos + 1 wraps to 0,
  // leaving an empty string. The same wrap below returns the whole text when it has one line.
  // "a\nb\n\n" is first cut to "a\nb" and then gives "b".
  const std::string t = text.substr(0, text.find_last_not_of('\n') + 1);
  return t.substr(t.rfind('\n') + 1);
}

TEST(Binary, RefusedCameraWithoutReconnectingEndsWithItsCode) {
  const std::string address = "127.0.0.1:" + std::to_string(vistrel::testsupport::closedPort());
  // Without --reconnect=false the program would go on retrying and run() would not return.
  // Listening on port 0 lets the system choose a free port, so parallel runs do not collide.
  const Outcome o = vistrel({"--rtsp", "rtsp://" + address + "/none", "--reconnect=false",
                             "--timeout", "2s", "--listen", "127.0.0.1:0", "--no-ansi"});
  EXPECT_EQ(o.code, 3) << o.err;
  EXPECT_EQ(o.out, "");
  const std::string last = lastLine(o.err);
  // Skips the ten characters of "[hh:mm:ss]", which differ from run to run. The min() keeps substr
  // from throwing when the line is shorter, so the test fails with the log shown instead.
  EXPECT_EQ(last.substr(std::min<size_t>(10, last.size())),
            " ERROR: Bridge error: RTSP connection refused: dial tcp " + address +
                ": connect: connection refused")
      << o.err;
  EXPECT_EQ(o.err.find("Usage:"), std::string::npos) << "the parser prints nothing here";
}

TEST(Binary, PassFileRefusals) {
  char tmpl[] = "/tmp/vistrel-passfile-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  // A temporary stream that is opened and closed at once leaves a file of zero bytes.
  std::ofstream(dir / "empty");
  // The password stands on the second line: the program must refuse the file and not look further
  // down for one.
  std::ofstream(dir / "blank-first") << "\nsecret\n";
  std::ofstream(dir / "good") << "secret\n";
  const std::string flag = "\" for \"--pass-file\" flag: ";
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the "Error:" line
  };
  // The last case names a readable file with a proper first line, so the refusal can come only
  // from giving both flags.
  const Case cases[] = {
      {{"--pass-file", dir / "missing"},
       "Error: invalid argument \"" + (dir / "missing").string() + flag + "open " +
           (dir / "missing").string() + ": No such file or directory"},
      {{"--pass-file", dir / "empty"},
       "Error: invalid argument \"" + (dir / "empty").string() + flag + "the first line is empty"},
      {{"--pass-file", dir / "blank-first"},
       "Error: invalid argument \"" + (dir / "blank-first").string() + flag +
           "the first line is empty"},
      {{"--pass", "x", "--pass-file", dir / "good"},
       "Error: if any flags in the group [pass pass-file] are set none of the others can be; "
       "[pass pass-file] were all set"},
  };
  for (const auto& c : cases) {
    // The URL is filled in so that the missing-flag error cannot take the place of the one under
    // test.
    std::vector<std::string> args{"--rtsp", "rtsp://cam/s"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = vistrel(args);
    EXPECT_EQ(o.code, 1) << c.err;
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(startsWith(o.err, c.err + "\nUsage:\n")) << o.err;
    // Two of the files contain this word, so finding it would mean that a message had quoted a
    // password file.
    EXPECT_EQ(o.err.find("secret"), std::string::npos) << o.err;
  }
  fs::remove_all(dir);
}

TEST(Binary, JournalLinesCarryTheirPriority) {
  // As systemd starts a service: standard error is the journal's stream and
  // JOURNAL_STREAM names its device and inode.
  const std::string url =
      "rtsp://127.0.0.1:" + std::to_string(vistrel::testsupport::closedPort()) + "/none";
  const std::vector<std::string> args{VISTREL_BIN, "--rtsp", url, "--reconnect=false", "--timeout",
                                      "2s", "--listen", "127.0.0.1:0", "--no-ansi"};
  const Outcome journal = run(args, {"JOURNAL_STREAM=@stderr"});
  EXPECT_NE(journal.code, 0) << journal.err;
  std::istringstream in(journal.err);
  std::vector<std::string> heads;
  for (std::string l; std::getline(in, l);) {
    // The offsets below need at least 15 characters; substr would throw on a shorter line.
    ASSERT_GT(l.size(), 14u) << l;
    // "<6>[hh:mm:ss] INFO: ..."
    heads.push_back(l.substr(0, 3) + l.substr(14, l.find(':', 14) - 14));
  }
  // The listening line, the start line, and the failure.
  ASSERT_GE(heads.size(), 3u) << journal.err;
  EXPECT_EQ(heads.front(), "<6>INFO") << journal.err;
  EXPECT_EQ(heads.back(), "<3>ERROR") << journal.err;
  // Checks both directions: an INFO line must have priority 6, and a line of another level must
  // not.
  for (const auto& h : heads) EXPECT_EQ(h.substr(0, 3) == "<6>", h.substr(3) == "INFO") << h;

  // A stale JOURNAL_STREAM (another stream's numbers) changes nothing.
  const Outcome elsewhere = run(args, {"JOURNAL_STREAM=1:1"});
  EXPECT_EQ(elsewhere.code, journal.code);
  EXPECT_TRUE(startsWith(elsewhere.err, "[")) << elsewhere.err;
  EXPECT_EQ(elsewhere.err.find("<6>"), std::string::npos) << elsewhere.err;
}

TEST(Binary, JournalThatGoesAwayDoesNotEndTheService) {
  // Under systemd standard error is a stream socket to journald; when
  // journald restarts, every write fails with EPIPE.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const std::string url =
      "rtsp://127.0.0.1:" + std::to_string(vistrel::testsupport::closedPort()) + "/none";
  // Reconnecting is left on here, so the refused connection does not end the program and it keeps
  // writing warnings.
  const std::vector<std::string> argv{VISTREL_BIN, "--rtsp", url, "--listen", "127.0.0.1:0",
                                      "--no-ansi"};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 2);
  // The child must not keep the far end open: it would then be its own reader, and its writes
  // would land in the socket buffer instead of failing.
  posix_spawn_file_actions_addclose(&fa, sv[0]);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ), 0);
  // The test's two copies go next. With the last copy of sv[0] closed, a write to the child's
  // stderr fails, and raises SIGPIPE too unless the program prevents that.
  posix_spawn_file_actions_destroy(&fa);
  ::close(sv[1]);
  ::close(sv[0]);

  // Long enough for the start lines and two failed attempts with warnings.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  int status = 0;
  // With WNOHANG a result of 0 means that the child is still running. Had it ended, this call
  // would reap it, and status would tell the message below how.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0)
      << "ended with " << (WIFSIGNALED(status) ? "signal " : "code ")
      << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
  ::kill(pid, SIGTERM);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // SIGTERM has to lead to an ordinary exit with code 0; death by the signal itself would fail
  // WIFEXITED.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Binary, HelpGoesToStdoutAndExitsZero) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-h"}, {"help"},
                                        {"--timeout", "10", "--help"}}) {
    SCOPED_TRACE(args[0]);
    const Outcome o = vistrel(args);
    // The single-word forms must succeed. The longest entry has a timeout without a unit and must
    // fail with 1 although --help follows.
    EXPECT_EQ(o.code, args.size() == 1 ? 0 : 1) << o.err;
    if (args.size() > 1) continue;  // a bad value is reported before help
    EXPECT_EQ(o.err, "");
    EXPECT_NE(o.out.find("hls.js"), std::string::npos);
    EXPECT_NE(o.out.find("Examples:\n"), std::string::npos);
    EXPECT_NE(o.out.find("Usage:\n  vistrel [flags]\n  vistrel [command]\n"), std::string::npos);
    EXPECT_NE(o.out.find("      --rtsp string "), std::string::npos);
  }
  const Outcome v = vistrel({"help", "version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_TRUE(startsWith(v.out, "Print version information\n\nUsage:\n  vistrel version [flags]\n"))
      << v.out;
}

TEST(Binary, VersionPrintsFiveLines) {
  const Outcome o = vistrel({"version"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "");
  std::istringstream in(o.out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 5u) << o.out;
  EXPECT_TRUE(startsWith(lines[0], "vistrel ")) << lines[0];
  // "vistrel " is 8 characters long, so a longer line means that some version follows it.
  EXPECT_GT(lines[0].size(), 8u);
  EXPECT_TRUE(startsWith(lines[1], "  Git Commit: ")) << lines[1];
  ASSERT_TRUE(startsWith(lines[2], "  Build Date: ")) << lines[2];
  // The label "  Build Date: " takes 14 characters; what remains must be a UTC time of exactly 20,
  // whose separators are checked by position.
  const std::string date = lines[2].substr(14);
  // 2006-01-02T15:04:05Z
  ASSERT_EQ(date.size(), 20u) << date;
  for (size_t i : {4u, 7u}) EXPECT_EQ(date[i], '-');
  EXPECT_EQ(date[10], 'T');
  EXPECT_EQ(date[13], ':');
  EXPECT_EQ(date[16], ':');
  EXPECT_EQ(date[19], 'Z');
  EXPECT_TRUE(startsWith(lines[3], "  Compiler:   ")) << lines[3];
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(lines[4], "  OS/Arch:    linux/amd64");
#else
  EXPECT_TRUE(startsWith(lines[4], "  OS/Arch:    ")) << lines[4];
#endif
}

// Loads the generated bash script as a user would and completes a line.
std::vector<std::string> bashComplete(const std::vector<std::string>& words) {
  const std::string dir = fs::path(VISTREL_BIN).parent_path();
  // Builds what readline would set. {"vistrel", "--re"} becomes COMP_WORDS=('vistrel' '--re' )
  // with COMP_CWORD=1, so the last word is the one being completed. The quotes let "=" and an
  // empty word through as words; a word with a single quote in it would break the script.
  std::string setWords = "COMP_WORDS=(";
  for (const auto& w : words) setWords += "'" + w + "' ";
  setWords += "); COMP_CWORD=" + std::to_string(words.size() - 1) + ";";
  const std::string script = "PATH='" + dir + "':$PATH; source <(vistrel completion bash); " +
                             setWords + " _vistrel_complete; printf '%s\\n' \"${COMPREPLY[@]}\"";
  const Outcome o = run({"bash", "--norc", "--noprofile", "-c", script});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  std::vector<std::string> got;
  std::istringstream in(o.out);
  for (std::string l; std::getline(in, l);) {
    // With no candidates printf still prints one empty line, which must not count as a reply.
    if (!l.empty()) got.push_back(l);
  }
  return got;
}

TEST(Binary, BashCompletion) {
  using V = std::vector<std::string>;
  EXPECT_EQ(bashComplete({"vistrel", "--re"}), (V{"--reconnect", "--reconnect-max"}));
  EXPECT_EQ(bashComplete({"vistrel", "ver"}), (V{"version"}));
  EXPECT_EQ(bashComplete({"vistrel", "--h2"}), (V{"--h265"}));
  EXPECT_EQ(bashComplete({"vistrel", "--transport", "u"}), (V{"udp"}));
  // Bash splits at "=": the reply replaces only its own last piece.
  EXPECT_EQ(bashComplete({"vistrel", "--log-level", "=", "e"}), (V{"error"}));
  // Here the last piece is the "=" itself, so the replies must repeat it or it would be lost from
  // the line.
  EXPECT_EQ(bashComplete({"vistrel", "--transport", "="}), (V{"=tcp", "=udp", "=auto"}));
  EXPECT_EQ(bashComplete({"vistrel", "--rtsp", ""}), V{});
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> got;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) got.push_back(l);
  }
  return got;
}

bool haveShell(const char* shell) {
  return run({"sh", "-c", std::string("command -v ") + shell}).code == 0;
}

TEST(Binary, FishCompletion) {
  if (!haveShell("fish")) GTEST_SKIP() << "fish is not installed";
  const std::string dir = fs::path(VISTREL_BIN).parent_path();
  // complete -C prints the candidates for a given command line. Fish treats "--log-level=w" as one
  // word, so that reply carries the flag as well as the value.
  const Outcome o = run({"fish", "--no-config", "-c",
                         "set PATH '" + dir + "' $PATH; vistrel completion fish | source; "
                         "complete -C'vistrel --re'; complete -C'vistrel --log-level=w'"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(lines(o.out), (std::vector<std::string>{"--reconnect\tEnable auto-reconnect",
                                                    "--reconnect-max\tMax reconnect backoff delay",
                                                    "--log-level=warn"}));
}

TEST(Binary, ZshCompletionFunction) {
  if (!haveShell("zsh")) GTEST_SKIP() << "zsh is not installed";
  // The completion system needs a terminal; stand-ins for its two entry
  // points show what the script hands to it.
  const std::string dir = fs::path(VISTREL_BIN).parent_path();
  const Outcome o = run(
      {"zsh", "-f", "-c",
       "PATH='" + dir + "':$PATH; compdef() { print -r -- \"compdef $*\" }; "
       "_describe() { print -rl -- \"${(@P)4}\" }; source <(vistrel completion zsh); "
       "words=(vistrel --re); CURRENT=2; _vistrel; words=(vistrel --transport u); CURRENT=3; "
       "_vistrel"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(lines(o.out), (std::vector<std::string>{
                              "compdef _vistrel vistrel",
                              "--reconnect:Enable auto-reconnect",
                              "--reconnect-max:Max reconnect backoff delay",
                              "udp",
                          }));
}

TEST(Binary, CompletionScriptsForEveryShell) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    const Outcome o = vistrel({"completion", shell});
    EXPECT_EQ(o.code, 0) << shell;
    // The scripts get their candidates by calling the program's hidden __complete command. For
    // powershell this is the one check made, as no test here runs that shell.
    EXPECT_NE(o.out.find(" __complete "), std::string::npos) << shell;
  }
  const Outcome hidden = vistrel({"__complete", "--no-"});
  // The candidate and its description are separated by a tab, the form in which the fish test also
  // sees them.
  EXPECT_EQ(hidden.out, "--no-ansi\tDisable ANSI colors\n");
}

}  // namespace

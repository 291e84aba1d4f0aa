// The command line's guidance as a user meets it in the built program: the
// hint after a refused command line, --version, and file names offered
// after --pass-file by each shell's completion.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/testcam/peer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace peer = vistrel::testcam::testing;

// Checks the help a user gets from the built program when a command line is refused, when the
// version is asked for by flag, and when a shell completes a file name. run() starts a command
// through the test camera's process helpers, waits for its end and returns its exit code and both
// streams; vistrel() and the shell tests build on it. Files supplies a temporary directory with
// known names, and lines() turns output into a list without blank lines for comparison. Bash is
// required, while the fish and zsh checks run only where those shells are found.
struct Outcome {
  int code = -1;
  std::string out, err;
};

Outcome run(const std::vector<std::string>& argv) {
  static int counter = 0;
  // The process id keeps test processes apart, and the counter separates the runs within one, so
  // no run reads another's output.
  const std::string base =
      peer::scratchDir() + "/guidance-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  const auto spawned = peer::spawn(argv, base + ".err", base + ".out");
  Outcome o;
  // Waits with a limit of 30 seconds, and before the reads, so that the files are complete.
  o.code = peer::waitFor(spawned.pid, 30s);
  o.out = peer::readFile(base + ".out");
  o.err = peer::readFile(base + ".err");
  fs::remove(base + ".out");
  fs::remove(base + ".err");
  return o;
}

Outcome vistrel(std::vector<std::string> args) {
  args.insert(args.begin(), VISTREL_BIN);
  return run(args);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> got;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) got.push_back(l);
  }
  return got;
}

// A directory with a password file, another file and a subdirectory.
struct Files {
  // Owned by this object, whose destructor deletes it, also when a failed ASSERT leaves the test
  // early. A copy would delete the directory a second time, and under the other's feet, so keep it
  // a local.
  fs::path dir;
  Files() {
    char tmpl[] = "/tmp/vistrel-guidance-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::ofstream(dir / "cam.pass") << "secret\n";
    std::ofstream(dir / "notes.txt") << "x\n";
    fs::create_directory(dir / "keys");
  }
  ~Files() { fs::remove_all(dir); }
  // Returns a string so that the result fits argument lists and joins with +. As / binds tighter
  // than +, it needs no parentheses inside a longer sum. The name need not exist: "ca" serves as
  // the beginning of one.
  std::string operator/(const std::string& name) const { return (dir / name).string(); }
};

// The error line and the usage stay as they were; one warning line after
// them says what to do, and only where there is something to add.
TEST(Guidance, RefusedCommandLineEndsWithAHint) {
  Files files;
  // A hint is expected where the error alone does not say what to do. The wrong scheme has none,
  // because its error already names the right ones, and neither has the unknown flag.
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the first line
    std::string hint;   // the last line, after the time; empty: no hint
  } cases[] = {
      {{"--rtsp", "rtsp://cam/s", "--pass", "x", "--pass-file", files / "cam.pass"},
       "Error: if any flags in the group [pass pass-file] are set none of the others can be; [pass pass-file] "
       "were all set",
       "WARN: --pass and --pass-file cannot be used together"},
      {{"--rtsp", "192.168.1.10:554/stream"},
       "Error: parse \"192.168.1.10:554/stream\": first path segment in URL cannot contain colon",
       "WARN: the camera URL must start with rtsp:// or rtsps://, for example rtsp://192.168.1.100:554/stream1"},
      {{"--rtsp", "http://cam/s"},
       "Error: unsupported scheme: http (the camera URL must start with rtsp:// or rtsps://)", ""},
      {{"--rtsp", "rtsp://cam/s", "--bogus"}, "Error: unknown flag: --bogus", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args = c.args;
    // Colour codes would shift the fixed offset at which the hint is read below.
    args.push_back("--no-ansi");
    const Outcome o = vistrel(args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    const auto got = lines(o.err);
    // Blank lines are already dropped, so three means the error, "Usage:" and at least one line
    // after them.
    ASSERT_GE(got.size(), 3u) << o.err;
    EXPECT_EQ(got.front(), c.error);
    EXPECT_EQ(got[1], "Usage:");
    const std::string& last = got.back();
    if (c.hint.empty()) {
      EXPECT_EQ(o.err.find("WARN"), std::string::npos) << o.err;
    } else {
      // "[hh:mm:ss] WARN: ..."
      ASSERT_GT(last.size(), 11u);
      // "[hh:mm:ss] " is 11 characters, so the comparison starts at "WARN".
      EXPECT_EQ(last.substr(11), c.hint) << o.err;
      // The first and the last find agree only when the word occurs once.
      EXPECT_EQ(o.err.find("WARN"), o.err.rfind("WARN")) << "one hint\n" << o.err;
    }
    EXPECT_EQ(o.err.find("secret"), std::string::npos);
  }
}

TEST(Guidance, VersionFlagPrintsWhatTheSubcommandPrints) {
  const Outcome sub = vistrel({"version"});
  ASSERT_EQ(sub.code, 0);
  // The subcommand's output is the reference for the flags; were it empty, flags that print
  // nothing would pass too.
  ASSERT_NE(sub.out, "");
  for (std::vector<std::string> args : {std::vector<std::string>{"--version"}, {"-v"}, {"--no-ansi", "--version"}}) {
    SCOPED_TRACE(args.front());
    const Outcome o = vistrel(args);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, sub.out);
    EXPECT_EQ(o.err, "");
  }
  const Outcome help = vistrel({"--help"});
  EXPECT_NE(help.out.find("\n  -v, --version "), std::string::npos) << help.out;
}

std::string binDir() { return fs::path(VISTREL_BIN).parent_path().string(); }

// Bash as readline calls the function: COMP_WORDS split at "=" as bash
// splits them.
std::vector<std::string> bashComplete(const std::vector<std::string>& words) {
  // Each word is quoted, so "=" and paths arrive whole, and COMP_CWORD is the index of the last
  // one, the word under completion.
  std::string setWords = "COMP_WORDS=(";
  for (const auto& w : words) setWords += "'" + w + "' ";
  setWords += "); COMP_CWORD=" + std::to_string(words.size() - 1) + ";";
  const Outcome o = run({"bash", "--norc", "--noprofile", "-c",
                         "PATH='" + binDir() + "':$PATH; source <(vistrel completion bash); " + setWords +
                             " _vistrel_complete; printf '%s\\n' \"${COMPREPLY[@]}\""});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // An empty COMPREPLY prints as one blank line, which lines() drops, so no candidates compare
  // equal to an empty list.
  return lines(o.out);
}

bool haveShell(const char* shell) { return run({"sh", "-c", std::string("command -v ") + shell}).code == 0; }

TEST(Guidance, FileNamesAfterPassFile) {
  Files files;
  using V = std::vector<std::string>;
  const std::string cam = files / "cam.pass";
  {
    SCOPED_TRACE("bash");
    EXPECT_EQ(bashComplete({"vistrel", "--pass-file", files / "ca"}), V{cam});
    // Since bash splits at "=", the reply is the bare path without the flag, and a directory comes
    // back without a slash at its end.
    EXPECT_EQ(bashComplete({"vistrel", "--rtsp", "x", "--pass-file", "=", files / "k"}), V{files / "keys"});
    // Nothing follows the slash, so the whole directory is offered: cam.pass, notes.txt and keys.
    EXPECT_EQ(bashComplete({"vistrel", "--pass-file", files.dir.string() + "/"}).size(), 3u);
    EXPECT_EQ(bashComplete({"vistrel", "--pass", files / "ca"}), V{}) << "a password is no file name";
  }
  if (haveShell("fish")) {
    SCOPED_TRACE("fish");
    const Outcome o = run({"fish", "--no-config", "-c",
                           "set PATH '" + binDir() + "' $PATH; vistrel completion fish | source; "
                           "complete -C'vistrel --pass-file " + files / "ca" + "'; "
                           "complete -C'vistrel --pass-file=" + files / "no" + "'; "
                           "complete -C'vistrel --pass " + files / "ca" + "'"});
    EXPECT_EQ(o.code, 0) << o.err;
    V got;
    // Fish may put a tab and a description after a candidate; only the candidate is compared.
    for (const auto& l : lines(o.out)) got.push_back(l.substr(0, l.find('\t')));
    // Three completions are asked for but two replies expected: the one after --pass must add
    // nothing. In the "=" form the reply is the whole word with the flag, unlike in bash.
    EXPECT_EQ(got, (V{cam, "--pass-file=" + files / "notes.txt"})) << o.out;
  }
  if (haveShell("zsh")) {
    SCOPED_TRACE("zsh");
    // The completion system needs a terminal; stand-ins for its entry
    // points show which one the script calls.
    const Outcome o = run({"zsh", "-f", "-c",
                           "PATH='" + binDir() + "':$PATH; compdef() { }; _files() { print -r -- _files }; "
                           "_describe() { print -rl -- \"${(@P)4}\" }; source <(vistrel completion zsh); "
                           "words=(vistrel --pass-file ''); CURRENT=3; _vistrel; "
                           "words=(vistrel --pass ''); CURRENT=3; _vistrel; "
                           "words=(vistrel --transport u); CURRENT=3; _vistrel"});
    EXPECT_EQ(o.code, 0) << o.err;
    // The call for --pass prints nothing, so it would show here as an extra line if it offered
    // files. "udp" shows that ordinary values still go through _describe.
    EXPECT_EQ(lines(o.out), (V{"_files", "udp"}));
  }
}

}  // namespace

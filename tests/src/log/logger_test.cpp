/*
 * Checks what a Logger puts on its descriptor byte by byte: level words and threshold, line layout
 * with and without colour, escaping of control bytes, journal priorities, a closed peer, and
 * several threads writing at once. Tests that need the output mostly go through Captured, which
 * lends a Logger an in-memory file and hands back what was written since the last read. Pure
 * helpers such as formatLine and escapeControl are called directly with fixed values. Because a
 * live line carries the current time, tests check its shape with isBracketedTime, or skip it, and
 * compare only the bytes around it exactly.
 */
#include "src/log/logger.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vistrel::log {
namespace {

// "[hh:mm:ss]" with a 24-hour clock. (std::regex trips a false warning in
// g++ 12 under the sanitizer build, so this is checked by hand.)
bool isBracketedTime(std::string_view s) {
  // The length is tested first, so the fixed indexes here and in the lambda below stay inside the
  // view.
  if (s.size() != 10 || s[0] != '[' || s[3] != ':' || s[6] != ':' || s[9] != ']') return false;
  // Reads the two digits at i and i + 1 and accepts values up to max: "23" at index 1 passes as an
  // hour, "24" does not.
  auto two = [&](size_t i, int max) {
    if (s[i] < '0' || s[i] > '9' || s[i + 1] < '0' || s[i + 1] > '9') return false;
    return (s[i] - '0') * 10 + (s[i + 1] - '0') <= max;
  };
  return two(1, 23) && two(4, 59) && two(7, 59);
}

// A logger writing into an in-memory file, read back after each action.
class Captured {
 public:
  // fd_ must stay declared before logger_: members are initialised in declaration order, and the
  // logger is built from the descriptor.
  Captured() : fd_(memfd_create("log", 0)), logger_(fd_) {}
  ~Captured() { ::close(fd_); }
  Logger& logger() { return logger_; }
  int Fd() const { return fd_; }
  // Reads from the start to end of file, then empties the file and rewinds. Without the last
  // rewind the next line would land at the old offset, behind a gap of zero bytes.
  std::string Take() {
    std::string out;
    char buf[4096];
    ::lseek(fd_, 0, SEEK_SET);
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(::ftruncate(fd_, 0), 0);
    ::lseek(fd_, 0, SEEK_SET);
    return out;
  }

 private:
  int fd_;
  Logger logger_;
};

TEST(SetLevel, Words) {
  struct Case {
    int start;
    const char* word;
    int want;
  };
  // Known words match in either case. Rows with an unknown word, such as "verbose" or the empty
  // one, expect the starting level back.
  const Case cases[] = {
      {LevelInfo, "WARNING", LevelWarn}, {LevelInfo, "Warn", LevelWarn},
      {LevelInfo, "warn", LevelWarn},    {LevelDebug, "Info", LevelInfo},
      {LevelInfo, "DEBUG", LevelDebug},  {LevelInfo, "error", LevelError},
      {LevelWarn, "verbose", LevelWarn}, {LevelWarn, "trace", LevelWarn},
      {LevelError, "", LevelError},      {LevelInfo, "info ", LevelInfo},
      {LevelDebug, "warnings", LevelDebug},
  };
  for (const auto& c : cases) {
    Logger l(-1);
    // The starting level is itself set through SetLevel, so these four lowercase words have to
    // work for the other rows to mean anything.
    l.SetLevel(c.start == LevelDebug   ? "debug"
               : c.start == LevelWarn  ? "warn"
               : c.start == LevelError ? "error"
                                       : "info");
    l.SetLevel(c.word);
    EXPECT_EQ(l.MinLevel(), c.want) << "start " << c.start << " word '" << c.word << "'";
  }
}

TEST(ParseLevel, KnownWordsOnlyAndNamesRoundTrip) {
  EXPECT_EQ(ParseLevel("Warning"), LevelWarn);
  for (const char* bad : {"verbose", "", "info ", "warnings"}) EXPECT_EQ(ParseLevel(bad), std::nullopt) << bad;
  for (Level l : {LevelDebug, LevelInfo, LevelWarn, LevelError}) EXPECT_EQ(ParseLevel(LevelName(l)), l);
}

TEST(Logger, FreshLoggerWritesColouredInfoButNoDebug) {
  Captured c;
  c.logger().Debug("hidden");
  c.logger().Info("shown");
  const std::string out = c.Take();
  // 14 is the 4 bytes of the dim escape plus the 10 of the bracketed time. The check comes first
  // because substr throws when its start lies past the end.
  ASSERT_GT(out.size(), 14u) << out;
  EXPECT_EQ(out.substr(0, 4), "\x1b[2m");
  EXPECT_EQ(out.substr(14), "\x1b[0m \x1b[32mINFO\x1b[0m: shown\n");
}

TEST(Logger, Threshold) {
  Captured c;
  c.logger().Debug("hidden");
  c.logger().Info("shown");
  std::string out = c.Take();
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find("shown"), std::string::npos);

  // Take has already emptied the file, so the checks below see only lines written under the new
  // threshold.
  c.logger().SetLevel("error");
  c.logger().Warn("warned");
  c.logger().Error("failed");
  out = c.Take();
  EXPECT_EQ(out.find("warned"), std::string::npos);
  EXPECT_NE(out.find("failed"), std::string::npos);
}

// Arguments costly to render (errors, durations) cost nothing below the
// threshold: they are never formatted.
struct Rendered {
  // A pointer, because the formatter receives the object as const and the count has to outlive it.
  int* count;
};

}  // namespace
}  // namespace vistrel::log

// A specialisation of fmt::formatter cannot be declared inside vistrel::log, hence the namespaces
// closed above and reopened below. It must also come before the first call that formats a
// Rendered.
template <>
struct fmt::formatter<vistrel::log::Rendered> : fmt::formatter<std::string_view> {
  auto format(const vistrel::log::Rendered& r, format_context& ctx) const {
    ++*r.count;
    return fmt::formatter<std::string_view>::format("rendered", ctx);
  }
};

namespace vistrel::log {
namespace {

TEST(Logger, BelowThresholdDoesNotFormat) {
  Captured c;
  int count = 0;
  c.logger().Debug("{}", Rendered{&count});
  EXPECT_EQ(c.Take(), "");
  EXPECT_EQ(count, 0);
  // The counterpart at a level that passes: it proves that the counter does move when the argument
  // is rendered, so the zero above is meaningful.
  c.logger().Info("{}", Rendered{&count});
  EXPECT_NE(c.Take().find("rendered"), std::string::npos);
  EXPECT_EQ(count, 1);
}

TEST(FormatLine, PlainAndColouredBytes) {
  std::tm t{};
  t.tm_hour = 14;
  t.tm_min = 3;
  t.tm_sec = 7;
  EXPECT_EQ(formatLine(true, t, "INFO", "\x1b[32m", "Streaming started"),
            "[14:03:07] INFO: Streaming started\n");
  EXPECT_EQ(formatLine(false, t, "INFO", "\x1b[32m", "Streaming started"),
            "\x1b[2m[14:03:07]\x1b[0m \x1b[32mINFO\x1b[0m: Streaming started\n");
  // Single digits are padded to two, and an empty message still leaves the colon and space before
  // the newline.
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 0;
  EXPECT_EQ(formatLine(true, t, "ERROR", "\x1b[31m", ""), "[09:05:00] ERROR: \n");
}

TEST(FormatLine, ControlBytesFromOutsideAreEscaped) {
  // A camera's reason phrase that tries to forge a second line and repaint
  // the terminal; only our own escapes may stay raw.
  const std::string hostile = std::string("401 Unauth\x1b[2J\rX\nERROR: forged\a\x7f\t") + '\0' + "end";
  // Carriage return, newline and tab take their short names, other control bytes two hex digits,
  // so \a becomes \x07. The NUL is added above as a char, since a literal converted to std::string
  // would end at it.
  const std::string shown = "401 Unauth\\x1b[2J\\rX\\nERROR: forged\\x07\\x7f\\t\\x00end";
  std::tm t{};
  t.tm_hour = 14;
  t.tm_min = 3;
  t.tm_sec = 7;
  EXPECT_EQ(formatLine(true, t, "WARN", "\x1b[33m", hostile), "[14:03:07] WARN: " + shown + "\n");
  EXPECT_EQ(formatLine(false, t, "WARN", "\x1b[33m", hostile),
            "\x1b[2m[14:03:07]\x1b[0m \x1b[33mWARN\x1b[0m: " + shown + "\n");
  // Text beyond ASCII is the camera's own business and passes untouched.
  EXPECT_EQ(escapeControl("caf\xc3\xa9 \\ 100%"), "caf\xc3\xa9 \\ 100%");
}

TEST(Logger, ArgumentsWithControlBytesGiveOneLine) {
  Captured c;
  for (bool plain : {true, false}) {
    c.logger().SetNoANSI(plain);
    c.logger().Warn("Connection lost: {}", std::string("bad\r\nheader\x1b]0;t\a"));
    const std::string out = c.Take();
    // The one newline allowed is the line's own terminator.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(out.find('\r'), std::string::npos) << out;
    EXPECT_EQ(out.find('\a'), std::string::npos) << out;
    EXPECT_NE(out.find("Connection lost: bad\\r\\nheader\\x1b]0;t\\x07\n"), std::string::npos)
        << out;
  }
}

// Runs in a child process, so a fatal signal fails the test without ending the run. The default
// SIGPIPE action is restored first, as an inherited "ignore" would hide the problem. Exit code 3
// marks a failed setup, 0 that all three writes returned.
TEST(Logger, PeerThatWentAwayNeitherKillsNorBlocks) {
  // The journal's stream is a socket; once its reader is gone a plain write
  // would raise SIGPIPE, whose default action ends the process.
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_DFL);
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::_Exit(3);
        ::close(sv[1]);
        Logger l(sv[0]);
        for (int i = 0; i < 3; ++i) l.Error("nobody listens {}", i);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The value systemd puts in $JOURNAL_STREAM for `fd`.
std::string streamId(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  // Device and inode joined by a colon, which together identify the open file.
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST(Journal, RecognisesOnlyTheStreamItNames) {
  const int fd = memfd_create("log", 0);
  const int other = memfd_create("other", 0);
  const std::string id = streamId(fd);
  EXPECT_TRUE(isJournalStream(fd, id.c_str()));
  // Near misses: another file's id, missing parts, and the right id with something before or after
  // it. The whole string has to match.
  const std::string wrong[] = {streamId(other), "", ":", id + "x", id.substr(0, id.find(':')),
                               " " + id, id + ":1", "x" + id};
  for (const auto& w : wrong) EXPECT_FALSE(isJournalStream(fd, w.c_str())) << "'" << w << "'";
  EXPECT_FALSE(isJournalStream(fd, nullptr));
  EXPECT_FALSE(isJournalStream(-1, id.c_str()));
  ::close(other);
  ::close(fd);
}

TEST(Journal, EachLineCarriesItsPriority) {
  Captured c;  // a memfd stands in for the journal's socket
  const int fd = memfd_create("journal", 0);
  // The variable is set only while both loggers are constructed, so ToJournal below reflects what
  // was decided then. The second logger sees the same variable but has a different descriptor, and
  // must not count as the journal.
  ASSERT_EQ(::setenv("JOURNAL_STREAM", streamId(fd).c_str(), 1), 0);
  Logger journal(fd);
  Logger elsewhere(c.Fd());
  ::unsetenv("JOURNAL_STREAM");
  ASSERT_TRUE(journal.ToJournal());
  EXPECT_FALSE(elsewhere.ToJournal());

  for (Logger* l : {&journal, &elsewhere}) {
    l->SetLevel("debug");
    l->SetNoANSI(true);
    l->Debug("d");
    l->Info("i");
    l->Warn("w");
    l->Error("e");
  }
  std::string text(4096, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  // Must precede the resize: a failed read gives -1, which would turn into a huge size.
  ASSERT_GT(n, 0);
  text.resize(static_cast<size_t>(n));
  ::close(fd);

  auto check = [](const std::string& all, bool prefixed) {
    std::istringstream in(all);
    // Rows follow the order of the calls above. The prefixes are syslog priorities, where a lower
    // number is more severe.
    const char* const want[][3] = {
        {"<7>", "DEBUG", "d"}, {"<6>", "INFO", "i"}, {"<4>", "WARN", "w"}, {"<3>", "ERROR", "e"}};
    for (const auto& w : want) {
      std::string line;
      ASSERT_TRUE(std::getline(in, line)) << all;
      const std::string head = prefixed ? w[0] : "";
      ASSERT_EQ(line.substr(0, head.size()), head) << line;
      EXPECT_TRUE(isBracketedTime(line.substr(head.size(), 10))) << line;
      // With a prefix the head is 3 bytes, so the time fills 3 to 12 and the label starts after
      // it: "<7>[hh:mm:ss] DEBUG: d".
      EXPECT_EQ(line.substr(head.size() + 10), std::string(" ") + w[1] + ": " + w[2]);
    }
    // Nothing may follow the fourth line.
    EXPECT_TRUE(in.peek() == EOF) << all;
  };
  check(text, true);
  check(c.Take(), false);
}

TEST(Logger, LineFormsPerLevel) {
  // Escapes are written to a plain file too: only the switch turns them off.
  Captured c;
  // A fresh logger drops debug lines, which would leave the first case with no output.
  c.logger().SetLevel("debug");
  struct Case {
    void (*write)(Logger&);
    const char* label;
    const char* colour;
  };
  const Case cases[] = {
      {[](Logger& l) { l.Debug("m {} {}", std::string("x"), 42); }, "DEBUG", "\x1b[36m"},
      {[](Logger& l) { l.Info("m {} {}", std::string("x"), 42); }, "INFO", "\x1b[32m"},
      {[](Logger& l) { l.Warn("m {} {}", std::string("x"), 42); }, "WARN", "\x1b[33m"},
      {[](Logger& l) { l.Error("m {} {}", std::string("x"), 42); }, "ERROR", "\x1b[31m"},
  };
  for (const auto& k : cases) {
    // Set again in each round, because the previous one left the logger in plain mode.
    c.logger().SetNoANSI(false);
    k.write(c.logger());
    std::string out = c.Take();
    // 19 bytes are the dim escape (4), the time (10), and the reset with its space (5); the
    // level's colour comes after them.
    ASSERT_GT(out.size(), 19u);
    EXPECT_EQ(out.substr(0, 4), "\x1b[2m");
    EXPECT_TRUE(isBracketedTime(out.substr(4, 10))) << out;
    EXPECT_EQ(out.substr(14), std::string("\x1b[0m ") + k.colour + k.label + "\x1b[0m: m x 42\n");

    c.logger().SetNoANSI(true);
    k.write(c.logger());
    out = c.Take();
    EXPECT_TRUE(isBracketedTime(out.substr(0, 10))) << out;
    EXPECT_EQ(out.substr(10), std::string(" ") + k.label + ": m x 42\n");
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
  }
}

TEST(Logger, ConcurrentLinesDoNotInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Logger l(fds[1]);
  l.SetNoANSI(true);
  constexpr int kThreads = 4, kLines = 200;
  std::string collected;
  // The reader must run alongside the writers: 800 lines of 120 bytes make 96000, more than a
  // Linux pipe holds by default, so the writers could block for good.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) collected.append(buf, static_cast<size_t>(n));
  });
  {
    // Leaving the block joins the jthreads, so the write end is closed only after the last line.
    // That close gives the reader its end of file; without it the join would hang.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&l, t] {
        const std::string payload(100, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) l.Info("{} {}", t, payload);
      });
    }
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::istringstream in(collected);
  std::string l1;
  int count = 0;
  while (std::getline(in, l1)) {
    // "[hh:mm:ss] INFO: <t> <100 letters of thread t>"
    ASSERT_EQ(l1.size(), 10u + 7 + 2 + 100) << l1;
    ASSERT_TRUE(isBracketedTime(l1.substr(0, 10))) << l1;
    ASSERT_EQ(l1.substr(10, 7), " INFO: ") << l1;
    // The thread digit sits at 10 + 7 = 17 and the payload starts at 19. A line from thread 2 must
    // hold 100 times 'c'; a letter from another thread means that lines were mixed.
    const int t = l1[17] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << l1;
    EXPECT_EQ(l1.substr(19), std::string(100, static_cast<char>('a' + t))) << l1;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace vistrel::log

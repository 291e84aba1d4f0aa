#include "src/log/logger.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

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
  if (s.size() != 10 || s[0] != '[' || s[3] != ':' || s[6] != ':' || s[9] != ']') return false;
  auto two = [&](size_t i, int max) {
    if (s[i] < '0' || s[i] > '9' || s[i + 1] < '0' || s[i + 1] > '9') return false;
    return (s[i] - '0') * 10 + (s[i + 1] - '0') <= max;
  };
  return two(1, 23) && two(4, 59) && two(7, 59);
}

// A logger writing into an in-memory file, read back after each action.
class Captured {
 public:
  Captured() : fd_(memfd_create("log", 0)), logger_(fd_) {}
  ~Captured() { ::close(fd_); }
  Logger& logger() { return logger_; }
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
    l.SetLevel(c.start == LevelDebug   ? "debug"
               : c.start == LevelWarn  ? "warn"
               : c.start == LevelError ? "error"
                                       : "info");
    l.SetLevel(c.word);
    EXPECT_EQ(l.MinLevel(), c.want) << "start " << c.start << " word '" << c.word << "'";
  }
}

TEST(Logger, DefaultsAreInfoAndColoured) {
  Logger l(-1);
  EXPECT_EQ(l.MinLevel(), LevelInfo);
  EXPECT_FALSE(l.NoANSI());
}

TEST(Logger, Threshold) {
  Captured c;
  c.logger().Debug("hidden");
  c.logger().Info("shown");
  std::string out = c.Take();
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find("shown"), std::string::npos);

  c.logger().SetLevel("error");
  c.logger().Warn("warned");
  c.logger().Error("failed");
  out = c.Take();
  EXPECT_EQ(out.find("warned"), std::string::npos);
  EXPECT_NE(out.find("failed"), std::string::npos);
}

TEST(Logger, BelowThresholdDoesNotFormat) {
  // A mismatched format fails only when formatted; below the threshold it
  // must never get that far.
  Captured c;
  c.logger().Debug("%d", "not a number");
  EXPECT_EQ(c.Take(), "");
}

TEST(Logger, MalformedFormatStillWritesALine) {
  Captured c;
  c.logger().SetNoANSI(true);
  EXPECT_NO_THROW(c.logger().Info("%d", "not a number"));
  std::string out = c.Take();
  EXPECT_NE(out.find("INFO: %d (bad log format"), std::string::npos) << out;
  EXPECT_EQ(out.back(), '\n');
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
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 0;
  EXPECT_EQ(formatLine(true, t, "ERROR", "\x1b[31m", ""), "[09:05:00] ERROR: \n");
}

TEST(Logger, LineFormsPerLevel) {
  // Escapes are written to a plain file too: only the switch turns them off.
  Captured c;
  c.logger().SetLevel("debug");
  struct Case {
    void (*write)(Logger&);
    const char* label;
    const char* colour;
  };
  const Case cases[] = {
      {[](Logger& l) { l.Debug("m %s %d", std::string("x"), 42); }, "DEBUG", "\x1b[36m"},
      {[](Logger& l) { l.Info("m %s %d", std::string("x"), 42); }, "INFO", "\x1b[32m"},
      {[](Logger& l) { l.Warn("m %s %d", std::string("x"), 42); }, "WARN", "\x1b[33m"},
      {[](Logger& l) { l.Error("m %s %d", std::string("x"), 42); }, "ERROR", "\x1b[31m"},
  };
  for (const auto& k : cases) {
    c.logger().SetNoANSI(false);
    k.write(c.logger());
    std::string out = c.Take();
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
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) collected.append(buf, static_cast<size_t>(n));
  });
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&l, t] {
        const std::string payload(100, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) l.Info("%d %s", t, payload);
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
    const int t = l1[17] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << l1;
    EXPECT_EQ(l1.substr(19), std::string(100, static_cast<char>('a' + t))) << l1;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace vistrel::log

#pragma once
// The console log: one line per message on standard error, with the local
// time of day, a level label and the text. A message below the threshold
// costs one relaxed load and a comparison: the check sits in these inline
// templates so that neither the clock nor the formatter is reached.

#include <atomic>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vistrel::log {

enum Level : int {
  LevelDebug = 0,
  LevelInfo = 1,
  LevelWarn = 2,
  LevelError = 3,
};

// Case-insensitive "debug", "info", "warn" (or "warning") and "error";
// anything else is none of them, and the caller decides the fallback.
std::optional<Level> ParseLevel(std::string_view word);
// "debug", "info", "warn" or "error".
std::string_view LevelName(Level level);

// Formats are {fmt} format strings checked when the call is compiled: a
// placeholder that does not fit its argument does not build.
class Logger {
 public:
  // `fd` is where lines go; the process-wide instance writes to 2. Whether
  // `fd` is a socket and whether it is the journal's stream is learnt here,
  // once, not per line.
  explicit Logger(int fd = 2);

  void SetLevel(Level level) { level_.store(level, std::memory_order_relaxed); }
  // ParseLevel's words; an unknown or empty word changes nothing.
  void SetLevel(std::string_view word);
  void SetNoANSI(bool noANSI) { noANSI_.store(noANSI, std::memory_order_relaxed); }
  int MinLevel() const { return level_.load(std::memory_order_relaxed); }
  bool NoANSI() const { return noANSI_.load(std::memory_order_relaxed); }
  bool Enabled(int level) const { return level >= MinLevel(); }
  // True when the lines go to the journal and carry their priority.
  bool ToJournal() const { return journal_; }

  template <class... Args>
  void Debug(fmt::format_string<Args...> format, Args&&... args) {
    log(LevelDebug, "DEBUG", "\x1b[36m", format, args...);
  }
  template <class... Args>
  void Info(fmt::format_string<Args...> format, Args&&... args) {
    log(LevelInfo, "INFO", "\x1b[32m", format, args...);
  }
  template <class... Args>
  void Warn(fmt::format_string<Args...> format, Args&&... args) {
    log(LevelWarn, "WARN", "\x1b[33m", format, args...);
  }
  template <class... Args>
  void Error(fmt::format_string<Args...> format, Args&&... args) {
    log(LevelError, "ERROR", "\x1b[31m", format, args...);
  }

 private:
  // `format` was checked against the arguments by the caller's signature.
  template <class... Args>
  void log(int level, const char* label, const char* colour, fmt::string_view format,
           const Args&... args) {
    if (level < MinLevel()) return;
    write(level, label, colour, format, fmt::make_format_args(args...));
  }
  // Out of line so that callers' translation units carry only the check.
  void write(int level, const char* label, const char* colour, fmt::string_view format,
             fmt::format_args args);

  int fd_;
  bool socket_ = false;
  bool journal_ = false;
  // Written once before other threads start; atomics keep the thread
  // sanitizer and any later reconfiguration honest at no cost.
  std::atomic<int> level_{LevelInfo};
  std::atomic<bool> noANSI_{false};
};

// The process-wide instance that the free operations use.
Logger& Default();

// The whole line, escapes and line feed included, for a given local time.
// Control bytes in `message` are escaped: it carries text from outside
// (cameras' reason phrases, headers, URLs) that must neither split the line
// nor drive the terminal.
std::string formatLine(bool noANSI, const std::tm& local, std::string_view label,
                       std::string_view colour, std::string_view message);

// Bytes 0x00-0x1f and 0x7f as \t, \n, \r or \xNN; everything else as is.
std::string escapeControl(std::string_view text);

// Whether `fd` is the stream that $JOURNAL_STREAM ("device:inode") names.
bool isJournalStream(int fd, const char* journalStream);

// The syslog priority journald reads from the head of a line.
std::string_view journalPrefix(int level);

inline void SetLevel(std::string_view word) { Default().SetLevel(word); }
inline void SetNoANSI(bool noANSI) { Default().SetNoANSI(noANSI); }
// For callers whose arguments are costly to render (durations, errors):
// check first so that a suppressed line costs nothing at all.
inline bool Enabled(int level) { return Default().Enabled(level); }

template <class... Args>
void Debug(fmt::format_string<Args...> format, Args&&... args) {
  Default().Debug(format, std::forward<Args>(args)...);
}
template <class... Args>
void Info(fmt::format_string<Args...> format, Args&&... args) {
  Default().Info(format, std::forward<Args>(args)...);
}
template <class... Args>
void Warn(fmt::format_string<Args...> format, Args&&... args) {
  Default().Warn(format, std::forward<Args>(args)...);
}
template <class... Args>
void Error(fmt::format_string<Args...> format, Args&&... args) {
  Default().Error(format, std::forward<Args>(args)...);
}

}  // namespace vistrel::log

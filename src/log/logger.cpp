#include "src/log/logger.h"

#include <cerrno>
#include <unistd.h>

#include <fmt/format.h>

namespace vistrel::log {

void Logger::SetLevel(std::string_view word) {
  std::string lower(word);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "debug") {
    level_.store(LevelDebug, std::memory_order_relaxed);
  } else if (lower == "info") {
    level_.store(LevelInfo, std::memory_order_relaxed);
  } else if (lower == "warn" || lower == "warning") {
    level_.store(LevelWarn, std::memory_order_relaxed);
  } else if (lower == "error") {
    level_.store(LevelError, std::memory_order_relaxed);
  }
}

std::string formatLine(bool noANSI, const std::tm& local, std::string_view label,
                       std::string_view colour, std::string_view message) {
  std::string line;
  line.reserve(message.size() + 48);
  auto out = std::back_inserter(line);
  if (noANSI) {
    fmt::format_to(out, "[{:02d}:{:02d}:{:02d}] {}: {}\n", local.tm_hour, local.tm_min,
                   local.tm_sec, label, message);
  } else {
    fmt::format_to(out, "\x1b[2m[{:02d}:{:02d}:{:02d}]\x1b[0m {}{}\x1b[0m: {}\n", local.tm_hour,
                   local.tm_min, local.tm_sec, colour, label, message);
  }
  return line;
}

void Logger::write(const char* label, const char* colour, std::string_view format,
                   fmt::printf_args args) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);

  std::string message;
  try {
    message = fmt::vsprintf(fmt::string_view(format.data(), format.size()), args);
  } catch (const std::exception& e) {
    // A malformed format is the caller's bug, but logging must never throw
    // into it: keep the raw format so the line still says something.
    message = fmt::format("{} (bad log format: {})", format, e.what());
  }

  const std::string line = formatLine(NoANSI(), local, label, colour, message);
  // One write per line: the kernel keeps concurrent writes to the same
  // stream from splitting each other. A failed write is deliberately ignored.
  ssize_t n;
  do {
    n = ::write(fd_, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

Logger& Default() {
  // Never destroyed, so that threads still logging during exit find it alive.
  static Logger* instance = new Logger(2);
  return *instance;
}

}  // namespace vistrel::log

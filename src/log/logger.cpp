/*
 * Turns a log call into one line of text and sends it to a file descriptor. The constructor
 * examines the descriptor once, and write follows what it found: a priority prefix for the
 * journal, send for a socket. formatLine escapes the message but inserts label and colour as
 * given. Lines are built in local variables, so concurrent calls need no lock here.
 */
#include "src/log/logger.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "lib/base/strings.h"

namespace vistrel::log {

namespace {

void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would fail the 0x20 test;
    // unsigned, they pass through unchanged.
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7f) {
      out += c;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += "\\x";
      // High digit first: byte 0x1b gives 1 and b, so the text reads \x1b.
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
}

}  // namespace

Logger::Logger(int fd) : fd_(fd) {
  struct stat st {};
  // A negative descriptor or a failed fstat leaves this false, and lines go out through plain
  // write.
  socket_ = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  journal_ = isJournalStream(fd, std::getenv("JOURNAL_STREAM"));
}

std::string escapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text);
  return out;
}

bool isJournalStream(int fd, const char* journalStream) {
  if (journalStream == nullptr || fd < 0) return false;
  const std::string_view v(journalStream);
  const size_t colon = v.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long dev = 0, ino = 0;
  const char* const end = v.data() + v.size();
  auto d = std::from_chars(v.data(), v.data() + colon, dev);
  auto i = std::from_chars(v.data() + colon + 1, end, ino);
  // from_chars stops at the first non-digit without an error, so the end pointers must be compared
  // as well. "8:1234" passes; "8:12x", ":1234" and "8:" do not.
  if (d.ec != std::errc() || d.ptr != v.data() + colon || i.ec != std::errc() || i.ptr != end ||
      colon == 0 || colon + 1 == v.size()) {
    return false;
  }
  // The variable is inherited even when the stream has been redirected, so its presence alone
  // proves nothing; device and inode must both match.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

std::string_view journalPrefix(int level) {
  // syslog(3) priorities: debug 7, info 6, warning 4, err 3.
  switch (level) {
    case LevelDebug:
      return "<7>";
    case LevelInfo:
      return "<6>";
    case LevelWarn:
      return "<4>";
    default:
      return "<3>";
  }
}

std::optional<Level> ParseLevel(std::string_view word) {
  for (Level l : {LevelDebug, LevelInfo, LevelWarn, LevelError}) {
    if (base::EqualFold(word, LevelName(l))) return l;
  }
  // The loop knows only the spellings LevelName returns, so this second word for the same level
  // needs its own test.
  if (base::EqualFold(word, "warning")) return LevelWarn;
  return std::nullopt;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case LevelDebug:
      return "debug";
    case LevelWarn:
      return "warn";
    case LevelError:
      return "error";
    case LevelInfo:
      // Leaves the switch instead of returning, so a value outside the enum also reads "info".
      break;
  }
  return "info";
}

void Logger::SetLevel(std::string_view word) {
  if (auto l = ParseLevel(word)) SetLevel(*l);
}

std::string formatLine(bool noANSI, const std::tm& local, std::string_view label,
                       std::string_view colour, std::string_view message) {
  std::string line;
  // With a five-byte colour and label the frame takes 36 bytes, and a journal prefix 3 more.
  // Escapes may still grow the line, as one control byte can become four characters.
  line.reserve(message.size() + 48);
  auto out = std::back_inserter(line);
  if (noANSI) {
    fmt::format_to(out, "[{:02d}:{:02d}:{:02d}] {}: ", local.tm_hour, local.tm_min, local.tm_sec,
                   label);
  } else {
    fmt::format_to(out, "\x1b[2m[{:02d}:{:02d}:{:02d}]\x1b[0m {}{}\x1b[0m: ", local.tm_hour,
                   local.tm_min, local.tm_sec, colour, label);
  }
  appendEscaped(line, message);
  line += '\n';
  return line;
}

void Logger::write(int level, const char* label, const char* colour, fmt::string_view format,
                   fmt::format_args args) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // Fills the caller's tm; plain localtime may share one buffer between threads.
  localtime_r(&now, &local);

  // The format was checked against its arguments when the call was built.
  const std::string message = fmt::vformat(format, args);

  std::string line = formatLine(NoANSI(), local, label, colour, message);
  // The prefix has to precede even the colour codes, since journald looks for it only at the start
  // of a line.
  if (journal_) line.insert(0, journalPrefix(level));
  // One write per line: the kernel keeps concurrent writes to the same
  // stream from splitting each other. A failed write is deliberately ignored:
  // a journal that went away must not end the service, so on a socket the
  // write also must not raise SIGPIPE.
  ssize_t n;
  // EINTR with a negative result means nothing was written, so repeating cannot duplicate text.
  // MSG_NOSIGNAL exists only for send, which in turn works only on sockets.
  do {
    n = socket_ ? ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL)
                : ::write(fd_, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

// Initialisation of a local static is thread-safe, so racing first calls get the same instance.
Logger& Default() {
  // Never destroyed, so that threads still logging during exit find it alive.
  static Logger* instance = new Logger(2);
  return *instance;
}

}  // namespace vistrel::log

/*
 * Turns text into a console line: control bytes are escaped first, then the local date and time go
 * in front and the whole is written to standard error.
 */
#include "lib/rtspclient/console.h"

#include <unistd.h>

#include <ctime>

#include <fmt/format.h>

namespace vistrel::rtspclient {

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative, pass for control bytes and break
    // UTF-8 text.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

void WriteConsoleLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // Only the text is escaped, so the line end added here stays the one real one.
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, EscapeControls(text));
  // One write per line so that lines from other writers never interleave with it.
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += std::size_t(n);
  }
}

std::string LostPacketsLine(std::uint64_t n) {
  return fmt::format("{} RTP {} lost", n, n == 1 ? "packet" : "packets");
}

}  // namespace vistrel::rtspclient

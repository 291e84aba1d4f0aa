#pragma once
// The library's own console lines, outside the program's log: each is the
// local date and time ("2006/01/02 15:04:05"), a space and the text.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vistrel::rtspclient {

// Receives the text of one line without prefix or line end.
using ConsoleSink = std::function<void(std::string_view text)>;
// Receives the number of RTP packets found missing at one gap.
using LossSink = std::function<void(std::uint64_t lost)>;

// C0 control bytes and DEL written as \xNN, so that text from a camera can
// neither forge a line nor drive the terminal. Text without them comes back
// unchanged, so escaping twice changes nothing.
std::string EscapeControls(std::string_view text);

// Writes the prefixed line, escaped, to standard error in one write.
void WriteConsoleLine(std::string_view text);

// "%d RTP packet lost" / "%d RTP packets lost".
std::string LostPacketsLine(std::uint64_t n);

}  // namespace vistrel::rtspclient

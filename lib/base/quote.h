#pragma once
// %q: text in double quotes with quotes, backslashes, control characters and
// bytes that are not UTF-8 escaped by a backslash.

#include <string>
#include <string_view>

namespace vistrel::base {

std::string Quote(std::string_view text);

}  // namespace vistrel::base

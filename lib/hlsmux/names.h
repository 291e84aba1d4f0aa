#pragma once
// Every name the muxer serves, made and recognised in one place. Each
// period of the stream draws a random prefix that its init file and its
// segments carry, and segment numbers only grow, so a name is never reused
// for other bytes and caches stay right.

#include <cstdint>
#include <string>
#include <string_view>

namespace vistrel::hlsmux {

inline constexpr std::string_view kMultivariantName = "index.m3u8";
inline constexpr std::string_view kMediaPlaylistName = "video1_stream.m3u8";

inline constexpr std::size_t kPrefixLength = 12;  // hexadecimal digits

std::string SegmentName(std::string_view prefix, std::uint64_t number);
std::string InitName(std::string_view prefix);
std::string PartName(std::string_view prefix, std::uint64_t number, std::size_t index);

enum class NameKind { Multivariant, MediaPlaylist, Init, Segment, Part, Unknown };

struct Name {
  NameKind kind = NameKind::Unknown;
  std::string prefix;        // of an init or a segment
  std::uint64_t number = 0;  // of a segment or of a part's segment
  std::uint64_t part = 0;    // index of a part within its segment
};

// Classifies the last element of a request path ("/" and "\" both separate,
// trailing separators ignored). Init and segment names count only with a
// prefix of lower-case hexadecimal digits and the canonical decimal form of
// their number.
Name ParseName(std::string_view path);

}  // namespace vistrel::hlsmux

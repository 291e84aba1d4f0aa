#pragma once
// Every name the muxer serves, made and recognised in one place. Init and
// segment names carry the process's random prefix and a number that only
// grows, so a name is never reused for other bytes and caches stay right.

#include <cstdint>
#include <string>
#include <string_view>

namespace vistrel::hlsmux {

inline constexpr std::string_view kMultivariantName = "index.m3u8";
inline constexpr std::string_view kMediaPlaylistName = "video1_stream.m3u8";

std::string SegmentName(std::string_view prefix, std::uint64_t number);
std::string InitName(std::string_view prefix, std::uint64_t number);

enum class NameKind { Multivariant, MediaPlaylist, Init, Segment, Unknown };

struct Name {
  NameKind kind = NameKind::Unknown;
  std::uint64_t number = 0;  // of an init or a segment
};

// Classifies the last element of a request path ("/" and "\" both separate,
// trailing separators ignored). Init and segment names count only under
// `prefix` and with the canonical decimal form of their number.
Name ParseName(std::string_view path, std::string_view prefix);

}  // namespace vistrel::hlsmux

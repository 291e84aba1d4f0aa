#pragma once
// The two playlists (RFC 8216 §4) built from a snapshot of the segment list.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/h264/sps.h"

namespace vistrel::hlsmux {

struct SegmentInfo {
  std::uint64_t id = 0;
  std::int64_t duration = 0;  // 90 kHz ticks
  std::chrono::system_clock::time_point ntp;  // wall clock of the first access unit
  std::size_t size = 0;
  std::string name;
};

// "#EXT-X-STREAM-INF" attributes and the media playlist URI; `rawQuery`
// (the multivariant request's) is copied after "?" when not empty.
std::string MultivariantPlaylist(std::span<const SegmentInfo> segments, const h264::SPS& sps,
                                 std::string_view mediaName, std::string_view rawQuery);

// `rawQuery` is the media playlist request's query; see SegmentQuery.
std::string MediaPlaylist(std::span<const SegmentInfo> segments, std::int64_t targetDuration,
                          std::uint64_t mediaSequence, std::string_view initName,
                          std::string_view rawQuery);

// The suffix for init and segment URIs: "_HLS_" parameters dropped, the
// rest form-encoded and sorted, "?" prepended; empty when nothing remains.
// A query that does not parse is kept as it is.
std::string SegmentQuery(std::string_view rawQuery);

// Local time as 2006-01-02T15:04:05.999Z07:00: milliseconds truncated with
// trailing zeros dropped, "Z" for a zero offset.
std::string FormatDateTime(std::chrono::system_clock::time_point t);

// Whole seconds, halves rounded away from zero.
std::int64_t RoundSeconds(std::int64_t ticks);

}  // namespace vistrel::hlsmux

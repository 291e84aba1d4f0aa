#pragma once
// The two playlists (RFC 8216 §4) built from a snapshot of the segment list.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "lib/hlsmux/ticks.h"
#include "lib/hlsmux/video_format.h"

namespace vistrel::hlsmux {

// A low-latency part of a segment (RFC 8216bis §4.4.4.9).
struct PartInfo {
  Ticks duration{0};
  bool independent = false;  // begins where decoding can start
};

struct SegmentInfo {
  std::uint64_t number = 0;
  Ticks duration{0};
  std::chrono::system_clock::time_point wall;  // arrival of its first access unit
  std::size_t size = 0;
  bool discontinuity = false;  // a jump in time or parameter sets lies before it
  std::string prefix;          // of its period: its name's and its init file's
  std::vector<PartInfo> parts;  // in low-latency mode
};

// What a low-latency media playlist adds: the part target, the parts of the
// segment being built (whose `duration` is unused) and the next part, hinted
// at unless `hintPrefix` is empty.
struct LowLatencyView {
  Ticks partTarget{0};
  std::optional<SegmentInfo> building;
  std::uint64_t hintNumber = 0;  // segment of the part hinted at
  std::size_t hintIndex = 0;
  std::string hintPrefix;
};

struct MediaHeader {
  std::int64_t targetDuration = 0;  // seconds
  std::uint64_t mediaSequence = 0;
  std::uint64_t discontinuitySequence = 0;
};

// "#EXT-X-STREAM-INF" attributes and the media playlist URI; `rawQuery`
// (the multivariant request's) is copied after "?" when not empty.
// `audioCodec` names the sound track beside the video, if there is one.
std::string MultivariantPlaylist(std::span<const SegmentInfo> segments, const VideoFormat& video,
                                 std::string_view rawQuery, std::string_view audioCodec = {});

// `rawQuery` is the media playlist request's query, see SegmentQuery.
// With `lowLatency` the playlist also lists parts and a preload hint.
std::string MediaPlaylist(std::span<const SegmentInfo> segments, const MediaHeader& header,
                          std::string_view rawQuery, const LowLatencyView* lowLatency = nullptr);

// The suffix for init and segment URIs: "_HLS_" parameters dropped, the
// rest form-encoded and sorted, "?" prepended; empty when nothing remains.
// A query that does not parse is kept as it is.
std::string SegmentQuery(std::string_view rawQuery);

// Local time as 2006-01-02T15:04:05.999Z07:00: milliseconds truncated with
// trailing zeros dropped, "Z" for a zero offset.
std::string FormatDateTime(std::chrono::system_clock::time_point t);

}  // namespace vistrel::hlsmux

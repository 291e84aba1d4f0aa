#include "lib/hlsmux/playlist.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "lib/base/url.h"
#include "lib/hlsmux/names.h"

namespace vistrel::hlsmux {
namespace {

// Products of times and rates that must not overflow for any 64-bit input.
__extension__ typedef __int128 Int128;

std::int64_t bitsPerSecond(std::int64_t bytes, std::int64_t nanos) {
  if (nanos <= 0) return 0;
  return static_cast<std::int64_t>(static_cast<Int128>(bytes) * 8 * 1'000'000'000 / nanos);
}

}  // namespace

std::string SegmentQuery(std::string_view rawQuery) {
  if (rawQuery.empty()) return {};
  auto values = base::ParseQuery(rawQuery);
  if (!values) return fmt::format("?{}", rawQuery);
  std::erase_if(*values, [](const auto& kv) { return kv.first.starts_with("_HLS_"); });
  if (values->empty()) return {};
  return fmt::format("?{}", base::EncodeQuery(*values));
}

std::string FormatDateTime(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:03}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    const long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  }
  return out;
}

std::string MultivariantPlaylist(std::span<const SegmentInfo> segments, const VideoFormat& video,
                                 std::string_view rawQuery, std::string_view audioCodec) {
  std::int64_t peak = 0, totalBytes = 0, totalNanos = 0;
  for (const auto& s : segments) {
    const std::int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(s.duration).count();
    peak = std::max(peak, bitsPerSecond(static_cast<std::int64_t>(s.size), nanos));
    totalBytes += static_cast<std::int64_t>(s.size);
    totalNanos += nanos;
  }
  std::string out = "#EXTM3U\n#EXT-X-VERSION:9\n#EXT-X-INDEPENDENT-SEGMENTS\n\n";
  // RFC 8216 §4.3.4.2: every format in the variant, or a player may skip
  // the sound or refuse the stream.
  std::string codecs = video.codec;
  if (!audioCodec.empty()) codecs += fmt::format(",{}", audioCodec);
  out += fmt::format("#EXT-X-STREAM-INF:BANDWIDTH={},AVERAGE-BANDWIDTH={},CODECS=\"{}\",RESOLUTION={}x{}",
                     peak, bitsPerSecond(totalBytes, totalNanos), codecs, video.width, video.height);
  if (auto fps = video.frameRate) out += fmt::format(",FRAME-RATE={:.3f}", *fps);
  out += "\n";
  out += kMediaPlaylistName;
  if (!rawQuery.empty()) out += fmt::format("?{}", rawQuery);
  out += "\n";
  return out;
}

namespace {

double seconds(Ticks t) { return static_cast<double>(t.count()) / kTicksPerSecond; }

void writeParts(std::string& out, const SegmentInfo& s, std::string_view query) {
  for (std::size_t i = 0; i < s.parts.size(); ++i) {
    out += fmt::format("#EXT-X-PART:DURATION={:.5f},URI=\"{}{}\"{}\n", seconds(s.parts[i].duration),
                       PartName(s.prefix, s.number, i), query, s.parts[i].independent ? ",INDEPENDENT=YES" : "");
  }
}

}  // namespace

std::string MediaPlaylist(std::span<const SegmentInfo> segments, const MediaHeader& header,
                          std::string_view rawQuery, const LowLatencyView* lowLatency) {
  const std::string query = SegmentQuery(rawQuery);
  std::string out = fmt::format("#EXTM3U\n#EXT-X-VERSION:10\n#EXT-X-TARGETDURATION:{}\n", header.targetDuration);
  if (lowLatency) {
    // RFC 8216bis §4.4.3.8: players stay at least this far from the end;
    // three part targets, as §6.2.2 recommends, counted exactly in the
    // printed unit of 10 µs (a tick is 10/9 of one) and rounded up, so that
    // it never falls below three part targets.
    const std::int64_t holdBack = (3 * lowLatency->partTarget.count() * 10 + 8) / 9;
    out += fmt::format("#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK={}.{:05}\n", holdBack / 100000,
                       holdBack % 100000);
    out += fmt::format("#EXT-X-PART-INF:PART-TARGET={:.5f}\n", seconds(lowLatency->partTarget));
  }
  out += fmt::format("#EXT-X-MEDIA-SEQUENCE:{}\n", header.mediaSequence);
  // RFC 8216 §4.3.3.3: absent means 0, so a stream that never jumped keeps
  // its playlist as it always was.
  if (header.discontinuitySequence != 0) {
    out += fmt::format("#EXT-X-DISCONTINUITY-SEQUENCE:{}\n", header.discontinuitySequence);
  }
  if (segments.empty()) return out;
  out += fmt::format("#EXT-X-MAP:URI=\"{}{}\"\n", InitName(segments.front().prefix), query);
  // RFC 8216bis §6.2.2: parts only for segments that begin within three
  // target durations of the playlist's end.
  Ticks total{0};
  for (const auto& s : segments) total += s.duration;
  const Ticks partWindow = std::chrono::seconds(3 * header.targetDuration);
  Ticks before{0};
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    // The tag stays on the first listed segment too: the discontinuity
    // sequence counts only tags that have left the list (§6.2.2).
    if (s.discontinuity) out += "#EXT-X-DISCONTINUITY\n";
    if (i > 0 && s.prefix != segments[i - 1].prefix) {
      out += fmt::format("#EXT-X-MAP:URI=\"{}{}\"\n", InitName(s.prefix), query);
    }
    // Dates are re-anchored at every discontinuity, so the segment after
    // one carries its own for players to place it.
    if (s.discontinuity || i + 2 >= segments.size()) {
      out += "#EXT-X-PROGRAM-DATE-TIME:" + FormatDateTime(s.wall) + "\n";
    }
    if (lowLatency && total - before <= partWindow) writeParts(out, s, query);
    out += fmt::format("#EXTINF:{:.5f},\n{}{}\n", seconds(s.duration), SegmentName(s.prefix, s.number), query);
    before += s.duration;
  }
  if (lowLatency) {
    if (const auto& b = lowLatency->building; b && !b->parts.empty()) {
      if (b->discontinuity) out += "#EXT-X-DISCONTINUITY\n";
      if (b->prefix != segments.back().prefix) {
        out += fmt::format("#EXT-X-MAP:URI=\"{}{}\"\n", InitName(b->prefix), query);
      }
      if (b->discontinuity) out += "#EXT-X-PROGRAM-DATE-TIME:" + FormatDateTime(b->wall) + "\n";
      writeParts(out, *b, query);
    }
    if (!lowLatency->hintPrefix.empty()) {
      out += fmt::format("#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"{}{}\"\n",
                         PartName(lowLatency->hintPrefix, lowLatency->hintNumber, lowLatency->hintIndex), query);
    }
  }
  return out;
}

}  // namespace vistrel::hlsmux

#pragma once
// The segments a client can have: those the playlist lists and those that
// left it lately, with the list rules of RFC 8216 §6.2. Pure: the caller
// passes the time and holds the lock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/hlsmux/playlist.h"
#include "lib/hlsmux/ticks.h"
#include "lib/hlsmux/video_format.h"

namespace vistrel::hlsmux {

using Bytes = std::vector<std::uint8_t>;
using SteadyTime = std::chrono::steady_clock::time_point;

class Window {
 public:
  // `minCount` segments at least stay listed; `minDuration` is the shortest
  // segment the cut rule makes, which the target duration never undercuts.
  Window(std::int64_t minCount, Ticks minDuration);

  // A period's init file, published before its first segment, with what
  // it says of the video and the codec string of its sound track (empty
  // without sound).
  void AddInit(std::string prefix, std::shared_ptr<const Bytes> data, VideoFormat video,
               std::string audioCodec = {});
  // Appends a finished segment, numbered one above the last, with its
  // parts' files in low-latency mode.
  void Add(const SegmentInfo& info, std::shared_ptr<const Bytes> data, SteadyTime now,
           std::vector<std::shared_ptr<const Bytes>> partData = {});
  // A part of the segment being built (low-latency mode).
  void AddPart(const SegmentInfo& segment, const PartInfo& part, std::shared_ptr<const Bytes> data);

  // Playlists can be answered: two segments exist and the target duration
  // is fixed for good.
  bool Ready() const { return target_.has_value(); }
  std::optional<std::int64_t> TargetDuration() const { return target_; }
  // The longest segment the fixed target allows.
  std::optional<Ticks> MaxSegmentDuration() const;

  MediaHeader Header() const;
  std::vector<SegmentInfo> Listed() const;
  // The video of the newest finished segment's init file, for the
  // multivariant playlist: the init of a segment still being built comes
  // earlier, with its first part.
  const VideoFormat* CurrentVideo() const;
  // The codec string of that init file's sound track; empty without sound.
  std::string_view CurrentAudioCodec() const;

  // Listed, or left the list less than its grace ago; null otherwise.
  std::shared_ptr<const Bytes> FindSegment(std::string_view prefix, std::uint64_t number, SteadyTime now) const;
  std::shared_ptr<const Bytes> FindInit(std::string_view prefix) const;
  std::shared_ptr<const Bytes> FindPart(std::string_view prefix, std::uint64_t number, std::size_t index,
                                        SteadyTime now) const;

  // The segment being built as far as its parts go; none without parts.
  std::optional<SegmentInfo> Building() const;
  // Number of the newest finished segment, if any.
  std::optional<std::uint64_t> LastNumber() const;

  // Some file under `prefix` can still be fetched: its init, kept as long
  // as a segment that decodes with it.
  bool Serves(std::string_view prefix) const;

  // Frees every file; numbering and the fixed target stay.
  void Clear();

 private:
  struct Stored {
    SegmentInfo info;
    std::shared_ptr<const Bytes> data;
    std::vector<std::shared_ptr<const Bytes>> partData;
    Ticks longestPlaylist{0};           // the longest playlist that listed it
    std::optional<SteadyTime> keptUntil;  // once it has left the list
  };
  struct Init {
    std::string prefix;
    std::shared_ptr<const Bytes> data;
    VideoFormat video;
    std::string audioCodec;
  };
  const Init* currentInit() const;

  std::size_t listedCount() const { return segments_.size() - retired_; }
  void retireOldest(SteadyTime now);
  void purge(SteadyTime now);

  std::int64_t minCount_;
  Ticks minDuration_;
  std::deque<Stored> segments_;  // those that left the list first, then the listed ones
  std::size_t retired_ = 0;
  std::deque<Init> inits_;
  std::optional<SegmentInfo> building_;
  std::vector<std::shared_ptr<const Bytes>> buildingData_;
  std::optional<std::int64_t> target_;
  std::uint64_t mediaSequence_ = 0;
  std::uint64_t discontinuitySequence_ = 0;
};

}  // namespace vistrel::hlsmux

#include "lib/hlsmux/window.h"

#include <algorithm>

namespace vistrel::hlsmux {

Window::Window(std::int64_t minCount, Ticks minDuration) : minCount_(minCount), minDuration_(minDuration) {}

void Window::AddInit(std::string prefix, std::shared_ptr<const Bytes> data, VideoFormat video,
                     std::string audioCodec) {
  inits_.push_back(Init{std::move(prefix), std::move(data), std::move(video), std::move(audioCodec)});
}

void Window::AddPart(const SegmentInfo& segment, const PartInfo& part, std::shared_ptr<const Bytes> data) {
  if (!building_ || building_->number != segment.number) {
    building_ = segment;
    building_->parts.clear();
    buildingData_.clear();
  }
  building_->parts.push_back(part);
  buildingData_.push_back(std::move(data));
}

void Window::Add(const SegmentInfo& info, std::shared_ptr<const Bytes> data, SteadyTime now,
                 std::vector<std::shared_ptr<const Bytes>> partData) {
  building_.reset();
  buildingData_.clear();
  segments_.push_back(Stored{info, std::move(data), std::move(partData), Ticks{0}, std::nullopt});
  if (!target_ && listedCount() >= 2) {
    // RFC 8216 §6.2.1 forbids changing the target once a playlist went out,
    // and none goes out before this: every segment so far counts, and the
    // cut rule's own minimum, so that short segments at the end of an
    // early attempt cannot set it too low.
    std::int64_t target = std::max<std::int64_t>(1, RoundSeconds(minDuration_));
    for (const auto& s : segments_) target = std::max(target, RoundSeconds(s.info.duration));
    target_ = target;
  }
  Ticks listed{0};
  for (std::size_t i = retired_; i < segments_.size(); ++i) listed += segments_[i].info.duration;
  // RFC 8216 §6.2.2: never shorter than three target durations, whatever
  // the configured count.
  if (target_) {
    const Ticks floor = std::chrono::seconds(3 * *target_);
    while (static_cast<std::int64_t>(listedCount()) > minCount_ &&
           listed - segments_[retired_].info.duration >= floor) {
      listed -= segments_[retired_].info.duration;
      retireOldest(now);
    }
  }
  for (std::size_t i = retired_; i < segments_.size(); ++i) {
    segments_[i].longestPlaylist = std::max(segments_[i].longestPlaylist, listed);
  }
  purge(now);
}

void Window::retireOldest(SteadyTime now) {
  Stored& s = segments_[retired_];
  // RFC 8216 §6.2.2: a removed segment stays available for its own
  // duration plus that of the longest playlist that listed it.
  s.keptUntil = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(s.info.duration + s.longestPlaylist);
  if (s.info.discontinuity) ++discontinuitySequence_;
  ++mediaSequence_;
  ++retired_;
}

void Window::purge(SteadyTime now) {
  // In order only: a later one may expire first, and then waits a little.
  while (retired_ > 0 && *segments_.front().keptUntil <= now) {
    segments_.pop_front();
    --retired_;
  }
  // An init goes with the last segment that decodes with it; the newest
  // stays for the segment being built.
  while (inits_.size() > 1 && (segments_.empty() || inits_.front().prefix != segments_.front().info.prefix)) {
    inits_.pop_front();
  }
}

std::optional<Ticks> Window::MaxSegmentDuration() const {
  if (!target_) return std::nullopt;
  return LongestRoundingTo(*target_);
}

MediaHeader Window::Header() const {
  return MediaHeader{target_.value_or(0), mediaSequence_, discontinuitySequence_};
}

std::vector<SegmentInfo> Window::Listed() const {
  std::vector<SegmentInfo> out;
  out.reserve(listedCount());
  for (std::size_t i = retired_; i < segments_.size(); ++i) out.push_back(segments_[i].info);
  return out;
}

std::shared_ptr<const Bytes> Window::FindSegment(std::string_view prefix, std::uint64_t number,
                                                SteadyTime now) const {
  if (segments_.empty() || number < segments_.front().info.number) return nullptr;
  const std::uint64_t at = number - segments_.front().info.number;
  if (at >= segments_.size()) return nullptr;
  const Stored& s = segments_[at];
  if (s.info.prefix != prefix || (s.keptUntil && *s.keptUntil <= now)) return nullptr;
  return s.data;
}

std::shared_ptr<const Bytes> Window::FindInit(std::string_view prefix) const {
  for (const auto& i : inits_) {
    if (i.prefix == prefix) return i.data;
  }
  return nullptr;
}

std::shared_ptr<const Bytes> Window::FindPart(std::string_view prefix, std::uint64_t number, std::size_t index,
                                              SteadyTime now) const {
  if (building_ && building_->number == number) {
    if (building_->prefix != prefix || index >= buildingData_.size()) return nullptr;
    return buildingData_[index];
  }
  if (segments_.empty() || number < segments_.front().info.number) return nullptr;
  const std::uint64_t at = number - segments_.front().info.number;
  if (at >= segments_.size()) return nullptr;
  const Stored& s = segments_[at];
  if (s.info.prefix != prefix || index >= s.partData.size() || (s.keptUntil && *s.keptUntil <= now)) return nullptr;
  return s.partData[index];
}

const Window::Init* Window::currentInit() const {
  if (inits_.empty()) return nullptr;
  if (!segments_.empty()) {
    for (auto i = inits_.rbegin(); i != inits_.rend(); ++i) {
      if (i->prefix == segments_.back().info.prefix) return &*i;
    }
  }
  return &inits_.back();
}

const VideoFormat* Window::CurrentVideo() const {
  const Init* init = currentInit();
  return init ? &init->video : nullptr;
}

std::string_view Window::CurrentAudioCodec() const {
  const Init* init = currentInit();
  return init ? std::string_view(init->audioCodec) : std::string_view();
}

bool Window::Serves(std::string_view prefix) const { return FindInit(prefix) != nullptr; }

std::optional<SegmentInfo> Window::Building() const { return building_; }

std::optional<std::uint64_t> Window::LastNumber() const {
  if (segments_.empty()) return std::nullopt;
  return segments_.back().info.number;
}

void Window::Clear() {
  building_.reset();
  buildingData_.clear();
  segments_.clear();
  retired_ = 0;
  inits_.clear();
}

}  // namespace vistrel::hlsmux

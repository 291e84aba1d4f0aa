#include "lib/hlsmux/segmenter.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/hlsmux/cut.h"

namespace vistrel::hlsmux {
namespace {

// Decode times in the media files start 10 s up so that pictures decoded
// before the first presented one (reordered streams) never go below zero.
constexpr Ticks kDecodeTimeOffset = std::chrono::seconds(10);

// 30 fps, the usual camera rate, when the SPS says nothing.
constexpr Ticks kDefaultFrameDuration{3000};

Ticks frameDurationOf(const VideoFormat& video) {
  if (auto fps = video.frameRate; fps && *fps > 0) {
    return Ticks{std::max<std::int64_t>(1, static_cast<std::int64_t>(kTicksPerSecond / *fps + 0.5))};
  }
  return kDefaultFrameDuration;
}

bool same(std::span<const std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

Segmenter::Segmenter(Ticks minDuration, std::uint64_t maxSize, std::function<WallTime()> wallClock,
                     std::function<base::Result<std::string>()> newPrefix)
    : minDuration_(minDuration), maxSize_(maxSize), wallClock_(std::move(wallClock)), newPrefix_(std::move(newPrefix)) {}

base::Status Segmenter::noteParameterSets(const ParamSetViews& seen) {
  auto unchanged = [&seen](const ParamSets& sets) {
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (!seen[i].empty() && !same(seen[i], sets[i])) return false;
    }
    return true;
  };
  // The usual case, sets repeated before every sync picture: nothing to copy.
  if (current_ && !next_ && unchanged(current_->sets)) return {};
  const Described* latest = next_ ? &*next_ : current_ ? &*current_ : nullptr;
  ParamSets sets;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i].empty()) {
      sets[i].assign(seen[i].begin(), seen[i].end());
    } else if (latest) {
      sets[i] = latest->sets[i];
    }
  }
  if (current_ && sets == current_->sets) {
    next_.reset();
    return {};
  }
  auto described = DescribeVideo(codec_, sets);
  if (!described) return tl::unexpected(described.error());
  next_ = Described{std::move(sets), std::move(*described)};
  return {};
}

base::Result<std::optional<Finished>> Segmenter::BeginPeriodOf(VideoCodec codec, const ParamSetViews& announced,
                                                               std::optional<AudioTrack> audio) {
  auto flushed = EndPeriod();
  if (codec != codec_) {
    // The sets of another codec describe nothing here, not even as a
    // fallback for a camera that sends none.
    codec_ = codec;
    current_.reset();
    next_.reset();
  }
  // The new track goes on where the old one's last frame ended, even where
  // that outlasts the last picture.
  if (auto end = audio_ ? audio_->HandedOutEnd() : std::nullopt) soundEnd_ = end;
  audio_ = std::move(audio);
  if (audio_ && soundEnd_) audio_->NotBefore(*soundEnd_);
  // Announced sets that do not parse are no reason to refuse the period:
  // the stream may still bring usable ones.
  if (WorthNoting(codec_, announced)) (void)noteParameterSets(announced);
  return flushed;
}

base::Result<std::optional<Finished>> Segmenter::EndPeriod() {
  periodPending_ = true;
  periodBase_.reset();
  std::optional<Finished> done;
  if (segment_) {
    auto f = finish(nominalEnd());
    if (!f) return f;
    done = std::move(*f);
  }
  // The camera's clock may start anew: nothing held can be placed by it.
  if (audio_) audio_->Stop(false);
  return done;
}

base::Status Segmenter::WriteAudio(Ticks pts, std::span<const std::uint8_t> frame) {
  if (!audio_) return base::Fail("no sound track in this period");
  // A sample of no bytes is no frame: decoders fail on it.
  if (frame.empty()) return base::Fail("empty AAC frame");
  audio_->Add(pts, frame);
  return {};
}

std::vector<std::uint8_t> Segmenter::fragment(std::uint32_t sequence, Ticks start,
                                              std::span<const std::uint8_t> payload, Ticks end) {
  if (!audio_) return MakeSegment(sequence, start, boxSamples_, payload);
  const AudioRun sound = audio_->Take(OnGrid(end) + kDecodeTimeOffset);
  const TrackRun runs[] = {{kTrackID, start, boxSamples_, payload},
                           {kAudioTrackID, sound.baseDecodeTime, sound.samples, sound.payload}};
  return MakeFragment(sequence, runs);
}

base::Result<std::vector<std::uint8_t>> Segmenter::makeInit(const Described& described) const {
  auto video = VideoEntry(codec_, described.sets);
  if (!video) return tl::unexpected(video.error());
  const Track picture{kTrackID, kVideoTimescale, std::move(*video)};
  if (!audio_) return MakeInit(std::span<const Track>(&picture, 1));
  const Track tracks[] = {picture, audio_->Description()};
  return MakeInit(tracks);
}

Sample Segmenter::boxSample(const SampleRec& s, Ticks next) {
  const Ticks dts = OnGrid(s.dts);
  return Sample{OnGrid(next) - dts, s.size, OnGrid(s.pts) - dts, s.sync};
}

Ticks Segmenter::nominalEnd() const {
  const Ticks end = samples_.back().dts + segment_->frameDuration;
  // The last part too stays within the part target, when a jitter made its
  // last picture come late.
  if (partTarget_ && partFirstSample_ < samples_.size()) {
    const Ticks partEnd = samples_[partFirstSample_].dts + *partTarget_;
    if (partEnd > samples_.back().dts && partEnd < end) return partEnd;
  }
  return end;
}

Ticks Segmenter::placeInTimeline(Ticks pts, std::uint32_t depth, Ticks frameDuration) {
  if (periodPending_) {
    // The first picture of a period is decoded right where the timeline
    // ends; the very first period keeps its own times.
    clock_.Reset();
    offset_ = timelineEnd_ ? *timelineEnd_ - clock_.Peek(pts, depth, frameDuration) : Ticks{0};
  }
  return pts + offset_;
}

base::Result<std::optional<Init>> Segmenter::startSegment(Ticks dts, SteadyTime arrival, bool switching,
                                                          Ticks frameDuration) {
  // RFC 8216 §4.3.2.3: a jump in time needs the tag, a change of encoding
  // parameters should have it; the first segment follows nothing.
  const bool discontinuity = timelineEnd_.has_value() && (periodPending_ || switching);
  std::optional<Init> init;
  if (discontinuity || prefix_.empty()) {
    // A new init file with every discontinuity, under a name never used:
    // a player that reloads it can never get the bytes of another period.
    // Made now, before anything changes, so that a failure leaves the
    // segment to the next sync picture as if this one had never come.
    const Described& sets = switching ? *next_ : *current_;
    auto made = makeInit(sets);
    if (!made) return tl::unexpected(made.error());
    auto prefix = newPrefix_();
    if (!prefix) return tl::unexpected(prefix.error());
    prefix_ = std::move(*prefix);
    init = Init{prefix_, std::make_shared<const std::vector<std::uint8_t>>(std::move(*made)), sets.format,
                audio_ ? audio_->Codec() : std::string()};
  }
  if (switching) {
    current_ = std::move(next_);
    next_.reset();
  }
  if (periodPending_) {
    // Dates come from a steady clock anchored once per period, so a step
    // of the wall clock mid-stream does not move them.
    anchor_ = {arrival, wallClock_()};
    periodPending_ = false;
  }
  // Fixed once, before any playlist can list a part: a later period with
  // another frame rate keeps it.
  if (partWanted_ && !partTarget_) partTarget_ = PartTargetFor(*partWanted_, frameDuration);
  const WallTime wall = anchor_.second + std::chrono::duration_cast<WallTime::duration>(arrival - anchor_.first);
  segment_ = Building{dts, wall, discontinuity, prefix_, frameDuration};
  return init;
}

void Segmenter::append(Ticks dts, Ticks pts, std::size_t bytes, bool sync) {
  clock_.Commit(dts);
  for (const auto& nalu : kept_) {
    const auto n = static_cast<std::uint32_t>(nalu.size());
    payload_.insert(payload_.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                     static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    payload_.insert(payload_.end(), nalu.begin(), nalu.end());
  }
  samples_.push_back(SampleRec{dts, pts, static_cast<std::uint32_t>(bytes), sync});
}

Part Segmenter::closePart(std::size_t upTo, Ticks end) {
  boxSamples_.clear();
  std::size_t bytes = 0;
  for (std::size_t i = partFirstSample_; i < upTo; ++i) {
    const Ticks next = i + 1 < upTo ? samples_[i + 1].dts : end;
    boxSamples_.push_back(boxSample(samples_[i], next));
    bytes += samples_[i].size;
  }
  const Ticks start = OnGrid(samples_[partFirstSample_].dts);
  Part part;
  part.segment = SegmentInfo{nextNumber_, Ticks{0}, segment_->wall, 0, segment_->discontinuity, segment_->prefix, {}};
  part.index = parts_.size();
  part.info = PartInfo{OnGrid(end) - start, samples_[partFirstSample_].sync};
  part.data = std::make_shared<const std::vector<std::uint8_t>>(
      fragment(nextFragment_++, start + kDecodeTimeOffset, std::span(payload_).subspan(partFirstByte_, bytes), end));
  partFirstSample_ = upTo;
  partFirstByte_ += bytes;
  parts_.push_back(part);
  return part;
}

base::Result<std::optional<Finished>> Segmenter::finish(Ticks end) {
  Finished out;
  const std::uint64_t number = nextNumber_;
  if (partTarget_) {
    // The segment is its parts back to back, so a player that fetched
    // them has the same bytes as one that fetches the segment.
    if (partFirstSample_ < samples_.size()) closePart(samples_.size(), end);
    std::size_t size = 0;
    for (const auto& p : parts_) size += p.data->size();
    auto joined = std::make_shared<std::vector<std::uint8_t>>();
    joined->reserve(size);
    for (auto& p : parts_) {
      joined->insert(joined->end(), p.data->begin(), p.data->end());
      out.info.parts.push_back(p.info);
      out.partData.push_back(std::move(p.data));
    }
    out.data = std::move(joined);
  } else {
    boxSamples_.clear();
    for (std::size_t i = 0; i < samples_.size(); ++i) {
      boxSamples_.push_back(boxSample(samples_[i], i + 1 < samples_.size() ? samples_[i + 1].dts : end));
    }
    out.data = std::make_shared<const std::vector<std::uint8_t>>(
        fragment(static_cast<std::uint32_t>(number), OnGrid(segment_->start) + kDecodeTimeOffset, payload_, end));
  }
  ++nextNumber_;
  out.info.number = number;
  out.info.duration = OnGrid(end) - OnGrid(segment_->start);
  out.info.wall = segment_->wall;
  out.info.size = out.data->size();
  out.info.discontinuity = segment_->discontinuity;
  out.info.prefix = segment_->prefix;
  segment_.reset();
  payload_.clear();
  samples_.clear();
  parts_.clear();
  partFirstSample_ = partFirstByte_ = 0;
  timelineEnd_ = end;
  return std::optional<Finished>(std::move(out));
}

base::Result<Written> Segmenter::Write(Ticks cameraPTS, SteadyTime arrival,
                                       std::span<const std::span<const std::uint8_t>> au, bool discontinuity) {
  Written out;
  if (discontinuity) {
    auto flushed = EndPeriod();
    if (!flushed) return tl::unexpected(flushed.error());
    out.finished = std::move(*flushed);
  }
  // Counted from the period's first unit, whatever it is, so that the
  // first period's media starts at zero; a unit stamped earlier than that
  // counts as it. Ticks stay below 2^50 in magnitude for any nanosecond
  // input, so the difference cannot overflow.
  if (!periodBase_) periodBase_ = cameraPTS;
  const Ticks periodPTS = std::max(Ticks{0}, cameraPTS - *periodBase_);

  // The picture's role is that of its slices, which all share one type.
  UnitRole picture;
  bool slice = false, anySet = false;
  ParamSetViews auSets;
  std::size_t bytes = 0;
  kept_.clear();
  for (const auto& nalu : au) {
    if (nalu.empty()) continue;
    const UnitRole role = Classify(codec_, nalu);
    if (role.kind == UnitRole::Kind::Drop) continue;
    if (role.kind == UnitRole::Kind::ParameterSet) {
      auSets[role.slot] = nalu;
      anySet = true;
      if (!SamplesKeepParameterSets(codec_)) continue;
    }
    if (role.kind == UnitRole::Kind::Picture) {
      if (!slice || role.sync) picture = role;
      slice = true;
    }
    kept_.push_back(nalu);
    bytes += 4 + nalu.size();
  }
  const bool sync = picture.sync;
  // Parameter sets in the stream take effect at the next sync picture,
  // also when they travel in a unit of their own.
  if (anySet) {
    if (auto st = noteParameterSets(auSets); !st) return tl::unexpected(st.error());
  }
  if (!slice) return out;
  if (picture.skippedLeading && dropLeading_) return out;
  // Decided here rather than by the cut rule because the decode clock
  // below needs an SPS, which a stream need not have brought yet.
  if (!segment_ && !sync) return out;

  // The sync picture that brings new parameter sets is the first picture
  // decoded with them: its decode time follows their reorder depth, while
  // the segment it ends is still described by the old ones.
  const bool switching = sync && next_.has_value();
  const Described* rules = switching ? &*next_ : current_ ? &*current_ : nullptr;
  if (!rules) return base::Fail("unable to use the stream: no valid SPS received");
  const Ticks frameDuration = frameDurationOf(rules->format);
  const std::uint32_t depth = rules->format.reorderDepth;

  Ticks pts = placeInTimeline(periodPTS, depth, frameDuration);
  Ticks dts = clock_.Peek(pts, depth, frameDuration);
  if (auto last = clock_.Last(); last && dts < *last) {
    return base::Fail(fmt::format("decode time went backwards ({} < {}): access unit dropped", dts.count(),
                                  last->count()));
  }

  // The part being built is judged first: a unit that came a little late
  // is moved back onto the part's end, and the segment ends there too.
  PartAction partAction = PartAction::Keep;
  if (segment_ && partTarget_ && partFirstSample_ < samples_.size()) {
    const Ticks partStart = samples_[partFirstSample_].dts;
    partAction = DecidePart(dts - partStart, samples_.size() - partFirstSample_ >= 2, *partTarget_,
                            segment_->frameDuration);
    if (partAction == PartAction::Snap) {
      if (partStart + *partTarget_ > samples_.back().dts) dts = partStart + *partTarget_;
      partAction = PartAction::Close;
    }
  }

  const CutAction action = DecideCut(CutInput{dts, sync, next_.has_value(),
                                              segment_ ? std::optional<Ticks>(segment_->start) : std::nullopt,
                                              minDuration_, maxDuration_, segment_ ? segment_->frameDuration : frameDuration,
                                              segment_ ? pts - segment_->startPTS : Ticks{0}});
  switch (action) {
    case CutAction::Drop:
      return out;
    case CutAction::Append:
      break;
    case CutAction::Start:
      if (segment_) {
        auto done = finish(dts);
        if (!done) return tl::unexpected(done.error());
        out.finished = std::move(*done);
      }
      break;
    case CutAction::Overrun: {
      auto done = finish(std::min(dts, nominalEnd()));
      if (!done) return tl::unexpected(done.error());
      out.finished = std::move(*done);
      out.overran = true;
      periodPending_ = true;
      // The camera's clock goes on: sound past the cut waits for the sync picture
      // that begins the next period.
      if (audio_) audio_->Stop(true);
      if (!sync) return out;
      // The sync picture begins the next period at once.
      pts = placeInTimeline(periodPTS, depth, frameDuration);
      dts = clock_.Peek(pts, depth, frameDuration);
      break;
    }
  }
  if (payload_.size() + bytes > maxSize_) return base::Fail("reached maximum segment size");
  // A decoder starts afresh where a segment brings a new init file.
  bool decoderStarts = false;
  if (!segment_) {
    const bool periodStarts = periodPending_;
    auto init = startSegment(dts, arrival, switching, frameDuration);
    if (!init) return tl::unexpected(init.error());
    decoderStarts = init->has_value();
    segment_->startPTS = pts;
    out.init = std::move(*init);
    // The sound starts with this picture, on the same rebased clock.
    if (periodStarts && audio_) audio_->Start(pts + kDecodeTimeOffset, offset_ - *periodBase_ + kDecodeTimeOffset);
  } else if (partAction == PartAction::CloseBeforeLast) {
    out.part = closePart(samples_.size() - 1, samples_.back().dts);
  } else if (partAction == PartAction::Close) {
    out.part = closePart(samples_.size(), dts);
  }
  // H.265 §8.1.3: the leading pictures of a CRA where decoding starts, or
  // of any BLA, reference pictures this stream never gave; players would
  // skip or misdecode them, so they are left out until the next sync
  // picture. A CRA met while playing on keeps its own.
  if (sync) dropLeading_ = picture.brokenLink || (picture.openGOP && decoderStarts);
  append(dts, pts, bytes, sync);
  return out;
}

}  // namespace vistrel::hlsmux

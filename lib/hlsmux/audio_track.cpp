#include "lib/hlsmux/audio_track.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "lib/aac/silence.h"

namespace vistrel::hlsmux {
namespace {

__extension__ typedef __int128 Int128;

// Frames that came before the period's first picture are kept this long
// (by their own clock): audio often arrives ahead of the key frame it goes
// with, which is large and slow to send.
constexpr Ticks kHoldFor = std::chrono::seconds(3);

// A jump ahead longer than this is no loss but a clock that moved: filling
// it with silence would add minutes of it, so the count restarts there.
constexpr Ticks kResyncAfter = std::chrono::seconds(10);

// A camera that has sent no sound for this long, in picture time, has
// stopped sending it: one that sends none while it is quiet, or none at
// all. A player plays only as far as both tracks reach, so from then on
// each cut is filled with silence up to the picture. Sound that merely
// comes late still comes: whatever arrives between cuts holds this off.
// Short, as a low-latency player keeps well under a second ahead of where
// it plays; cameras send their sound at least every 130 ms or so.
constexpr Ticks kQuietAfter = std::chrono::milliseconds(300);
// The silence stops this far short of the picture: sound that resumes
// reaches us this much after its time (its packet, the camera's or our own
// encoder), and must find its place still free.
constexpr Ticks kStillComing = std::chrono::milliseconds(150);
// Before a period's first sound the wait is longer: a camera whose sound
// lags its picture would otherwise lose its first frames to the silence.
constexpr Ticks kFirstSoundWithin = std::chrono::seconds(2);

// Sound that no video cut has taken for this long is dropped from the
// front, so a stalled picture cannot make the track grow without bound.
constexpr std::int64_t kKeepSeconds = 60;

}  // namespace

Placement PlaceFrame(std::int64_t late, std::int64_t step, std::int64_t frameSamples) {
  if (late * 2 < -frameSamples) return Placement{.drop = true};
  if (late * 2 <= frameSamples) return {};
  const auto nearest = [frameSamples](std::int64_t n) { return (n + frameSamples / 2) / frameSamples; };
  const std::int64_t missing = nearest(late);
  const std::int64_t lost = step * 2 > frameSamples * 3 ? nearest(step) - 1 : 0;
  const std::int64_t silent = std::min(missing, lost);
  return Placement{.silent = silent, .repeat = missing - silent};
}

base::Result<AudioTrack> AudioTrack::Make(const AudioTrackConfig& config) {
  auto asc = aac::ParseAudioSpecificConfig(config.specificConfig);
  if (!asc) return tl::unexpected(asc.error());
  // Where no silent frame can be written for this layout, repeating the
  // last frame still keeps every later frame at its place.
  auto silent = aac::SilentFrame(*asc);
  return AudioTrack(AACTrack(kAudioTrackID, asc->SampleRate, static_cast<std::uint16_t>(asc->Channels),
                             config.specificConfig),
                    asc->Codec(), asc->FrameSamples(), silent ? std::move(*silent) : std::vector<std::uint8_t>{});
}

AudioTrack::AudioTrack(Track track, std::string codec, std::int64_t frameSamples, std::vector<std::uint8_t> silent)
    : track_(std::move(track)), codec_(std::move(codec)), frameSamples_(frameSamples), silent_(std::move(silent)) {}

std::int64_t AudioTrack::toSamples(Ticks fileTime) const {
  const Int128 scaled = static_cast<Int128>(fileTime.count()) * track_.timescale;
  const Int128 half = kTicksPerSecond / 2;
  return static_cast<std::int64_t>(scaled >= 0 ? (scaled + half) / kTicksPerSecond
                                               : -((-scaled + half) / kTicksPerSecond));
}

std::optional<Ticks> AudioTrack::HandedOutEnd() const {
  if (!handedOutEnd_) return std::nullopt;
  const std::int64_t rate = track_.timescale;
  return Ticks{static_cast<std::int64_t>((static_cast<Int128>(*handedOutEnd_) * kTicksPerSecond + rate - 1) / rate)};
}

void AudioTrack::NotBefore(Ticks t) {
  const std::int64_t rate = track_.timescale;
  const auto at = static_cast<std::int64_t>((static_cast<Int128>(t.count()) * rate + kTicksPerSecond - 1) / kTicksPerSecond);
  handedOutEnd_ = std::max(handedOutEnd_.value_or(at), at);
}

void AudioTrack::compact() {
  if (taken_ == 0) return;
  frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(taken_));
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(takenBytes_));
  taken_ = takenBytes_ = 0;
}

void AudioTrack::dropFront(std::size_t n) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < n; ++i) bytes += frames_[i].size;
  frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(n));
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(bytes));
}

void AudioTrack::append(const Frame& frame, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  const bool own = !bytes_.empty() && p >= bytes_.data() && p < bytes_.data() + bytes_.size();
  const std::size_t from = own ? static_cast<std::size_t>(p - bytes_.data()) : 0;
  const std::size_t at = bytes_.size();
  bytes_.resize(at + bytes.size());
  // Copied by position: growing may have moved the track's own bytes.
  std::copy_n(own ? bytes_.data() + from : p, bytes.size(), bytes_.data() + at);
  frames_.push_back(frame);
  frames_.back().size = bytes.size();
}

std::span<const std::uint8_t> AudioTrack::lastFrame() const {
  if (frames_.empty()) return lastTaken_;
  return std::span(bytes_).subspan(bytes_.size() - frames_.back().size);
}

void AudioTrack::Start(Ticks start, Ticks shift) {
  compact();
  start_ = start;
  shift_ = shift;
  next_.reset();
  heard_ = heardInPeriod_ = false;
  heardAt_ = toSamples(start);
  frames_.swap(spareFrames_);
  bytes_.swap(spareBytes_);
  frames_.clear();
  bytes_.clear();
  std::size_t offset = 0;
  for (const auto& f : spareFrames_) {
    place(f.cameraPTS, std::span(spareBytes_).subspan(offset, f.size));
    offset += f.size;
  }
}

void AudioTrack::Stop(bool keep) {
  compact();
  if (keep) {
    // What stood in for lost frames is made again where it is needed.
    std::size_t kept = 0, from = 0, to = 0;
    for (const auto& f : frames_) {
      if (!f.filler) {
        std::copy_n(bytes_.data() + from, f.size, bytes_.data() + to);
        frames_[kept++] = f;
        to += f.size;
      }
      from += f.size;
    }
    frames_.resize(kept);
    bytes_.resize(to);
  } else {
    frames_.clear();
    bytes_.clear();
  }
  shift_.reset();
  next_.reset();
}

void AudioTrack::Add(Ticks cameraPTS, std::span<const std::uint8_t> frame) {
  compact();
  if (shift_) {
    place(cameraPTS, frame);
  } else {
    hold(cameraPTS, frame);
  }
}

void AudioTrack::hold(Ticks cameraPTS, std::span<const std::uint8_t> frame) {
  append(Frame{0, cameraPTS, false, 0}, frame);
  std::size_t old = 0;
  while (old + 1 < frames_.size() && cameraPTS - frames_[old].cameraPTS > kHoldFor) ++old;
  if (old > 0) dropFront(old);
}

void AudioTrack::place(Ticks cameraPTS, std::span<const std::uint8_t> frame) {
  heard_ = true;
  const Ticks t = cameraPTS + *shift_;
  // The period's sound starts with its picture.
  if (t < start_) return;
  const std::int64_t at = toSamples(t);
  // A period ends with the frame that begins before its last picture ends,
  // so the next one's first frames may begin before that frame ends:
  // decode times must not overlap.
  if (handedOutEnd_ && at < *handedOutEnd_) return;
  if (!next_ || at - *next_ > toSamples(kResyncAfter)) {
    lastAt_ = at;
    push(at, cameraPTS, frame);
    return;
  }
  const Placement p = PlaceFrame(at - *next_, at - lastAt_, frameSamples_);
  if (p.drop) return;
  lastAt_ = at;
  for (std::int64_t i = 0; i < p.silent; ++i) push(*next_, std::nullopt, silent_.empty() ? lastFrame() : silent_);
  for (std::int64_t i = 0; i < p.repeat; ++i) push(*next_, std::nullopt, lastFrame());
  push(*next_, cameraPTS, frame);
}

void AudioTrack::push(std::int64_t at, std::optional<Ticks> cameraPTS, std::span<const std::uint8_t> bytes) {
  append(Frame{at, cameraPTS.value_or(Ticks{0}), !cameraPTS.has_value(), 0}, bytes);
  next_ = at + frameSamples_;
  const std::int64_t keep = kKeepSeconds * track_.timescale;
  std::size_t old = 0;
  while (old + 1 < frames_.size() && at - frames_[old].at > keep) ++old;
  if (old > 0) dropFront(old);
}

void AudioTrack::fillQuiet(std::int64_t until) {
  if (std::exchange(heard_, false)) {
    heardAt_ = until;
    heardInPeriod_ = true;
    return;
  }
  if (!shift_ || silent_.empty()) return;
  if (until - heardAt_ < toSamples(heardInPeriod_ ? kQuietAfter : kFirstSoundWithin)) return;
  const std::int64_t to = until - toSamples(kStillComing);
  std::int64_t at = next_.value_or(std::max(toSamples(start_), handedOutEnd_.value_or(INT64_MIN)));
  for (; at < to; at = *next_) push(at, std::nullopt, silent_);
}

AudioRun AudioTrack::Take(Ticks end) {
  compact();
  const std::int64_t until = toSamples(end);
  fillQuiet(until);
  std::size_t n = 0, bytes = 0;
  run_.clear();
  for (; n < frames_.size() && frames_[n].at < until; ++n) {
    const auto& f = frames_[n];
    // Durations tile the run; only a restarted count leaves them uneven.
    const std::int64_t duration = n + 1 < frames_.size() && frames_[n + 1].at < until ? frames_[n + 1].at - f.at
                                                                                       : frameSamples_;
    run_.push_back(Sample{Ticks{duration}, static_cast<std::uint32_t>(f.size), Ticks{0}, true});
    bytes += f.size;
  }
  if (n == 0) return {};
  if (n == frames_.size()) {
    // Repeating a frame may need it after it has gone.
    const auto last = lastFrame();
    lastTaken_.assign(last.begin(), last.end());
  }
  taken_ = n;
  takenBytes_ = bytes;
  handedOutEnd_ = frames_[n - 1].at + run_.back().duration.count();
  return AudioRun{Ticks{frames_.front().at}, run_, std::span(bytes_).first(bytes)};
}

}  // namespace vistrel::hlsmux

#include "lib/hlsmux/audio_track.h"

#include <algorithm>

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

void AudioTrack::Start(Ticks start, Ticks shift) {
  start_ = start;
  shift_ = shift;
  next_.reset();
  std::deque<Held> held;
  held.swap(held_);
  for (const auto& h : held) place(h.pts, h.bytes);
}

void AudioTrack::Stop(bool keep) {
  held_.clear();
  if (keep) {
    for (auto& p : placed_) {
      if (p.cameraPTS) held_.push_back(Held{*p.cameraPTS, std::move(p.bytes)});
    }
  }
  placed_.clear();
  shift_.reset();
  next_.reset();
}

void AudioTrack::Add(Ticks cameraPTS, std::span<const std::uint8_t> frame) {
  if (shift_) {
    place(cameraPTS, frame);
  } else {
    hold(cameraPTS, frame);
  }
}

void AudioTrack::hold(Ticks cameraPTS, std::span<const std::uint8_t> frame) {
  held_.push_back(Held{cameraPTS, std::vector<std::uint8_t>(frame.begin(), frame.end())});
  while (held_.size() > 1 && cameraPTS - held_.front().pts > kHoldFor) held_.pop_front();
}

void AudioTrack::place(Ticks cameraPTS, std::span<const std::uint8_t> frame) {
  const Ticks t = cameraPTS + *shift_;
  // The period's sound starts with its picture.
  if (t < start_) return;
  const std::int64_t at = toSamples(t);
  if (!next_ || at - *next_ > toSamples(kResyncAfter)) {
    lastAt_ = at;
    push(at, cameraPTS, frame);
    return;
  }
  const Placement p = PlaceFrame(at - *next_, at - lastAt_, frameSamples_);
  if (p.drop) return;
  lastAt_ = at;
  for (std::int64_t i = 0; i < p.silent; ++i) push(*next_, std::nullopt, silent_.empty() ? last_ : silent_);
  for (std::int64_t i = 0; i < p.repeat; ++i) push(*next_, std::nullopt, last_);
  push(*next_, cameraPTS, frame);
}

void AudioTrack::push(std::int64_t at, std::optional<Ticks> cameraPTS, std::span<const std::uint8_t> bytes) {
  // Copied first: `bytes` may be the last frame itself.
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  last_ = copy;
  placed_.push_back(Placed{at, cameraPTS, std::move(copy)});
  next_ = at + frameSamples_;
  const std::int64_t keep = kKeepSeconds * track_.timescale;
  while (placed_.size() > 1 && at - placed_.front().at > keep) placed_.pop_front();
}

AudioRun AudioTrack::Take(Ticks end) {
  AudioRun run;
  const std::int64_t until = toSamples(end);
  std::size_t n = 0;
  while (n < placed_.size() && placed_[n].at < until) ++n;
  if (n == 0) return run;
  run.baseDecodeTime = Ticks{placed_.front().at};
  run.samples.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = placed_[i];
    // Durations tile the run; only a restarted count leaves them uneven.
    const std::int64_t duration = i + 1 < n ? placed_[i + 1].at - p.at : frameSamples_;
    run.samples.push_back(Sample{Ticks{duration}, static_cast<std::uint32_t>(p.bytes.size()), Ticks{0}, true});
    run.payload.insert(run.payload.end(), p.bytes.begin(), p.bytes.end());
  }
  placed_.erase(placed_.begin(), placed_.begin() + static_cast<std::ptrdiff_t>(n));
  return run;
}

}  // namespace vistrel::hlsmux

/*
 * Feeds pictures and sound into one hlsmux muxer and lends that muxer to the HTTP handler. The
 * setters store codec parameters, Start turns them into a period, and writes then convert their
 * PTS to ticks and pass through. Calls that change fields or begin or end a period hold mu_
 * exclusively; writes, state queries and the handler's lookup share it. The served counters sit
 * outside that lock, in an object shared with the handlers.
 */
#include "src/hls/muxer.h"

#include <array>
#include <chrono>
#include <mutex>

#include "lib/hlsmux/muxer.h"
#include "src/hls/handler.h"
#include "src/log/logger.h"

namespace vistrel::hls {

Muxer::Muxer(MuxerConfig config) : config_(config), served_(std::make_shared<Served>()) {}
Muxer::~Muxer() {
  if (muxer_) muxer_->Close();
}

// Shared ownership is required: Handler calls shared_from_this, which throws on an object that no
// shared_ptr owns.
std::shared_ptr<Muxer> NewMuxer(MuxerConfig config) { return std::make_shared<Muxer>(config); }

void Muxer::SetH264Parameters(std::vector<std::uint8_t> sps, std::vector<std::uint8_t> pps) {
  std::unique_lock lock(mu_);
  h265_ = false;
  vps_.reset();
  sps_ = std::move(sps);
  pps_ = std::move(pps);
}

void Muxer::SetH265Parameters(std::vector<std::uint8_t> vps, std::vector<std::uint8_t> sps,
                              std::vector<std::uint8_t> pps) {
  std::unique_lock lock(mu_);
  h265_ = true;
  vps_ = std::move(vps);
  sps_ = std::move(sps);
  pps_ = std::move(pps);
}

void Muxer::SetAudioConfig(std::optional<std::vector<std::uint8_t>> specificConfig) {
  std::unique_lock lock(mu_);
  audioConfig_ = std::move(specificConfig);
}

base::Status Muxer::Start() {
  std::unique_lock lock(mu_);
  // Start during a running period succeeds and changes nothing; newly stored parameters wait for
  // the next period.
  if (muxer_ && muxer_->InPeriod()) return {};
  if (shutDown_) return base::Fail("HLS muxer shut down");
  // Tests that sets were handed over, not that they hold bytes. It covers H.265 too:
  // SetH265Parameters stores all three together, so with h265_ true a present SPS means *vps_
  // below is valid.
  if (!sps_ || !pps_) return base::Fail("H.264 SPS/PPS not set; call SetH264Parameters() first");
  // Later attempts reuse the muxer. If Make fails, muxer_ stays null and the next Start tries
  // again.
  if (!muxer_) {
    hlsmux::Config cfg;
    cfg.segmentCount = config_.SegmentCount;
    cfg.lowLatency = config_.LowLatency;
    // The one conversion of the setting into media time.
    cfg.segmentMinDuration = hlsmux::ToTicks(config_.SegmentDuration);
    cfg.onWarning = [](const std::string& line) { log::Warn("{}", line); };
    auto made = hlsmux::Muxer::Make(std::move(cfg));
    if (!made) return base::FailWrap("failed to start HLS muxer", made.error());
    muxer_ = std::move(*made);
  }
  // Only this local is moved from; audioConfig_ stays in place for the next attempt.
  std::optional<hlsmux::AudioTrackConfig> audio;
  if (audioConfig_) audio = hlsmux::AudioTrackConfig{*audioConfig_};
  if (h265_) {
    muxer_->BeginH265Period(*vps_, *sps_, *pps_, std::move(audio));
  } else {
    muxer_->BeginPeriod(*sps_, *pps_, std::move(audio));
  }
  log::Info("HLS muxer started (segment: {}, playlist: {} segments)", base::FormatDuration(config_.SegmentDuration),
            config_.SegmentCount);
  return {};
}

base::Status Muxer::WriteH264(base::Duration pts, base::Duration /*dts*/,
                              std::span<const std::span<const std::uint8_t>> au, bool discontinuity) {
  return write(false, pts, au, discontinuity);
}

base::Status Muxer::WriteH264(base::Duration pts, base::Duration /*dts*/,
                              const std::vector<std::vector<std::uint8_t>>& au, bool discontinuity) {
  return write(false, pts, au, discontinuity);
}

base::Status Muxer::WriteH265(base::Duration pts, base::Duration /*dts*/,
                              std::span<const std::span<const std::uint8_t>> au, bool discontinuity) {
  return write(true, pts, au, discontinuity);
}

base::Status Muxer::WriteH265(base::Duration pts, base::Duration /*dts*/,
                              const std::vector<std::vector<std::uint8_t>>& au, bool discontinuity) {
  return write(true, pts, au, discontinuity);
}

base::Status Muxer::write(bool h265, base::Duration pts, std::span<const std::span<const std::uint8_t>> au,
                          bool discontinuity) {
  // Keeps Start, Close and Shutdown out for the whole call, so muxer_ cannot be reset mid-write.
  // It does not order writers among themselves.
  std::shared_lock lock(mu_);
  // Close keeps muxer_, so a write between attempts passes this test and reaches the muxer.
  if (!muxer_) return base::Fail("muxer not started");
  // The camera's clock enters media time here, once, exactly; the muxer
  // counts each period from there.
  const hlsmux::Ticks ticks = hlsmux::ToTicks(pts);
  return h265 ? muxer_->WriteH265(ticks, au, discontinuity) : muxer_->WriteH264(ticks, au, discontinuity);
}

// Takes no lock itself, because the span overload does and a thread must not lock a shared_mutex
// twice. 16 NAL units fit the array; 17 take the heap vector.
base::Status Muxer::write(bool h265, base::Duration pts, const std::vector<std::vector<std::uint8_t>>& au,
                          bool discontinuity) {
  // Views on the stack for the usual handful of NAL units per access unit.
  std::array<std::span<const std::uint8_t>, 16> small;
  if (au.size() <= small.size()) {
    for (std::size_t i = 0; i < au.size(); ++i) small[i] = au[i];
    return write(h265, pts, std::span(small.data(), au.size()), discontinuity);
  }
  std::vector<std::span<const std::uint8_t>> views(au.begin(), au.end());
  return write(h265, pts, views, discontinuity);
}

base::Status Muxer::WriteAAC(base::Duration pts, std::span<const std::uint8_t> frame) {
  std::shared_lock lock(mu_);
  if (!muxer_) return base::Fail("muxer not started");
  return muxer_->WriteAAC(hlsmux::ToTicks(pts), frame);
}

http::HandlerPtr Muxer::Handler() {
  // The muxer is looked up at each call, so a handler made before the first Start finds it later.
  // The returned shared_ptr keeps it alive after the lock is released, even if Shutdown resets
  // muxer_ meanwhile.
  return NewHandler(
      [self = shared_from_this()]() -> std::shared_ptr<hlsmux::Muxer> {
        std::shared_lock lock(self->mu_);
        return self->muxer_;
      },
      served_);
}

void Muxer::Close() {
  std::unique_lock lock(mu_);
  if (muxer_) muxer_->EndPeriod();
}

void Muxer::Shutdown() {
  std::unique_lock lock(mu_);
  shutDown_ = true;
  if (muxer_) {
    // Close must come before reset: a request may still hold a reference, so dropping this one
    // need not end the muxer.
    muxer_->Close();
    muxer_.reset();
  }
}

std::int64_t Muxer::SegmentsServed() const { return served_->requests.load(std::memory_order_relaxed); }
std::int64_t Muxer::BytesServed() const { return served_->bytes.load(std::memory_order_relaxed); }

// Falls back to 0 after Shutdown, unlike the served counters, which outlive the muxer.
std::int64_t Muxer::SegmentsMade() const {
  std::shared_lock lk(mu_);
  return muxer_ ? muxer_->SegmentsFinished() : 0;
}

bool Muxer::IsStarted() const {
  std::shared_lock lock(mu_);
  return muxer_ && muxer_->InPeriod();
}

}  // namespace vistrel::hls

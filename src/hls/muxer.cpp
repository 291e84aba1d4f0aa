#include "src/hls/muxer.h"

#include <array>
#include <chrono>
#include <mutex>

#include "lib/hlsmux/muxer.h"
#include "src/hls/handler.h"
#include "src/log/logger.h"

namespace vistrel::hls {

class Muxer::handler final : public http::Handler {
 public:
  explicit handler(std::shared_ptr<Muxer> m) : m_(std::move(m)) {}

  boost::asio::awaitable<void> Serve(http::Request& req, http::Response& resp) override {
    std::shared_ptr<hlsmux::Muxer> instance;
    {
      std::shared_lock lock(m_->mu_);
      if (!m_->shutDown_) instance = m_->muxer_;
    }
    if (!instance) {
      http::WriteError(resp, 503, "Stream not ready");
      co_return;
    }
    // Counted when the answer ends, however it ends: a held playlist request
    // that the server abandons was still forwarded.
    struct Count {
      Muxer& m;
      const http::Request& req;
      const http::Response& resp;
      ~Count() {
        m.segmentsServed_.fetch_add(1, std::memory_order_relaxed);
        if (req.method != "HEAD") {
          m.bytesServed_.fetch_add(static_cast<std::int64_t>(resp.BodySize()), std::memory_order_relaxed);
        }
      }
    } count{*m_, req, resp};
    co_await hls::Serve(*instance, req, resp);
  }

 private:
  std::shared_ptr<Muxer> m_;
};

Muxer::Muxer(MuxerConfig config) : config_(config) {}
Muxer::~Muxer() {
  if (muxer_) muxer_->Close();
}

std::shared_ptr<Muxer> NewMuxer(MuxerConfig config) { return std::make_shared<Muxer>(config); }

void Muxer::SetH264Parameters(std::vector<std::uint8_t> sps, std::vector<std::uint8_t> pps) {
  std::unique_lock lock(mu_);
  sps_ = std::move(sps);
  pps_ = std::move(pps);
}

base::Status Muxer::Start() {
  std::unique_lock lock(mu_);
  if (muxer_ && muxer_->InPeriod()) return {};
  if (shutDown_) return base::Fail("HLS muxer shut down");
  if (!sps_ || !pps_) return base::Fail("H.264 SPS/PPS not set; call SetH264Parameters() first");
  if (!muxer_) {
    hlsmux::Config cfg;
    cfg.segmentCount = config_.SegmentCount;
    cfg.lowLatency = config_.LowLatency;
    // The one conversion of the setting into media time.
    cfg.segmentMinDuration = hlsmux::ToTicks(config_.SegmentDuration);
    auto made = hlsmux::Muxer::Make(std::move(cfg));
    if (!made) return base::FailWrap("failed to start HLS muxer", made.error());
    muxer_ = std::move(*made);
  }
  muxer_->BeginPeriod(*sps_, *pps_);
  log::Info("HLS muxer started (segment: %s, playlist: %d segments)",
            base::FormatDuration(config_.SegmentDuration).c_str(), config_.SegmentCount);
  return {};
}

base::Status Muxer::WriteH264(base::Duration pts, base::Duration /*dts*/,
                              std::span<const std::span<const std::uint8_t>> au, bool discontinuity) {
  std::shared_lock lock(mu_);
  if (!muxer_) return base::Fail("muxer not started");
  // The camera's clock enters media time here, once, exactly; the muxer
  // counts each period from there.
  return muxer_->WriteH264(hlsmux::ToTicks(pts), au, discontinuity);
}

base::Status Muxer::WriteH264(base::Duration pts, base::Duration dts,
                              const std::vector<std::vector<std::uint8_t>>& au, bool discontinuity) {
  // Views on the stack for the usual handful of NAL units per access unit.
  std::array<std::span<const std::uint8_t>, 16> small;
  if (au.size() <= small.size()) {
    for (std::size_t i = 0; i < au.size(); ++i) small[i] = au[i];
    return WriteH264(pts, dts, std::span(small.data(), au.size()), discontinuity);
  }
  std::vector<std::span<const std::uint8_t>> views(au.begin(), au.end());
  return WriteH264(pts, dts, views, discontinuity);
}

http::HandlerPtr Muxer::Handler() { return std::make_shared<handler>(shared_from_this()); }

void Muxer::Close() {
  std::unique_lock lock(mu_);
  if (muxer_) muxer_->EndPeriod();
}

void Muxer::Shutdown() {
  std::unique_lock lock(mu_);
  shutDown_ = true;
  if (muxer_) {
    muxer_->Close();
    muxer_.reset();
  }
}

std::int64_t Muxer::SegmentsMade() const {
  std::shared_lock lk(mu_);
  return muxer_ ? muxer_->SegmentsFinished() : 0;
}

bool Muxer::IsStarted() const {
  std::shared_lock lock(mu_);
  return muxer_ && muxer_->InPeriod();
}

}  // namespace vistrel::hls

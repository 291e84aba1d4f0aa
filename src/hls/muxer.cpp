#include "src/hls/muxer.h"

#include <array>
#include <chrono>
#include <mutex>

#include "lib/hlsmux/muxer.h"
#include "src/log/logger.h"

namespace vistrel::hls {

class Muxer::handler final : public http::Handler {
 public:
  explicit handler(std::shared_ptr<Muxer> m) : m_(std::move(m)) {}

  boost::asio::awaitable<void> Serve(http::Request& req, http::Response& resp) override {
    std::shared_ptr<hlsmux::Muxer> instance;
    bool started;
    {
      std::shared_lock lock(m_->mu_);
      instance = m_->muxer_;
      started = m_->started_;
    }
    if (!started || !instance) {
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
    co_await instance->Serve(req, resp);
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
  sps_ = std::move(sps);
  pps_ = std::move(pps);
}

base::Status Muxer::Start() {
  std::unique_lock lock(mu_);
  if (started_) return {};
  if (!sps_ || !pps_) return base::Fail("H.264 SPS/PPS not set; call SetH264Parameters() first");
  videoTrack_ = std::make_shared<const hlsmux::Track>(hlsmux::Track{*sps_, *pps_, 90000});
  hlsmux::Config cfg;
  cfg.segmentCount = config_.SegmentCount;
  cfg.segmentMinDuration = config_.SegmentDuration;
  cfg.tracks = {videoTrack_};
  muxer_ = std::make_shared<hlsmux::Muxer>(std::move(cfg));
  if (auto st = muxer_->Start(); !st) return base::FailWrap("failed to start HLS muxer", st.error());
  started_ = true;
  log::Info("HLS muxer started (segment: %s, playlist: %d segments)",
            base::FormatDuration(config_.SegmentDuration).c_str(), config_.SegmentCount);
  return {};
}

std::int64_t Muxer::ToTicks(base::Duration pts) {
  // Split so that no intermediate product can overflow: the whole seconds
  // times 90000 stay far inside 64 bits for any input, and the remainder's
  // product is below 9e13. Both parts truncate toward zero with the same sign.
  constexpr std::int64_t kNanos = 1'000'000'000;
  const std::int64_t ns = pts.count();
  return ns / kNanos * 90000 + ns % kNanos * 90000 / kNanos;
}

base::Status Muxer::WriteH264(base::Duration pts, base::Duration /*dts*/,
                              std::span<const std::span<const std::uint8_t>> au) {
  std::unique_lock lock(mu_);
  if (!started_ || !muxer_ || !videoTrack_) return base::Fail("muxer not started");
  const std::int64_t ticks = ToTicks(pts);
  if (!firstPTSSet_) {
    firstPTS_ = ticks;
    firstPTSSet_ = true;
  }
  const auto now = std::chrono::system_clock::now();
  // Ticks stay below 2^50 in magnitude for any input, so this cannot overflow.
  std::int64_t rel = ticks - firstPTS_;
  if (rel < 0) rel = 0;
  return muxer_->WriteH264(*videoTrack_, now, rel, au);
}

base::Status Muxer::WriteH264(base::Duration pts, base::Duration dts,
                              const std::vector<std::vector<std::uint8_t>>& au) {
  // Views on the stack for the usual handful of NAL units per access unit.
  std::array<std::span<const std::uint8_t>, 16> small;
  if (au.size() <= small.size()) {
    for (std::size_t i = 0; i < au.size(); ++i) small[i] = au[i];
    return WriteH264(pts, dts, std::span(small.data(), au.size()));
  }
  std::vector<std::span<const std::uint8_t>> views(au.begin(), au.end());
  return WriteH264(pts, dts, views);
}

http::HandlerPtr Muxer::Handler() { return std::make_shared<handler>(shared_from_this()); }

void Muxer::Close() {
  std::unique_lock lock(mu_);
  if (muxer_) {
    muxer_->Close();
    muxer_.reset();
  }
  videoTrack_.reset();
  started_ = false;
  firstPTSSet_ = false;
  firstPTS_ = 0;
}

bool Muxer::IsStarted() const {
  std::shared_lock lock(mu_);
  return started_;
}

}  // namespace vistrel::hls

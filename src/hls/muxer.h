#pragma once
// The HLS side of the bridge: per streaming attempt it runs one in-memory HLS
// muxer instance fed with the camera's access units, and one HTTP handler,
// bound to the adapter rather than to an instance, answers for whichever
// instance runs ("Stream not ready" while none does).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "lib/base/duration.h"
#include "lib/base/error.h"
#include "lib/http/handler.h"

namespace vistrel::hlsmux {
class Muxer;
struct Track;
}  // namespace vistrel::hlsmux

namespace vistrel::hls {

struct MuxerConfig {
  base::Duration SegmentDuration{0};  // minimum segment duration; 0 lets the muxer pick 1 s
  std::int64_t SegmentCount = 0;      // segments kept in the playlist; 0 lets the muxer pick 7
};

class Muxer : public std::enable_shared_from_this<Muxer> {
 public:
  explicit Muxer(MuxerConfig config);
  ~Muxer();
  Muxer(const Muxer&) = delete;
  Muxer& operator=(const Muxer&) = delete;

  // Stored for the next Start that finds the adapter idle. Not locked: the
  // bridge calls it from the task that calls Start, between attempts.
  void SetH264Parameters(std::vector<std::uint8_t> sps, std::vector<std::uint8_t> pps);

  base::Status Start();

  // One access unit as NAL units without start codes; the PTS is in
  // nanoseconds from the camera's clock, the DTS is ignored (the muxer
  // derives decode times). The bytes are only read during the call.
  base::Status WriteH264(base::Duration pts, base::Duration dts,
                         std::span<const std::span<const std::uint8_t>> au);
  base::Status WriteH264(base::Duration pts, base::Duration dts,
                         const std::vector<std::vector<std::uint8_t>>& au);

  http::HandlerPtr Handler();

  void Close();

  bool IsStarted() const;
  std::int64_t SegmentsServed() const { return segmentsServed_.load(std::memory_order_relaxed); }
  // Body bytes of every answer forwarded to an instance.
  std::int64_t BytesServed() const { return bytesServed_.load(std::memory_order_relaxed); }

  // PTS in nanoseconds to 90 kHz ticks, truncated toward zero, exact for
  // every 64-bit input.
  static std::int64_t ToTicks(base::Duration pts);

 private:
  class handler;

  const MuxerConfig config_;
  std::shared_ptr<hlsmux::Muxer> muxer_;
  std::optional<std::vector<std::uint8_t>> sps_;
  std::optional<std::vector<std::uint8_t>> pps_;
  std::shared_ptr<const hlsmux::Track> videoTrack_;
  std::int64_t firstPTS_ = 0;
  bool firstPTSSet_ = false;
  std::atomic<std::int64_t> segmentsServed_{0};
  std::atomic<std::int64_t> bytesServed_{0};
  mutable std::shared_mutex mu_;
  bool started_ = false;
};

std::shared_ptr<Muxer> NewMuxer(MuxerConfig config);

}  // namespace vistrel::hls

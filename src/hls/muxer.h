#pragma once
// The program's owner of the HLS presentation: it makes the muxer on the
// first attempt, keeps the parameter sets for the next one, and mounts the
// answers to requests. One presentation lives for the whole process; each
// streaming attempt (Start to Close) is a period of it, joined to the one
// before by a discontinuity. Everything about periods and time lives in
// the muxer (lib/hlsmux); the answers live in handler.h. The handler
// answers throughout, between attempts too, and says "Stream not ready"
// only before the first attempt and after Shutdown.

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
}  // namespace vistrel::hlsmux

namespace vistrel::hls {

struct Served;

// Final values from the settings layer, which picks the defaults.
struct MuxerConfig {
  base::Duration SegmentDuration{0};  // minimum segment duration, above zero
  std::int64_t SegmentCount = 0;      // fewest segments in the playlist, at least 3
  bool LowLatency = false;            // Low-Latency HLS: parts of the whole frames nearest 200 ms, blocking reloads
};

class Muxer : public std::enable_shared_from_this<Muxer> {
 public:
  explicit Muxer(MuxerConfig config);
  ~Muxer();
  Muxer(const Muxer&) = delete;
  Muxer& operator=(const Muxer&) = delete;

  // Stored for the next Start that finds no attempt running, which then
  // begins a period of that codec: the last call decides. Safe from any
  // thread, so parameter sets found in the stream may be handed over from
  // the receiving one. Any set may be empty when the stream brings it.
  void SetH264Parameters(std::vector<std::uint8_t> sps, std::vector<std::uint8_t> pps);
  void SetH265Parameters(std::vector<std::uint8_t> vps, std::vector<std::uint8_t> sps,
                         std::vector<std::uint8_t> pps);
  // The AudioSpecificConfig of the next Start's sound; nullopt (the
  // default) for a period of picture alone. Kept like the parameter sets.
  void SetAudioConfig(std::optional<std::vector<std::uint8_t>> specificConfig);

  // Begins an attempt: the first one, or one after Close. The first checks
  // the settings.
  base::Status Start();

  // One access unit as NAL units without start codes; the PTS is in
  // nanoseconds from the camera's clock, the DTS is ignored (the muxer
  // derives decode times). `discontinuity` marks a timestamp jump within
  // the attempt; it starts a new period like a reconnect does. The bytes
  // are only read during the call.
  base::Status WriteH264(base::Duration pts, base::Duration dts,
                         std::span<const std::span<const std::uint8_t>> au, bool discontinuity = false);
  base::Status WriteH264(base::Duration pts, base::Duration dts,
                         const std::vector<std::vector<std::uint8_t>>& au, bool discontinuity = false);
  // The same for an H.265 attempt. Writing one codec into an attempt of
  // the other fails with hlsmux::WrongCodec in the chain.
  base::Status WriteH265(base::Duration pts, base::Duration dts,
                         std::span<const std::span<const std::uint8_t>> au, bool discontinuity = false);
  base::Status WriteH265(base::Duration pts, base::Duration dts,
                         const std::vector<std::vector<std::uint8_t>>& au, bool discontinuity = false);

  // One raw AAC frame, its PTS on the same clock and origin as the
  // pictures'. Fails when the period has no sound.
  base::Status WriteAAC(base::Duration pts, std::span<const std::uint8_t> frame);

  http::HandlerPtr Handler();

  // Ends the attempt; what was made stays served.
  void Close();
  // Ends the presentation at process end: held requests are answered,
  // memory is freed, and every later request gets "Stream not ready".
  void Shutdown();

  bool IsStarted() const;
  // Segments finished over the whole run, every attempt counted.
  std::int64_t SegmentsMade() const;
  std::int64_t SegmentsServed() const;
  // Body bytes of every answer forwarded to the muxer.
  std::int64_t BytesServed() const;

 private:
  const MuxerConfig config_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<hlsmux::Muxer> muxer_;  // made by the first Start, kept until Shutdown
  base::Status write(bool h265, base::Duration pts, std::span<const std::span<const std::uint8_t>> au,
                     bool discontinuity);
  base::Status write(bool h265, base::Duration pts, const std::vector<std::vector<std::uint8_t>>& au,
                     bool discontinuity);

  bool h265_ = false;  // the codec of the parameters set last
  std::optional<std::vector<std::uint8_t>> vps_;  // H.265 only
  std::optional<std::vector<std::uint8_t>> sps_;
  std::optional<std::vector<std::uint8_t>> pps_;
  std::optional<std::vector<std::uint8_t>> audioConfig_;
  bool shutDown_ = false;
  const std::shared_ptr<Served> served_;  // shared with every handler made
};

std::shared_ptr<Muxer> NewMuxer(MuxerConfig config);

}  // namespace vistrel::hls

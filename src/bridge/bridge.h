#pragma once
// The bridge: owns the HTTP server, the HLS muxer adapter and the back-off
// for the whole run, makes a fresh RTSP session per attempt, and keeps the
// state that the status record shows. Its attempts, back-off and RTSP
// sessions run as coroutines on the one control loop that awaits Run; the
// HTTP server answers on its own threads and reads the state under `mu`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/base/duration.h"
#include "lib/base/error.h"
#include "src/audio/transcoder.h"
#include "src/bridge/reconnect.h"
#include "src/cli/settings.h"
#include "src/hls/muxer.h"
#include "src/rtsp/client.h"
#include "src/server/server.h"
#include "src/server/status.h"

namespace vistrel::bridge {

using State = std::string_view;
inline constexpr State StateStarting = "starting";
inline constexpr State StateConnecting = "connecting";
inline constexpr State StateStreaming = "streaming";
inline constexpr State StateError = "error";
inline constexpr State StateReconnecting = "reconnecting";

// Where a period's sound goes on the pictures' timeline. The period's first
// frame fixes the placement: one that changed mid-period would shift the
// sound under the player, so sender reports that arrive later take effect
// at the next period.
class SoundPlacement {
 public:
  struct Placed {
    base::Duration PTS{};
    // Once a period, when the sender reports first place the sound more
    // than 40 ms from where it is being played: by how much.
    std::optional<base::Duration> Correction;
  };
  Placed Place(const rtsp::AudioFrame& frame);
  void NewPeriod() { *this = SoundPlacement{}; }

 private:
  std::optional<rtsp::AudioPlacement> placement_;
  bool noted_ = false;
};

// The bridge runs from the program's settings as they were parsed, once.
using Config = cli::Settings;

class Bridge final : public server::StatusProvider {
 public:
  ~Bridge() override;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Serves HTTP and runs attempts on the awaiting coroutine's executor
  // until that coroutine is cancelled (none), an attempt ends without error
  // (none), or a failure is not to be retried (that failure). Call once.
  boost::asio::awaitable<base::Status> Run();
  server::Status GetStatus() override;
  server::Metrics GetMetrics() override;
  int GetExitCode();

  // The HTTP port actually bound (tests listen on port 0), 0 before.
  std::uint16_t BoundPort() const { return httpServer->BoundPort(); }

 private:
  friend base::Result<std::unique_ptr<Bridge>> NewBridge(Config config, server::BuildInfo build);
  Bridge(Config cfg, server::BuildInfo build);

  boost::asio::awaitable<base::Status> attempts();
  boost::asio::awaitable<base::Status> connectAndStream();
  void onFrame(rtsp::H264Frame frame);
  void onAudioFrame(rtsp::AudioFrame frame);
  // Readies the attempt's sound for the muxer's next period from what
  // Connect set up: passed through, transcoded, or none.
  void setUpSound(const rtsp::AudioFormat* format);
  void soundFailed(const base::Error& err);
  // Starts the muxer with the parameter sets of the attempt's codec (VPS
  // only for H.265) and serves its playlists.
  base::Status startMuxer(std::vector<std::uint8_t> vps, std::vector<std::uint8_t> sps, std::vector<std::uint8_t> pps);
  // The one door to the state the status record shows: `state` always,
  // the failure with StateError, the connect time with StateStreaming, one
  // more reconnect with StateReconnecting. Returns the reconnect count.
  std::int64_t setState(State s, const base::Error* failure = nullptr);
  // What the status record shows of an attempt that has ended.
  void clearAttempt();
  void setTransportInUse(rtsp::TransportType t);
  void setAudioCodec(std::optional<std::string> codec);
  void setSoundMissing(bool missing);

  Config config;
  server::BuildInfo build;
  std::shared_ptr<hls::Muxer> hlsMuxer;
  std::unique_ptr<server::Server> httpServer;
  bool serving = false;
  Reconnector reconnector;

  std::shared_mutex mu;
  State state = StateStarting;
  std::optional<std::chrono::system_clock::time_point> connectedAt;
  // Uptime is measured on the monotonic clock so that a wall-clock step
  // never shows a negative or jumping uptime.
  std::chrono::steady_clock::time_point connectedSince;
  std::int64_t reconnectCount = 0;
  std::optional<std::string> lastError;
  // Set while an attempt has tracks set up: what "auto" came to, or the
  // transport asked for.
  std::optional<rtsp::TransportType> transportInUse;
  // The camera's sound the attempt carries ("aac", "pcma", ...), if any.
  std::optional<std::string> audioCodec;
  bool soundMissing = false;  // it offers sound and has sent none
  std::vector<std::int64_t> failuresByKind;  // one per row of the failure kinds

  // Counters for the whole run, never reset across attempts.
  std::atomic<std::int64_t> rtpPacketsReceived{0};
  std::atomic<std::int64_t> rtpPacketsLost{0};
  std::atomic<std::int64_t> accessUnits{0};
  std::atomic<std::int64_t> audioFrames{0};
  std::atomic<std::int64_t> audioFramesTranscoded{0};
  std::atomic<std::int64_t> audioFramesDropped{0};

  // What one attempt's access units have done so far. Only the control
  // loop touches it: frames arrive there, inside the session's receive.
  struct AttemptFeed {
    boost::asio::steady_timer* failed = nullptr;  // cancelled when the feed fails the attempt
    std::chrono::steady_clock::time_point since;  // start of play, or the stream last moved on
    bool h265 = false;                           // the attempt passes H.265 through
    bool awaitingParameters = false;             // the description had no usable parameter sets
    std::vector<std::uint8_t> vps, sps, pps;     // in-band sets seen so far
    bool streaming = false;                      // a unit reached the muxer
    std::chrono::steady_clock::time_point streamingAt;
    bool segmentDone = false;                    // the attempt finished a segment
    std::optional<base::Duration> latestPTS;     // the latest time a unit reached
    std::int64_t refusals = 0;                   // refused since the stream last moved on
    std::optional<base::Error> lastRefusal;
    std::chrono::steady_clock::time_point lastRefusalLog;
    std::optional<base::Error> failure;          // why the feed ended the attempt

    bool sound = false;                               // the period carries the camera's sound
    std::unique_ptr<audio::Transcoder> transcoder;    // for sound that is not AAC
    SoundPlacement soundPlacement;
    std::int64_t soundErrors = 0;
    bool soundHeard = false;      // the camera sent some in this attempt
    bool soundMissingTold = false;
  };
  AttemptFeed feed;
  void failAttempt(base::Error err);
  void tellOfMissingSound(std::chrono::steady_clock::time_point now);
};

// `build` names the running program in its metrics.
base::Result<std::unique_ptr<Bridge>> NewBridge(Config config, server::BuildInfo build = {});

// The address to announce for a listen address: the given host (bracketed
// when IPv6), or localhost when the host is empty or a wildcard; the bound
// port when the listen port is 0.
std::string PlayerAddress(std::string_view listen, std::uint16_t boundPort);

}  // namespace vistrel::bridge

#pragma once
// One attempt's RTSP session with the camera: describe, pick the first H.264
// track (or H.265, when asked for and there is no H.264) and the first audio
// the output can carry, set them up, play them,
// and turn their RTP packets into access units and audio frames on one
// timeline, handed to a callback each.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/aac/frame.h"
#include "lib/base/duration.h"
#include "lib/base/error.h"
#include "lib/base/url.h"
#include "lib/rtspclient/h264_depacketizer.h"
#include "lib/rtspclient/h265_depacketizer.h"
#include "lib/rtspclient/rtp.h"
#include "lib/rtspclient/sdp.h"
#include "lib/rtspclient/session.h"
#include "src/rtsp/auth.h"
#include "src/rtsp/av_clock.h"
#include "src/rtsp/errors.h"
#include "src/rtsp/loss_report.h"
#include "src/rtsp/tracks.h"
#include "src/rtsp/transport.h"

namespace vistrel::rtsp {

// One access unit of the chosen video, H.264 or H.265 (Codec says which;
// the same for a whole attempt).
struct H264Frame {
  rtspclient::Codec Codec = rtspclient::Codec::H264;
  // NAL units without start codes, in decoding order. Each vector is handed
  // over by value and never touched by the source again.
  std::vector<std::vector<std::uint8_t>> AU;
  base::Duration PTS{};
  base::Duration DTS{};
  // The camera's clock jumped (an encoder restart, a leap forward) just
  // before this unit. PTS still follows on from the previous unit by the
  // time between their arrivals; what came before and after may not
  // belong to one stream.
  bool Discontinuity = false;
};

// One frame of the camera's sound: an AAC access unit as the camera sent
// it, a G.711 packet's samples, or an Opus packet.
struct AudioFrame {
  std::shared_ptr<const AudioFormat> Format;  // the same for a whole attempt
  std::vector<std::uint8_t> Bytes;
  // On the timeline of H264Frame::PTS: through the sender reports when
  // both streams sent them, else by arrival (Placement says which).
  base::Duration PTS{};
  // By arrival whatever Placement is, unbroken for the whole attempt: a
  // muxer that changes placement only at a new period keeps to this one
  // until then.
  base::Duration ArrivalPTS{};
  AudioPlacement Placement = AudioPlacement::Arrival;
  // The camera's audio clock jumped before this frame.
  bool Discontinuity = false;
};

struct ClientConfig {
  // The camera URL, parsed once by the caller, user information already
  // merged in: it answers challenges and is never logged (Redacted()).
  base::URL URL;
  TransportType Transport = TransportTCP;
  base::Duration Timeout{};  // zero: 10 s
  // Set up the camera's sound too, when it has any the output can carry.
  bool Audio = true;
  // Take the camera's H.265 when it offers no H.264.
  bool H265 = false;
};

// One attempt's client; it runs on `ex` and delivers frames there, in
// order, from inside Start.
class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Describe, pick the first H.264 track and the sound beside it
  // (ChooseTracks; only with Audio set and an audio callback), set them
  // up. Sound never fails it: when the camera has none the output can
  // carry, or refuses its SETUP, one warning names it and the video plays
  // alone. When the awaiting
  // coroutine is cancelled it returns promptly with "context canceled",
  // unclassified, and the session has ended.
  boost::asio::awaitable<base::Status> Connect();
  // Play and receive until the session ends (its classified failure) or
  // until the awaiting coroutine is cancelled (success).
  boost::asio::awaitable<base::Status> Start();
  // Safe twice; sockets closed, TEARDOWN best-effort. Call it on the
  // client's executor.
  void Close();
  bool Connected() const { return connected; }
  base::Duration Uptime() const;
  // The chosen video's codec (H.264 or H.265) once Connect has succeeded.
  rtspclient::Codec VideoCodec() const;
  // The parameter sets the description gave, empty when it gave none usable
  // (the stream then brings them). VPS only for H.265.
  std::vector<std::uint8_t> VPS() const;
  std::vector<std::uint8_t> SPS() const;
  std::vector<std::uint8_t> PPS() const;
  // The sound set up by Connect; null when there is none (the camera has
  // none, its codec is not carried, it refused the SETUP, or the config
  // turned audio off).
  std::shared_ptr<const AudioFormat> Audio() const { return audioFormat; }

  // Audio frames, in order, on the client's executor. Set before Connect;
  // unset, no audio is set up.
  void OnAudioFrame(std::function<void(AudioFrame)> fn) { onAudioFrame = std::move(fn); }

  // Counts every RTP packet of the picture and the sound, and every
  // sequence number the session gave up on (what the log's loss lines
  // sum up), into counters that outlive the client (the bridge keeps them
  // for the whole run). Set before Start.
  void CountPackets(std::atomic<std::int64_t>* received, std::atomic<std::int64_t>* lost) {
    packetsReceived = received;
    packetsLost = lost;
  }

  // Told the transport in use once SETUP has settled it, and again should
  // the first packet come another way (the automatic choice falls back from
  // UDP to TCP when nothing comes through). Set before Connect; called on
  // the client's executor.
  void OnTransport(std::function<void(TransportType)> fn) { onTransport = std::move(fn); }

  // Adjusts the library's settings before Connect (tests use it for the
  // console sink and trust anchors).
  void TuneSession(std::function<void(rtspclient::SessionSettings&)> fn) { tune = std::move(fn); }

 private:
  friend base::Result<std::unique_ptr<Client>> NewClient(boost::asio::any_io_executor, ClientConfig,
                                                          std::function<void(H264Frame)>);
  Client(boost::asio::any_io_executor ex, ClientConfig cfg) : ex(std::move(ex)), config(std::move(cfg)) {}
  void onPacket(const rtspclient::RTPPacket& pkt);
  void onAccessUnit(rtspclient::AccessUnit&& au);
  void onAudioPacket(const rtspclient::RTPPacket& pkt);
  void unpackAudio(const aac::Packet& p, std::chrono::steady_clock::time_point arrival);
  void unpackWaitingAudio();
  void onAudio(std::span<const std::uint8_t> bytes, std::uint32_t rtpTime, std::chrono::steady_clock::time_point arrival);
  void placeAudio(std::vector<std::uint8_t> bytes, std::uint32_t rtpTime, std::chrono::steady_clock::time_point arrival);
  void setUpAudio(const ChosenAudio& chosen);

  boost::asio::any_io_executor ex;
  ClientConfig config;
  std::unique_ptr<rtspclient::Session> session;
  std::function<void(H264Frame)> onH264Frame;
  std::optional<rtspclient::Format> videoFormat;
  std::optional<rtspclient::Media> videoMedia;
  // One of the two, by the chosen video's codec.
  std::unique_ptr<rtspclient::H264Depacketizer> decoder;
  std::unique_ptr<rtspclient::H265Depacketizer> hevcDecoder;
  std::optional<rtspclient::H265FormatParameters> hevcParameters;
  bool connected = false;
  std::chrono::steady_clock::time_point startTime;

  rtspclient::MediaTimeline timeline;
  rtspclient::H264Depacketizer::Emit emit;
  std::function<void(rtspclient::SessionSettings&)> tune;
  std::function<void(TransportType)> onTransport;
  std::optional<TransportType> reportedTransport;
  bool transportProven = false;  // a packet has come, so the transport is final
  void reportTransport();
  std::atomic<std::int64_t>* packetsReceived = nullptr;
  std::atomic<std::int64_t>* packetsLost = nullptr;
  LossReport lossReport{std::chrono::seconds(10)};

  std::function<void(AudioFrame)> onAudioFrame;
  std::shared_ptr<const AudioFormat> audioFormat;
  std::optional<aac::GenericDepacketizer> genericAAC;
  std::optional<aac::LATMDepacketizer> latmAAC;
  std::optional<AVClock> avClock;
  std::chrono::steady_clock::time_point audioArrival;  // of the packet being unpacked
  std::function<void(const aac::Frame&)> audioEmit;
  // The first sound, held while its placement settles.
  struct HeldAudio {
    std::vector<std::uint8_t> Bytes;
    std::uint32_t RTPTime = 0;
    std::chrono::steady_clock::time_point Arrival;
  };
  std::vector<HeldAudio> heldAudio;
  // Sound packets read since the last picture, unpacked just before the
  // next one. Slots keep their buffers from one picture to the next.
  struct WaitingAudio {
    std::vector<std::uint8_t> Bytes;
    std::uint32_t Timestamp = 0;
    std::uint16_t SequenceNumber = 0;
    bool Marker = false;
    std::chrono::steady_clock::time_point Arrival;
  };
  std::vector<WaitingAudio> waitingAudio;
  std::size_t waitingAudioCount = 0;
  bool audioSettled = false;
};

base::Result<std::unique_ptr<Client>> NewClient(boost::asio::any_io_executor ex, ClientConfig config,
                                                std::function<void(H264Frame)> onH264Frame);

}  // namespace vistrel::rtsp

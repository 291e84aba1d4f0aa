#include "src/bridge/bridge.h"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/h264/nal.h"
#include "lib/h265/nal.h"
#include "src/log/logger.h"
#include "src/rtsp/errors.h"

namespace vistrel::bridge {

using namespace std::chrono_literals;

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::string PlayerAddress(std::string_view listen, std::uint16_t boundPort) {
  const base::HostPort hp = base::SplitHostPort(listen);
  // A listen address without a colon is a bare port.
  std::string h(hp.HasPort ? hp.Host : std::string_view());
  std::string p(hp.HasPort ? hp.Port : listen);
  if (h.empty() || h == "0.0.0.0" || h == "::") h = "localhost";
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  if ((p.empty() || p == "0") && boundPort != 0) p = std::to_string(boundPort);
  return h + ":" + p;
}

Bridge::Bridge(Config cfg, server::BuildInfo buildInfo)
    : config(std::move(cfg)),
      build(std::move(buildInfo)),
      reconnector(NewReconnector(1s, config.ReconnectMax)),
      failuresByKind(rtsp::ErrorKinds().size(), 0) {}

Bridge::~Bridge() {
  // The graceful close waits for answers in progress, at most 5 s; the run
  // has ended by now, so nothing else waits on this thread.
  if (serving) (void)httpServer->Shutdown();
}

base::Result<std::unique_ptr<Bridge>> NewBridge(Config config, server::BuildInfo build) {
  std::unique_ptr<Bridge> b(new Bridge(std::move(config), std::move(build)));
  b->hlsMuxer =
      hls::NewMuxer(hls::MuxerConfig{b->config.SegmentDuration, b->config.PlaylistSize, b->config.LowLatency});
  b->httpServer = server::NewServer(b->config.Listen, b.get());
  return b;
}

boost::asio::awaitable<base::Status> Bridge::Run() {
  // Bound before anything is announced: a taken or invalid address ends the
  // run here, before the camera is contacted, however long binding takes.
  if (auto st = httpServer->Start(); !st) co_return st;
  serving = true;

  log::Info("Bridge started, player available at http://{}/",
            PlayerAddress(config.Listen, httpServer->BoundPort()));

  base::Status result;
  try {
    result = co_await attempts();
  } catch (const boost::system::system_error& e) {
    // A cancelled run (the program is stopping) is no failure.
    if (e.code() != asio::error::operation_aborted) throw;
  }
  // The HLS timeline ends with the run: held playlist requests are answered
  // and the media memory freed before the server's graceful close.
  hlsMuxer->Shutdown();
  co_return result;
}

boost::asio::awaitable<base::Status> Bridge::attempts() {
  for (;;) {
    setState(StateConnecting);
    auto result = co_await connectAndStream();
    if (result) co_return base::Status{};
    // A stop that cut the attempt short is no failure of the camera.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return base::Status{};
    }
    const base::Error& err = result.error();
    setState(StateError, &err);
    if (!config.Reconnect) co_return base::Fail(err);
    const rtsp::ErrorKind& kind = rtsp::KindOf(err);
    if (!kind.Retried) {
      log::Error("{}", kind.NotRetrying);
      co_return base::Fail(err);
    }
    // Only an attempt that finished a segment proves the camera works; one
    // that fails at PLAY or right after it backs off like any failure.
    if (feed.segmentDone) reconnector.Reset();
    const std::int64_t attempt = setState(StateReconnecting);
    log::Warn("Connection lost: {}, reconnecting in {}... (attempt {})", err.Message(),
              base::FormatDuration(reconnector.CurrentDelay()), attempt);
    if (auto hint = rtsp::Hint(err, config.Camera)) log::Warn("{}", *hint);
    const bool waited = co_await reconnector.Wait();
    if (!waited) co_return base::Status{};
  }
}

boost::asio::awaitable<base::Status> Bridge::connectAndStream() {
  auto ex = co_await asio::this_coro::executor;
  // Cancelled by the feed when the stream cannot be used.
  asio::steady_timer failed(ex, asio::steady_timer::time_point::max());
  feed = AttemptFeed{};
  feed.failed = &failed;
  auto client = rtsp::NewClient(ex,
                                rtsp::ClientConfig{config.Camera, config.Transport, config.Timeout, config.Audio,
                                                   config.H265},
                                [this](rtsp::H264Frame f) { onFrame(std::move(f)); });
  if (!client) co_return base::Fail(client.error());
  (*client)->CountPackets(&rtpPacketsReceived, &rtpPacketsLost);
  (*client)->OnTransport([this](rtsp::TransportType t) { setTransportInUse(t); });
  if (config.Audio) (*client)->OnAudioFrame([this](rtsp::AudioFrame f) { onAudioFrame(std::move(f)); });

  // However the attempt ends, a stop included: the session ends (and stops
  // calling back) before the muxer's period closes, and segments are
  // counted before that close, which finishes whatever was being built.
  struct EndAttempt {
    Bridge& b;
    std::unique_ptr<rtsp::Client> client;
    std::int64_t segmentsBefore;
    ~EndAttempt() {
      client->Close();
      client.reset();
      b.feed.segmentDone = b.hlsMuxer->SegmentsMade() > segmentsBefore;
      b.feed.failed = nullptr;
      b.hlsMuxer->Close();
      b.feed.transcoder.reset();
      b.clearAttempt();
    }
  } attempt{*this, std::move(*client), hlsMuxer->SegmentsMade()};
  rtsp::Client& session = *attempt.client;

  if (auto st = co_await session.Connect(); !st) co_return st;
  setUpSound(session.Audio().get());
  feed.h265 = session.VideoCodec() == rtspclient::Codec::H265;
  auto vps = session.VPS();
  auto sps = session.SPS();
  auto pps = session.PPS();
  // Without usable sets in the description the stream must bring them.
  feed.awaitingParameters = sps.empty() || pps.empty() || (feed.h265 && vps.empty());
  feed.since = std::chrono::steady_clock::now();
  if (!feed.awaitingParameters) {
    if (auto st = startMuxer(std::move(vps), std::move(sps), std::move(pps)); !st) co_return st;
  }

  auto ended = co_await (session.Start() || failed.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (feed.failure) co_return base::Fail(*feed.failure);
  if (ended.index() == 0) co_return std::get<0>(std::move(ended));
  co_return base::Status{};
}

namespace {

// The status record's name of a codec the output carries.
std::optional<std::string> CodecLabel(aac::AudioCodec c) {
  switch (c) {
    case aac::AudioCodec::AACGeneric:
    case aac::AudioCodec::AACLATM: return "aac";
    case aac::AudioCodec::PCMA: return "pcma";
    case aac::AudioCodec::PCMU: return "pcmu";
    case aac::AudioCodec::Opus: return "opus";
    case aac::AudioCodec::Unsupported: break;
  }
  return std::nullopt;
}

std::optional<audio::Codec> TranscodedCodec(aac::AudioCodec c) {
  switch (c) {
    case aac::AudioCodec::PCMA: return audio::Codec::PCMA;
    case aac::AudioCodec::PCMU: return audio::Codec::PCMU;
    case aac::AudioCodec::Opus: return audio::Codec::Opus;
    default: return std::nullopt;
  }
}

}  // namespace

SoundPlacement::Placed SoundPlacement::Place(const rtsp::AudioFrame& frame) {
  if (!placement_) placement_ = frame.Placement;
  Placed p{*placement_ == rtsp::AudioPlacement::SenderReports ? frame.PTS : frame.ArrivalPTS, std::nullopt};
  if (*placement_ == rtsp::AudioPlacement::Arrival && frame.Placement == rtsp::AudioPlacement::SenderReports &&
      !noted_) {
    noted_ = true;
    const base::Duration off = frame.PTS - frame.ArrivalPTS;
    if (off > 40ms || off < -40ms) p.Correction = off;
  }
  return p;
}

void Bridge::setUpSound(const rtsp::AudioFormat* format) {
  hlsMuxer->SetAudioConfig(std::nullopt);
  setAudioCodec(std::nullopt);
  if (format == nullptr) return;
  const auto label = CodecLabel(format->Codec);
  if (!label) return;
  if (!TranscodedCodec(format->Codec)) {
    hlsMuxer->SetAudioConfig(format->Config);
    log::Info("Sound: AAC passed through");
  } else {
    const audio::InputFormat in{*TranscodedCodec(format->Codec), static_cast<int>(format->ClockRate),
                                static_cast<int>(std::max(1U, format->Channels))};
    auto made = audio::Transcoder::Make(in, [this](const audio::EncodedFrame& f) {
      // The encoder's priming frame lies before the sound began.
      if (f.Sample < 0) return;
      audioFramesTranscoded.fetch_add(1, std::memory_order_relaxed);
      if (auto st = hlsMuxer->WriteAAC(f.Pts, f.Bytes); !st) soundFailed(st.error());
    });
    if (!made) {
      // The picture is what the viewer came for; it goes on alone.
      log::Warn("Sound: {} cannot be transcoded ({}); streaming video alone", format->Name, made.error().Message());
      return;
    }
    feed.transcoder = std::move(*made);
    const auto asc = feed.transcoder->AudioSpecificConfig();
    hlsMuxer->SetAudioConfig(std::vector<std::uint8_t>(asc.begin(), asc.end()));
    const char* name = in.Codec == audio::Codec::Opus ? "Opus" : in.Codec == audio::Codec::PCMA ? "PCMA" : "PCMU";
    log::Info("Sound: {} {} Hz transcoded to AAC {} kHz", name, format->ClockRate, audio::kOutputRate / 1000);
  }
  feed.sound = true;
  setAudioCodec(*label);
}

void Bridge::soundFailed(const base::Error& err) {
  // Sound never ends the attempt: the first failure is worth a warning,
  // the rest would only repeat it; the metrics count them all.
  audioFramesDropped.fetch_add(1, std::memory_order_relaxed);
  if (++feed.soundErrors == 1) {
    log::Warn("Sound: {}; the picture goes on", err.Message());
  } else {
    log::Debug("Sound: {}", err.Message());
  }
}

void Bridge::onAudioFrame(rtsp::AudioFrame frame) {
  audioFrames.fetch_add(1, std::memory_order_relaxed);
  if (!feed.soundHeard) {
    feed.soundHeard = true;
    if (feed.soundMissingTold) {
      setSoundMissing(false);
      log::Info("Sound: the camera has begun to send it");
    }
  }
  if (feed.failure) return;
  // Sound keeps the session alive on its own. A camera whose picture
  // stopped while its sound went on (a hung encoder) would otherwise leave
  // every page on its last picture for good, with the status "streaming".
  if (const base::Duration patience = config.Timeout; std::chrono::steady_clock::now() - feed.since >= patience) {
    failAttempt(base::Error(fmt::format("no picture from the camera for {}", base::FormatDuration(patience))));
    return;
  }
  if (!feed.sound || !hlsMuxer->IsStarted()) return;
  const auto placed = feed.soundPlacement.Place(frame);
  if (placed.Correction) {
    log::Debug("Sound: the sender reports place it {} from where it plays; corrected at the next period",
               base::FormatDuration(*placed.Correction));
  }
  const base::Duration pts = placed.PTS;
  const base::Status st = feed.transcoder ? feed.transcoder->Write(pts, frame.Bytes) : hlsMuxer->WriteAAC(pts, frame.Bytes);
  if (!st) soundFailed(st.error());
}

void Bridge::tellOfMissingSound(std::chrono::steady_clock::time_point now) {
  // A camera may offer sound in its description and send none, its
  // microphone switched off: the log says why there is nothing to hear, and
  // the status record lets the page say "no sound" rather than offer it.
  constexpr auto kSoundMissingAfter = std::chrono::seconds(10);
  if (!feed.sound || feed.soundHeard || feed.soundMissingTold || now - feed.streamingAt < kSoundMissingAfter) return;
  feed.soundMissingTold = true;
  setSoundMissing(true);
  log::Warn("Sound: none has come from the camera in {}; the stream carries silence until it does",
            base::FormatDuration(kSoundMissingAfter));
}

base::Status Bridge::startMuxer(std::vector<std::uint8_t> vps, std::vector<std::uint8_t> sps,
                                std::vector<std::uint8_t> pps) {
  if (feed.h265) {
    hlsMuxer->SetH265Parameters(std::move(vps), std::move(sps), std::move(pps));
  } else {
    hlsMuxer->SetH264Parameters(std::move(sps), std::move(pps));
  }
  if (auto st = hlsMuxer->Start(); !st) return st;
  httpServer->SetHLSHandler(hlsMuxer->Handler());
  return {};
}

void Bridge::failAttempt(base::Error err) {
  if (feed.failure) return;
  feed.failure = std::move(err);
  if (feed.failed != nullptr) feed.failed->cancel();
}

void Bridge::onFrame(rtsp::H264Frame frame) {
  const auto now = std::chrono::steady_clock::now();
  const base::Duration patience = config.Timeout;
  if (feed.failure) return;

  if (feed.awaitingParameters) {
    for (const auto& nalu : frame.AU) {
      if (feed.h265) {
        const auto h = h265::ReadHeader(nalu);
        // Only the base layer's sets describe the picture the muxer writes.
        if (!h || h->LayerID != 0) continue;
        if (h->Type == h265::NALUType::VPS) feed.vps = nalu;
        if (h->Type == h265::NALUType::SPS) feed.sps = nalu;
        if (h->Type == h265::NALUType::PPS) feed.pps = nalu;
        continue;
      }
      if (h264::TypeOf(nalu) == h264::NALUType::SPS) feed.sps = nalu;
      if (h264::TypeOf(nalu) == h264::NALUType::PPS) feed.pps = nalu;
    }
    if (feed.sps.empty() || feed.pps.empty() || (feed.h265 && feed.vps.empty())) {
      if (now - feed.since >= patience) {
        failAttempt(base::Error(feed.h265 ? "failed to get H.265 VPS/SPS/PPS from stream"
                                          : "failed to get H.264 SPS/PPS from stream"));
      }
      return;
    }
    feed.awaitingParameters = false;
    if (auto st = startMuxer(feed.vps, feed.sps, feed.pps); !st) {
      failAttempt(st.error());
      return;
    }
    feed.since = now;
  }
  if (!hlsMuxer->IsStarted()) return;
  accessUnits.fetch_add(1, std::memory_order_relaxed);
  if (frame.Discontinuity) {
    // The session placed the unit right after its predecessor and the muxer
    // begins a discontinuity there; worth a line for whoever wonders about
    // the camera.
    log::Warn("The camera's clock jumped; the stream continues after a discontinuity");
    // A new period: the sound may take the better placement from here.
    feed.soundPlacement.NewPeriod();
  }

  auto st = feed.h265 ? hlsMuxer->WriteH265(frame.PTS, frame.DTS, frame.AU, frame.Discontinuity)
                      : hlsMuxer->WriteH264(frame.PTS, frame.DTS, frame.AU, frame.Discontinuity);
  if (st) {
    if (!feed.streaming) {
      feed.streaming = true;
      feed.streamingAt = now;
      setState(StateStreaming);
      log::Info("Streaming started");
    }
    tellOfMissingSound(now);
    // Only a unit later than every one before moves the stream on; units
    // that all land at the same time or earlier fill no new picture time,
    // however many are accepted.
    if (!feed.latestPTS || frame.PTS > *feed.latestPTS) {
      feed.latestPTS = frame.PTS;
      feed.since = now;
      feed.refusals = 0;
      feed.lastRefusal.reset();
      return;
    }
  } else {
    // Refusals while packets keep coming: warn once, then now and then.
    ++feed.refusals;
    log::Debug("HLS write error: {}", st.error().Message());
    if (feed.refusals == 1 || now - feed.lastRefusalLog >= 10s) {
      log::Warn("HLS write error: {}", st.error().Message());
      feed.lastRefusalLog = now;
    }
    feed.lastRefusal = st.error();
  }
  // Packets arrive but the picture has not moved on for the timeout: end the
  // attempt so that a stream the muxer cannot take is reconnected instead of
  // frozen.
  if (now - feed.since >= patience) {
    const std::string waited = base::FormatDuration(patience);
    failAttempt(feed.lastRefusal
                    ? base::Wrap(fmt::format("no access unit accepted for {}", waited), *feed.lastRefusal)
                    : base::Error(fmt::format("the camera's time stood still for {}", waited)));
  }
}

std::int64_t Bridge::setState(State s, const base::Error* failure) {
  std::unique_lock lk(mu);
  state = s;
  if (s == StateStreaming) {
    connectedAt = std::chrono::system_clock::now();
    connectedSince = std::chrono::steady_clock::now();
    lastError.reset();
  } else if (s == StateError && failure != nullptr) {
    lastError = failure->Message();
    ++failuresByKind[static_cast<std::size_t>(rtsp::KindOf(*failure).Code)];
  } else if (s == StateReconnecting) {
    ++reconnectCount;
  }
  return reconnectCount;
}

void Bridge::clearAttempt() {
  std::unique_lock lk(mu);
  connectedAt.reset();
  transportInUse.reset();
  audioCodec.reset();
  soundMissing = false;
}

void Bridge::setSoundMissing(bool missing) {
  std::unique_lock lk(mu);
  soundMissing = missing;
}

void Bridge::setAudioCodec(std::optional<std::string> codec) {
  std::unique_lock lk(mu);
  audioCodec = std::move(codec);
}

void Bridge::setTransportInUse(rtsp::TransportType t) {
  std::unique_lock lk(mu);
  transportInUse = t;
}

server::Status Bridge::GetStatus() {
  std::shared_lock lk(mu);
  server::Status s;
  if (connectedAt) {
    auto elapsed = std::chrono::steady_clock::now() - connectedSince;
    s.UptimeSeconds = std::chrono::duration<double>(elapsed).count();
  }
  s.SegmentsServed = hlsMuxer->SegmentsServed();
  s.BytesServed = hlsMuxer->BytesServed();
  s.State = std::string(state);
  s.Connected = state == StateStreaming;
  s.RTSPURL = config.CleanURL;
  s.Transport = std::string(rtsp::ToString(config.Transport));
  if (transportInUse) s.TransportInUse = std::string(rtsp::ToString(*transportInUse));
  s.AudioCodec = audioCodec;
  s.AudioMissing = soundMissing;
  s.ConnectedAt = connectedAt;
  s.ReconnectCount = reconnectCount;
  s.LastError = lastError;
  return s;
}

server::Metrics Bridge::GetMetrics() {
  server::Metrics m;
  m.build = build;
  {
    std::shared_lock lk(mu);
    m.state = std::string(state);
    m.connected = state == StateStreaming;
    if (connectedAt) {
      m.uptimeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - connectedSince).count();
    }
    m.reconnectsTotal = reconnectCount;
    const auto kinds = rtsp::ErrorKinds();
    for (std::size_t i = 0; i < failuresByKind.size(); ++i) {
      m.failuresTotal.emplace_back(std::string(kinds[i].Label), failuresByKind[i]);
    }
  }
  m.rtpPacketsReceivedTotal = rtpPacketsReceived.load(std::memory_order_relaxed);
  m.rtpPacketsLostTotal = rtpPacketsLost.load(std::memory_order_relaxed);
  m.accessUnitsTotal = accessUnits.load(std::memory_order_relaxed);
  m.audioFramesTotal = audioFrames.load(std::memory_order_relaxed);
  m.audioFramesTranscodedTotal = audioFramesTranscoded.load(std::memory_order_relaxed);
  m.audioFramesDroppedTotal = audioFramesDropped.load(std::memory_order_relaxed);
  m.segmentsTotal = hlsMuxer->SegmentsMade();
  m.hlsRequestsTotal = hlsMuxer->SegmentsServed();
  m.hlsBytesServedTotal = hlsMuxer->BytesServed();
  return m;
}

int Bridge::GetExitCode() {
  std::shared_lock lk(mu);
  return lastError ? 1 : 0;
}

}  // namespace vistrel::bridge

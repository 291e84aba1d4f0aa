#include "src/bridge/bridge.h"

#include <utility>

#include <fmt/format.h>

#include "lib/base/url.h"
#include "lib/h264/nal.h"
#include "src/log/logger.h"
#include "src/rtsp/errors.h"

namespace vistrel::bridge {

using namespace std::chrono_literals;

namespace {

// Room for one error; the server task never blocks on it.
class ErrorSlot {
 public:
  void TryPut(base::Error e) {
    std::lock_guard lk(mu_);
    if (!err_) err_ = std::move(e);
  }
  std::optional<base::Error> TryTake() {
    std::lock_guard lk(mu_);
    return std::exchange(err_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::optional<base::Error> err_;
};

const rtsp::RTSPError* findRTSPError(const base::Error& e) { return e.Find<rtsp::RTSPError>(); }

}  // namespace

std::string PlayerAddress(std::string_view listen, std::uint16_t boundPort) {
  std::string_view host;
  std::string_view port = listen;
  if (auto colon = listen.rfind(':'); colon != std::string_view::npos) {
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
  }
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty() || h == "0.0.0.0" || h == "::") h = "localhost";
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  std::string p(port);
  if ((p.empty() || p == "0") && boundPort != 0) p = std::to_string(boundPort);
  return h + ":" + p;
}

Bridge::Bridge(Config cfg, std::string clean)
    : config(std::move(cfg)),
      reconnector(NewReconnector(1s, config.ReconnectMax)),
      cleanURL(std::move(clean)) {}

Bridge::~Bridge() {
  if (serverThread.joinable()) serverThread.join();
}

namespace {

// What no retry can mend is refused before the camera is contacted: a
// scheme we do not speak, no host, a port outside 1..65535.
base::Status checkCameraURL(std::string_view text) {
  auto u = base::ParseURL(text);
  if (!u) return base::Fail(u.error());
  if (u->scheme != "rtsp" && u->scheme != "rtsps") {
    return base::Fail(fmt::format("unsupported scheme: {} (the camera URL must start with rtsp:// or rtsps://)",
                                  u->scheme.empty() ? "(none)" : u->scheme));
  }
  if (u->Hostname().empty()) return base::Fail("the camera URL has no host");
  const std::string& host = u->host;
  const auto colon = host.rfind(':');
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    const std::string port = host.substr(colon + 1);
    bool digits = !port.empty() && port.size() <= 5;
    for (char c : port) digits = digits && c >= '0' && c <= '9';
    if (port.empty()) return {};  // "host:" means the default port
    if (!digits || std::stoi(port) == 0 || std::stoi(port) > 65535) {
      return base::Fail(fmt::format("invalid port \"{}\" in the camera URL (1 to 65535)", port));
    }
  }
  return {};
}

}  // namespace

base::Result<std::unique_ptr<Bridge>> NewBridge(Config config) {
  auto extracted = rtsp::ExtractCredentials(config.RTSPURL, "", "");
  if (!extracted) return base::Fail(extracted.error());
  if (auto st = checkCameraURL(config.RTSPURL); !st) return base::Fail(st.error());
  rtsp::Credentials merged = extracted->Credentials;
  if (config.Credentials) {
    if (!config.Credentials->Username.empty()) merged.Username = config.Credentials->Username;
    if (!config.Credentials->Password.empty()) merged.Password = config.Credentials->Password;
  }
  // A line end in a flag's value would split the request it is sent in;
  // no retry mends that, so it ends here.
  if (auto st = rtsp::CheckCredentials(merged); !st) return base::Fail(st.error());
  config.Credentials = merged;
  std::unique_ptr<Bridge> b(new Bridge(std::move(config), extracted->CleanURL));
  b->hlsMuxer =
      hls::NewMuxer(hls::MuxerConfig{b->config.SegmentDuration, b->config.PlaylistSize, b->config.LowLatency});
  b->httpServer = server::NewServer(b->config.Listen, b.get());
  return b;
}

base::Status Bridge::Run(const base::Context& ctx) {
  // Cancelled on every way out, and with the run context.
  const base::Context serverCtx = ctx.WithCancel();
  struct CancelOnExit {
    base::Context c;
    ~CancelOnExit() { c.Cancel(); }
  } cancelServer{serverCtx};
  // The HLS timeline ends with the run: held playlist requests are answered
  // and the media memory freed before the server's graceful close.
  struct ShutdownMuxer {
    hls::Muxer& m;
    ~ShutdownMuxer() { m.Shutdown(); }
  } shutdownMuxer{*hlsMuxer};

  // Bound before anything is announced: a taken or invalid address ends the
  // run here, before the camera is contacted, however long binding takes.
  if (auto st = httpServer->Listen(); !st) return st;

  // A server that fails later also ends the run; attempts and waits run
  // under `live`, which that failure cancels.
  const base::Context live = ctx.WithCancel();
  auto slot = std::make_shared<ErrorSlot>();
  serverThread = std::thread([this, serverCtx, live, slot] {
    auto st = httpServer->Start(serverCtx);
    if (!st && !serverCtx.Done()) {
      slot->TryPut(st.error());
      live.Cancel();
    }
  });

  log::Info("Bridge started, player available at http://%s/",
            PlayerAddress(config.Listen, httpServer->BoundPort()));

  for (;;) {
    setState(StateConnecting);
    auto result = connectAndStream(live);
    if (auto err = slot->TryTake()) return base::Fail(*err);
    if (result) return {};
    if (ctx.Done()) return {};
    const base::Error& err = result.error();
    {
      std::unique_lock lk(mu);
      lastError = err.Message();
      state = StateError;
      const auto* re = findRTSPError(err);
      ++failuresByKind[re != nullptr ? static_cast<std::size_t>(re->Code) % failuresByKind.size() : 0];
    }
    if (!config.Reconnect) return base::Fail(err);
    if (const auto* re = findRTSPError(err)) {
      if (re->Code == rtsp::ErrorCodeAuthFailed) {
        log::Error("Authentication failed - not retrying");
        return base::Fail(err);
      }
      if (re->Code == rtsp::ErrorCodeUnsupportedCodec) {
        log::Error("Codec not supported - not retrying (set the camera's video stream to H.264)");
        return base::Fail(err);
      }
    }
    // Only an attempt that finished a segment proves the camera works; one
    // that fails at PLAY or right after it backs off like any failure.
    if (attemptProven()) reconnector.Reset();
    std::int64_t attempt = 0;
    {
      std::unique_lock lk(mu);
      state = StateReconnecting;
      attempt = ++reconnectCount;
    }
    log::Warn("Connection lost: %s, reconnecting in %s... (attempt %d)", err.Message(),
              base::FormatDuration(reconnector.CurrentDelay()), attempt);
    if (!reconnector.Wait(live)) {
      if (auto serverErr = slot->TryTake()) return base::Fail(*serverErr);
      return {};
    }
  }
}

base::Status Bridge::connectAndStream(const base::Context& ctx) {
  {
    std::lock_guard lk(feedMu);
    feed = AttemptFeed{};
    feed.attempt = ctx.WithCancel();
  }
  auto client = rtsp::NewClient(config.RTSPURL, config.Transport, config.Timeout, config.Credentials,
                                [this](rtsp::H264Frame f) { onFrame(std::move(f)); });
  if (!client) return base::Fail(client.error());
  rtspClient = std::move(*client);
  rtspClient->CountPackets(&rtpPacketsReceived, &rtpPacketsLost);

  if (auto st = rtspClient->Connect(ctx); !st) {
    rtspClient->Close();
    return st;
  }
  auto sps = rtspClient->SPS();
  auto pps = rtspClient->PPS();
  std::optional<base::Context> attempt;
  {
    std::lock_guard lk(feedMu);
    // Without usable sets in the description the stream must bring them.
    feed.awaitingParameters = sps.empty() || pps.empty();
    feed.since = std::chrono::steady_clock::now();
    attempt = feed.attempt;
  }
  if (!sps.empty() && !pps.empty()) {
    if (auto st = startMuxer(std::move(sps), std::move(pps)); !st) {
      rtspClient->Close();
      return st;
    }
  }

  const std::int64_t segmentsBefore = hlsMuxer->SegmentsMade();
  auto result = rtspClient->Start(*attempt);

  // The session ends (and stops calling back) before the muxer closes.
  rtspClient->Close();
  // Counted before Close, which finishes whatever segment was being built.
  const bool finishedASegment = hlsMuxer->SegmentsMade() > segmentsBefore;
  hlsMuxer->Close();
  setConnectedAt(std::nullopt);
  std::lock_guard lk(feedMu);
  feed.segmentDone = finishedASegment;
  if (feed.failure && !ctx.Done()) return base::Fail(*feed.failure);
  return result;
}

base::Status Bridge::startMuxer(std::vector<std::uint8_t> sps, std::vector<std::uint8_t> pps) {
  hlsMuxer->SetH264Parameters(std::move(sps), std::move(pps));
  if (auto st = hlsMuxer->Start(); !st) return st;
  httpServer->SetHLSHandler(hlsMuxer->Handler());
  return {};
}

bool Bridge::attemptProven() {
  std::lock_guard lk(feedMu);
  return feed.segmentDone;
}

void Bridge::markStreaming() {
  {
    std::unique_lock lk(mu);
    connectedAt = std::chrono::system_clock::now();
    connectedSince = std::chrono::steady_clock::now();
    lastError.reset();
    state = StateStreaming;
  }
  log::Info("Streaming started");
}

void Bridge::failAttempt(base::Error err) {
  if (feed.failure) return;
  feed.failure = std::move(err);
  if (feed.attempt) feed.attempt->Cancel();
}

void Bridge::onFrame(rtsp::H264Frame frame) {
  const auto now = std::chrono::steady_clock::now();
  const base::Duration patience = config.Timeout > base::Duration::zero() ? config.Timeout : 10s;
  std::lock_guard lk(feedMu);
  if (feed.failure) return;

  if (feed.awaitingParameters) {
    for (const auto& nalu : frame.AU) {
      if (h264::TypeOf(nalu) == h264::NALUType::SPS) feed.sps = nalu;
      if (h264::TypeOf(nalu) == h264::NALUType::PPS) feed.pps = nalu;
    }
    if (feed.sps.empty() || feed.pps.empty()) {
      if (now - feed.since >= patience) failAttempt(base::Error("failed to get H.264 SPS/PPS from stream"));
      return;
    }
    feed.awaitingParameters = false;
    if (auto st = startMuxer(feed.sps, feed.pps); !st) {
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
  }

  auto st = hlsMuxer->WriteH264(frame.PTS, frame.DTS, frame.AU, frame.Discontinuity);
  if (st) {
    if (!feed.streaming) {
      feed.streaming = true;
      markStreaming();
    }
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
    log::Debug("HLS write error: %s", st.error().Message());
    if (feed.refusals == 1 || now - feed.lastRefusalLog >= 10s) {
      log::Warn("HLS write error: %s", st.error().Message());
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

void Bridge::setState(State s) {
  std::unique_lock lk(mu);
  state = s;
}

void Bridge::setConnectedAt(std::optional<std::chrono::system_clock::time_point> t) {
  std::unique_lock lk(mu);
  connectedAt = t;
  if (t) connectedSince = std::chrono::steady_clock::now();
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
  s.RTSPURL = cleanURL;
  s.Transport = std::string(rtsp::ToString(config.Transport));
  s.ConnectedAt = connectedAt;
  s.ReconnectCount = reconnectCount;
  s.LastError = lastError;
  return s;
}

server::Metrics Bridge::GetMetrics() {
  server::Metrics m;
  {
    std::shared_lock lk(mu);
    m.state = std::string(state);
    m.connected = state == StateStreaming;
    if (connectedAt) {
      m.uptimeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - connectedSince).count();
    }
    m.reconnectsTotal = reconnectCount;
    static constexpr const char* kinds[] = {"unknown", "auth", "refused", "timeout", "codec"};
    for (std::size_t i = 0; i < failuresByKind.size(); ++i) m.failuresTotal.emplace_back(kinds[i], failuresByKind[i]);
  }
  m.rtpPacketsReceivedTotal = rtpPacketsReceived.load(std::memory_order_relaxed);
  m.rtpPacketsLostTotal = rtpPacketsLost.load(std::memory_order_relaxed);
  m.accessUnitsTotal = accessUnits.load(std::memory_order_relaxed);
  m.segmentsTotal = hlsMuxer->SegmentsMade();
  m.hlsSegmentsServedTotal = hlsMuxer->SegmentsServed();
  m.hlsBytesServedTotal = hlsMuxer->BytesServed();
  return m;
}

int Bridge::GetExitCode() {
  std::shared_lock lk(mu);
  return lastError ? 1 : 0;
}

}  // namespace vistrel::bridge

#include "src/bridge/bridge.h"

#include <mutex>
#include <utility>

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

base::Result<std::unique_ptr<Bridge>> NewBridge(Config config) {
  auto extracted = rtsp::ExtractCredentials(config.RTSPURL, "", "");
  if (!extracted) return base::Fail(extracted.error());
  rtsp::Credentials merged = extracted->Credentials;
  if (config.Credentials) {
    if (!config.Credentials->Username.empty()) merged.Username = config.Credentials->Username;
    if (!config.Credentials->Password.empty()) merged.Password = config.Credentials->Password;
  }
  config.Credentials = merged;
  std::unique_ptr<Bridge> b(new Bridge(std::move(config), extracted->CleanURL));
  b->hlsMuxer = hls::NewMuxer(hls::MuxerConfig{b->config.SegmentDuration, b->config.PlaylistSize});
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

  auto slot = std::make_shared<ErrorSlot>();
  serverThread = std::thread([this, serverCtx, slot] {
    if (auto st = httpServer->Start(serverCtx); !st) slot->TryPut(st.error());
  });

  std::this_thread::sleep_for(100ms);
  if (auto err = slot->TryTake()) return base::Fail(*err);

  log::Info("Bridge started, player available at http://%s/",
            PlayerAddress(config.Listen, httpServer->BoundPort()));

  for (;;) {
    setState(StateConnecting);
    auto result = connectAndStream(ctx);
    if (result) return {};
    if (ctx.Done()) return {};
    const base::Error& err = result.error();
    setLastError(err.Message());
    setState(StateError);
    if (!config.Reconnect) return base::Fail(err);
    if (const auto* re = findRTSPError(err)) {
      if (re->Code == rtsp::ErrorCodeAuthFailed) {
        log::Error("Authentication failed - not retrying");
        return base::Fail(err);
      }
      if (re->Code == rtsp::ErrorCodeUnsupportedCodec) {
        log::Error("Codec not supported - not retrying");
        return base::Fail(err);
      }
    }
    std::int64_t attempt = 0;
    {
      std::unique_lock lk(mu);
      state = StateReconnecting;
      attempt = ++reconnectCount;
    }
    log::Warn("Connection lost: %s, reconnecting in %s... (attempt %d)", err.Message(),
              base::FormatDuration(reconnector.CurrentDelay()), attempt);
    if (!reconnector.Wait(ctx)) return {};
  }
}

base::Status Bridge::connectAndStream(const base::Context& ctx) {
  auto client = rtsp::NewClient(config.RTSPURL, config.Transport, config.Timeout, config.Credentials,
                                [this](rtsp::H264Frame f) { onFrame(std::move(f)); });
  if (!client) return base::Fail(client.error());
  rtspClient = std::move(*client);

  if (auto st = rtspClient->Connect(ctx); !st) {
    rtspClient->Close();
    return st;
  }
  auto sps = rtspClient->SPS();
  auto pps = rtspClient->PPS();
  if (sps.empty() || pps.empty()) {
    rtspClient->Close();
    return base::Fail("failed to get H.264 SPS/PPS from stream");
  }
  hlsMuxer->SetH264Parameters(std::move(sps), std::move(pps));
  if (auto st = hlsMuxer->Start(); !st) {
    rtspClient->Close();
    return st;
  }
  httpServer->SetHLSHandler(hlsMuxer->Handler());

  {
    std::unique_lock lk(mu);
    connectedAt = std::chrono::system_clock::now();
    connectedSince = std::chrono::steady_clock::now();
  }
  setLastError(std::nullopt);
  setState(StateStreaming);
  reconnector.Reset();
  log::Info("Streaming started");

  auto result = rtspClient->Start(ctx);

  // The session ends (and stops calling back) before the muxer closes.
  rtspClient->Close();
  hlsMuxer->Close();
  setConnectedAt(std::nullopt);
  return result;
}

void Bridge::onFrame(rtsp::H264Frame frame) {
  if (!hlsMuxer->IsStarted()) return;
  if (auto st = hlsMuxer->WriteH264(frame.PTS, frame.DTS, frame.AU); !st) {
    log::Debug("HLS write error: %s", st.error().Message());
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

void Bridge::setLastError(std::optional<std::string> e) {
  std::unique_lock lk(mu);
  lastError = std::move(e);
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

int Bridge::GetExitCode() {
  std::shared_lock lk(mu);
  return lastError ? 1 : 0;
}

}  // namespace vistrel::bridge

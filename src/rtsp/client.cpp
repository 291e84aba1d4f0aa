#include "src/rtsp/client.h"

#include "src/log/logger.h"

namespace vistrel::rtsp {

base::Result<std::unique_ptr<Client>> NewClient(std::string_view url, TransportType transport,
                                                base::Duration timeout, std::optional<Credentials> credentials,
                                                std::function<void(H264Frame)> onH264Frame) {
  if (auto st = base::CheckPasswordDelimiters(url); !st) return base::FailWrap("invalid RTSP URL", st.error());
  auto parsed = base::ParseURL(url);
  if (!parsed) return base::FailWrap("invalid RTSP URL", parsed.error());
  if (auto st = CheckCredentials({parsed->username, parsed->password}); !st) return base::Fail(st.error());
  if (credentials) {
    if (auto st = CheckCredentials(*credentials); !st) return base::Fail(st.error());
  }
  std::unique_ptr<Client> c(new Client());
  c->rtspURL = std::move(*parsed);
  if (credentials && credentials->HasCredentials()) {
    c->rtspURL.SetUser(credentials->Username, credentials->Password);
  }
  c->transport = transport;
  c->timeout = timeout;
  c->credentials = std::move(credentials);
  c->onH264Frame = std::move(onH264Frame);
  return c;
}

Client::~Client() { Close(); }

namespace {

// A cancelled attempt is no failure of the camera: it stays unclassified.
base::Status canceled() { return base::Fail(std::string(rtspclient::kCanceled)); }

}  // namespace

base::Status Client::Connect(const base::Context& ctx) {
  if (client) return base::Fail("client already used");  // one attempt per Client
  std::string port = rtspURL.Port();
  if (port.empty()) port = "554";

  rtspclient::SessionSettings settings;
  settings.Scheme = rtspURL.scheme;
  settings.Address = rtspURL.Hostname() + ":" + port;
  settings.ReadTimeout = timeout;
  settings.WriteTimeout = timeout;
  if (transport == TransportTCP) settings.Transport = rtspclient::Protocol::TCP;
  if (transport == TransportUDP) settings.Transport = rtspclient::Protocol::UDP;
  if (tune) tune(settings);
  client = std::make_unique<rtspclient::Session>(std::move(settings));

  log::Debug("Connecting to %s (transport: %s)", rtspURL.Redacted(), std::string(ToString(transport)));

  if (auto st = client->Start(); !st) return base::Fail(*wrapError(st.error()));
  if (ctx.Done()) {
    client->Close();
    return canceled();
  }

  base::URL describeURL = rtspURL;
  describeURL.fragment.clear();
  describeURL.rawFragment.clear();
  auto desc = client->Describe(ctx, describeURL);
  if (!desc) {
    client->Close();
    if (ctx.Done()) return canceled();
    return base::Fail(*wrapError(desc.error()));
  }

  bool h265 = false;
  for (const auto& media : desc->SDP.Medias) {
    for (const auto& format : media.Formats) {
      if (format.Kind == rtspclient::Codec::H265) h265 = true;
      if (format.Kind == rtspclient::Codec::H264 && !h264Format) {
        h264Format = format;
        h264Media = media;
      }
    }
    if (h264Format) break;
  }
  if (!h264Format) {
    client->Close();
    return base::Fail(h265 ? ErrH265NotSupported() : ErrNoH264Track());
  }

  // The announced packetization mode is deliberately not passed on: the
  // depacketiser takes every mode-1 packet kind whatever the description says.
  decoder = std::make_unique<rtspclient::H264Depacketizer>();
  emit = [this](rtspclient::AccessUnit&& au) { onAccessUnit(std::move(au)); };

  if (auto st = client->Setup(ctx, desc->BaseURL, *h264Media); !st) {
    client->Close();
    if (ctx.Done()) return canceled();
    return base::Fail(*wrapError(st.error()));
  }

  connected = true;
  startTime = std::chrono::steady_clock::now();
  log::Info("Connected to RTSP stream (H.264, transport: %s)", std::string(ToString(transport)));
  return {};
}

base::Status Client::Start(const base::Context& ctx) {
  if (!connected) return base::Fail("not connected");
  client->OnPacket(*h264Media, h264Format->PayloadType,
                   [this](const rtspclient::RTPPacket& pkt) { onPacket(pkt); });
  if (auto st = client->Play(ctx); !st) {
    if (ctx.Done()) return {};
    return base::Fail(*wrapError(st.error()));
  }

  // Whichever comes first: the session's end or the caller's cancellation.
  base::Context wake = ctx.WithCancel();
  auto sub = client->Ended().OnDone([wake] { wake.Cancel(); });
  wake.Wait();
  if (client->Ended().Done()) return base::Fail(*wrapError(client->Wait()));
  return {};
}

void Client::onPacket(const rtspclient::RTPPacket& pkt) {
  if (packetsReceived != nullptr) packetsReceived->fetch_add(1, std::memory_order_relaxed);
  // Packets reach here in sequence order (the UDP path reorders first), so
  // a forward gap is loss; a step back is a late duplicate and costs nothing.
  if (lastSequence && packetsLost != nullptr) {
    const auto gap = static_cast<std::uint16_t>(pkt.SequenceNumber - *lastSequence - 1);
    if (gap < 0x8000) packetsLost->fetch_add(gap, std::memory_order_relaxed);
  }
  if (!lastSequence || static_cast<std::uint16_t>(pkt.SequenceNumber - *lastSequence) < 0x8000) {
    lastSequence = pkt.SequenceNumber;
  }
  // Refused packets and packets that complete nothing are dropped quietly.
  (void)decoder->Decode(pkt, emit);
}

void Client::onAccessUnit(rtspclient::AccessUnit&& au) {
  // Extended to 64 bits so that PTS keeps rising across the 32-bit wrap
  // (every 13.3 hours at 90 kHz) instead of falling back to zero, and
  // across jumps of the camera's clock.
  auto stamp = timeline.Next(au.Timestamp, std::chrono::steady_clock::now());
  auto ns = stamp.Ticks >= 0 ? rtspclient::TicksToNanoseconds(std::uint64_t(stamp.Ticks))
                             : -rtspclient::TicksToNanoseconds(std::uint64_t(-stamp.Ticks));
  if (!onH264Frame) return;
  auto pts = base::Duration(ns);
  onH264Frame(H264Frame{std::move(au.NALUs), pts, pts, stamp.Discontinuity});
}

void Client::Close() {
  connected = false;
  if (client) client->Close();
}

base::Duration Client::Uptime() const {
  if (!connected) return base::Duration::zero();
  return std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - startTime);
}

std::vector<std::uint8_t> Client::SPS() const { return h264Format ? h264Format->SPS : std::vector<std::uint8_t>{}; }
std::vector<std::uint8_t> Client::PPS() const { return h264Format ? h264Format->PPS : std::vector<std::uint8_t>{}; }

}  // namespace vistrel::rtsp

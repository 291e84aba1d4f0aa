#include "src/rtsp/client.h"

#include "lib/rtspclient/errors.h"
#include "src/log/logger.h"

namespace vistrel::rtsp {

base::Result<std::unique_ptr<Client>> NewClient(boost::asio::any_io_executor ex, ClientConfig config,
                                                std::function<void(H264Frame)> onH264Frame) {
  std::unique_ptr<Client> c(new Client(std::move(ex), std::move(config)));
  c->onH264Frame = std::move(onH264Frame);
  return c;
}

Client::~Client() { Close(); }

namespace {

// A cancelled attempt is no failure of the camera: it stays unclassified.
base::Status canceled() { return base::Fail(std::string(rtspclient::kCanceled)); }

bool isCanceled(const base::Error& e) { return e.Find<rtspclient::Canceled>() != nullptr; }

// Media read at most this often once arrival times no longer matter: each
// read then takes the picture's packets with the sound that came beside
// them, where a read per packet would wake the program for every packet of
// a burst and every frame of sound. It adds at most this much to the delay
// behind live, and to the error of what is still placed by arrival (the
// join of a period after a restart or a jump of the camera's clock), so it
// stays well inside the 40 ms that sound may be off its picture.
constexpr auto kReadPace = std::chrono::milliseconds(20);
// Sound packets that wait for a picture at most (160 ms of G.711, 170 ms
// of AAC at 48 kHz), so that a stalled picture neither holds the sound
// back for long nor lets the wait grow.
constexpr std::size_t kMaxWaitingAudio = 8;

}  // namespace

boost::asio::awaitable<base::Status> Client::Connect() {
  if (session) co_return base::Fail("client already used");  // one attempt per Client
  const base::URL& rtspURL = config.URL;
  std::string port = rtspURL.Port();
  if (port.empty()) port = "554";

  rtspclient::SessionSettings settings;
  settings.Scheme = rtspURL.scheme;
  settings.Address = rtspURL.Hostname() + ":" + port;
  settings.ReadTimeout = config.Timeout;
  settings.WriteTimeout = config.Timeout;
  if (config.Transport == TransportTCP) settings.Transport = rtspclient::Protocol::TCP;
  if (config.Transport == TransportUDP) settings.Transport = rtspclient::Protocol::UDP;
  // The library's lines join the program's log, with its levels, colours
  // and journal priorities; loss is summarised rather than told per gap.
  settings.Console = [](std::string_view line) { log::Warn("{}", line); };
  settings.OnLoss = [this](std::uint64_t n) {
    if (packetsLost != nullptr) packetsLost->fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
    if (auto line = lossReport.Add(n, std::chrono::steady_clock::now())) log::Warn("{}", *line);
  };
  if (tune) tune(settings);
  session = std::make_unique<rtspclient::Session>(ex, std::move(settings));

  log::Debug("Connecting to {} (transport: {})", rtspURL.Redacted(), std::string(ToString(config.Transport)));

  base::URL describeURL = rtspURL;
  describeURL.fragment.clear();
  describeURL.rawFragment.clear();
  auto desc = co_await session->Describe(describeURL);
  if (!desc) {
    session->Close();
    if (isCanceled(desc.error())) co_return canceled();
    co_return base::Fail(*wrapError(desc.error()));
  }

  auto choice = ChooseTracks(desc->SDP, config.Audio && onAudioFrame, config.H265);
  if (!choice.Video) {
    session->Close();
    co_return base::Fail(choice.H265 ? ErrH265NotSupported() : ErrNoH264Track());
  }
  videoFormat = choice.Video->Format;
  videoMedia = choice.Video->Media;
  if (videoFormat->Kind == rtspclient::Codec::H265) {
    // RFC 7798 §7.1: without a readable sprop-max-don-diff the packets
    // cannot be read at all, so the camera's description is refused here.
    auto params = rtspclient::ReadH265FormatParameters(videoFormat->FMTP);
    if (!params) {
      session->Close();
      co_return base::Fail(
          NewRTSPError(ErrorCodeUnsupportedCodec, "camera's H.265 format cannot be read", params.error()));
    }
    hevcParameters = std::move(*params);
    hevcDecoder = std::make_unique<rtspclient::H265Depacketizer>(hevcParameters->MaxDonDiff);
  } else {
    // The announced packetization mode is deliberately not passed on: the
    // depacketiser takes every mode-1 packet kind whatever the description says.
    decoder = std::make_unique<rtspclient::H264Depacketizer>();
  }
  if (choice.AudioLeftOut) log::Warn("Camera {}; streaming video alone", *choice.AudioLeftOut);

  emit = [this](rtspclient::AccessUnit&& au) { onAccessUnit(std::move(au)); };

  std::vector<rtspclient::Track> tracks;
  tracks.push_back({*videoMedia, videoFormat->PayloadType, [this](const rtspclient::RTPPacket& pkt) { onPacket(pkt); },
                    [this](const rtspclient::SenderReport& sr) {
                      // Each report in order with the sound that came before it.
                      unpackWaitingAudio();
                      if (avClock) avClock->OnVideoReport(sr.NTP, sr.RTPTime);
                    }});
  if (choice.Audio) {
    setUpAudio(*choice.Audio);
    tracks.push_back({choice.Audio->Media, choice.Audio->Format.PayloadType,
                      [this](const rtspclient::RTPPacket& pkt) { onAudioPacket(pkt); },
                      [this](const rtspclient::SenderReport& sr) {
                        unpackWaitingAudio();
                        if (avClock) avClock->OnAudioReport(sr.NTP, sr.RTPTime);
                      },
                      true});
  }
  auto setUp = co_await session->Setup(desc->BaseURL, std::move(tracks));
  if (!setUp) {
    session->Close();
    if (isCanceled(setUp.error())) co_return canceled();
    co_return base::Fail(*wrapError(setUp.error()));
  }
  for (const auto& refused : session->Refused()) {
    // Only the sound is optional; the picture plays on without it.
    if (audioFormat) log::Warn("Camera refused its audio {} ({}); streaming video alone", audioFormat->Name, refused.Message());
    audioFormat.reset();
    avClock.reset();
    heldAudio.clear();
    genericAAC.reset();
    latmAAC.reset();
  }
  // Sound placed by arrival needs exact arrival times until it has settled.
  if (!avClock) session->SetReadPace(kReadPace);

  reportTransport();
  connected = true;
  startTime = std::chrono::steady_clock::now();
  const char* codec = hevcDecoder ? "H.265" : "H.264";
  if (audioFormat) {
    log::Info("Connected to RTSP stream ({}, audio {}, transport: {})", codec, audioFormat->Name,
              std::string(ToString(config.Transport)));
  } else {
    log::Info("Connected to RTSP stream ({}, transport: {})", codec, std::string(ToString(config.Transport)));
  }
  co_return base::Status{};
}

boost::asio::awaitable<base::Status> Client::Start() {
  if (!connected) co_return base::Fail("not connected");
  auto why = co_await session->Play();
  // The sound that came after the last picture belongs to this period.
  unpackWaitingAudio();
  if (isCanceled(why)) co_return base::Status{};
  co_return base::Fail(*wrapError(why));
}

void Client::reportTransport() {
  const auto inUse = session->InUse();
  if (!inUse) return;
  const TransportType t = *inUse == rtspclient::Protocol::UDP ? TransportUDP : TransportTCP;
  if (reportedTransport == t) return;
  reportedTransport = t;
  if (onTransport) onTransport(t);
}

void Client::onPacket(const rtspclient::RTPPacket& pkt) {
  // The automatic choice can still fall back to TCP until UDP brings a
  // packet; after the first packet, whichever way it came, it stays.
  if (!transportProven) {
    transportProven = true;
    reportTransport();
    if (config.Transport == TransportAuto && reportedTransport) {
      log::Info("Transport auto settled on {}", *reportedTransport == TransportUDP ? "UDP" : "TCP");
    }
  }
  if (packetsReceived != nullptr) packetsReceived->fetch_add(1, std::memory_order_relaxed);
  // Refused packets and packets that complete nothing are dropped quietly.
  if (hevcDecoder) {
    (void)hevcDecoder->Decode(pkt, emit);
  } else {
    (void)decoder->Decode(pkt, emit);
  }
}

void Client::onAccessUnit(rtspclient::AccessUnit&& au) {
  // Taken first: sound that is transcoded takes its time to unpack.
  const auto arrival = std::chrono::steady_clock::now();
  unpackWaitingAudio();
  // Extended to 64 bits so that PTS keeps rising across the 32-bit wrap
  // (every 13.3 hours at 90 kHz) instead of falling back to zero, and
  // across jumps of the camera's clock.
  auto stamp = timeline.Next(au.Timestamp, arrival);
  auto ns = stamp.Ticks >= 0 ? rtspclient::TicksToNanoseconds(std::uint64_t(stamp.Ticks))
                             : -rtspclient::TicksToNanoseconds(std::uint64_t(-stamp.Ticks));
  if (!onH264Frame) return;
  auto pts = base::Duration(ns);
  if (avClock) avClock->OnVideo(au.Timestamp, pts, arrival, stamp.Discontinuity);
  onH264Frame(H264Frame{hevcDecoder ? rtspclient::Codec::H265 : rtspclient::Codec::H264, std::move(au.NALUs), pts,
                        pts, stamp.Discontinuity});
}

void Client::setUpAudio(const ChosenAudio& chosen) {
  audioFormat = chosen.Described;
  avClock.emplace(audioFormat->ClockRate);
  if (const auto* g = std::get_if<aac::GenericFormat>(&chosen.Packing)) genericAAC.emplace(*g);
  if (const auto* l = std::get_if<aac::LATMFormat>(&chosen.Packing)) latmAAC.emplace(*l);
  audioEmit = [this](const aac::Frame& f) { onAudio(f.Bytes, f.Timestamp, audioArrival); };
}

void Client::onAudioPacket(const rtspclient::RTPPacket& pkt) {
  if (!audioFormat) return;
  if (packetsReceived != nullptr) packetsReceived->fetch_add(1, std::memory_order_relaxed);
  // A sound packet comes about once a read, and the path behind it
  // (unpacking, placing, muxing) found its code and data cold each time:
  // passing AAC through cost about a sixth more CPU than the picture
  // alone, far more than the work itself. So, once the sound has settled,
  // the packets wait for the next picture and go down the path together,
  // about two at a time. Nothing downstream changes: the muxer cuts and
  // publishes only on pictures, and each still sees the sound that came
  // before it, placed by when it came. A picture that stops holds back a
  // few packets at most. While the sound settles, each packet goes at
  // once: a busy machine placed the start of a period 10-21 ms further
  // off its picture otherwise. Over UDP the session reads the sound late
  // once it has settled, and the packet carries when it really came.
  const auto arrival = pkt.Arrival ? *pkt.Arrival : std::chrono::steady_clock::now();
  if (!audioSettled) {
    unpackAudio(aac::Packet{pkt.Payload, pkt.Timestamp, pkt.SequenceNumber, pkt.Marker}, arrival);
    return;
  }
  if (waitingAudioCount == waitingAudio.size()) {
    if (waitingAudio.size() == kMaxWaitingAudio) unpackWaitingAudio();
    if (waitingAudioCount == waitingAudio.size()) waitingAudio.emplace_back();
  }
  auto& w = waitingAudio[waitingAudioCount++];
  w.Bytes.assign(pkt.Payload.begin(), pkt.Payload.end());
  w.Timestamp = pkt.Timestamp;
  w.SequenceNumber = pkt.SequenceNumber;
  w.Marker = pkt.Marker;
  w.Arrival = arrival;
}

void Client::unpackWaitingAudio() {
  for (std::size_t i = 0; i < waitingAudioCount; ++i) {
    const auto& w = waitingAudio[i];
    unpackAudio(aac::Packet{w.Bytes, w.Timestamp, w.SequenceNumber, w.Marker}, w.Arrival);
  }
  waitingAudioCount = 0;
}

void Client::unpackAudio(const aac::Packet& p, std::chrono::steady_clock::time_point arrival) {
  audioArrival = arrival;
  // Refused packets are dropped quietly: the gap they leave in the frames'
  // times is what the muxer fills with silence.
  if (genericAAC) {
    (void)genericAAC->Decode(p, audioEmit);
  } else if (latmAAC) {
    (void)latmAAC->Decode(p, audioEmit);
  } else {
    // G.711 and Opus: one packet is one frame for the decoder.
    onAudio(p.Payload, p.Timestamp, audioArrival);
  }
}

void Client::onAudio(std::span<const std::uint8_t> bytes, std::uint32_t rtpTime,
                     std::chrono::steady_clock::time_point arrival) {
  if (!onAudioFrame || bytes.empty()) return;
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  switch (avClock->Settle(rtpTime, arrival)) {
    case AVClock::Settling::Drop: return;  // before the first picture: no place on the timeline yet
    case AVClock::Settling::Hold: heldAudio.push_back({std::move(copy), rtpTime, arrival}); return;
    case AVClock::Settling::Settled: break;
  }
  // From here on the sound's own clock spaces its frames.
  if (session) session->SetReadPace(kReadPace);
  audioSettled = true;
  for (auto& h : heldAudio) placeAudio(std::move(h.Bytes), h.RTPTime, h.Arrival);
  heldAudio.clear();
  placeAudio(std::move(copy), rtpTime, arrival);
}

void Client::placeAudio(std::vector<std::uint8_t> bytes, std::uint32_t rtpTime,
                        std::chrono::steady_clock::time_point arrival) {
  auto placed = avClock->Audio(rtpTime, arrival);
  if (!placed) return;
  onAudioFrame(AudioFrame{audioFormat, std::move(bytes), placed->PTS, placed->ArrivalPTS, placed->Placement,
                          placed->Discontinuity});
}

void Client::Close() {
  connected = false;
  if (session) session->Close();
  if (auto line = lossReport.Flush(std::chrono::steady_clock::now())) log::Warn("{}", *line);
}

base::Duration Client::Uptime() const {
  if (!connected) return base::Duration::zero();
  return std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - startTime);
}

rtspclient::Codec Client::VideoCodec() const { return hevcDecoder ? rtspclient::Codec::H265 : rtspclient::Codec::H264; }

std::vector<std::uint8_t> Client::VPS() const {
  return hevcParameters ? hevcParameters->VPS : std::vector<std::uint8_t>{};
}
std::vector<std::uint8_t> Client::SPS() const {
  if (hevcParameters) return hevcParameters->SPS;
  return videoFormat ? videoFormat->SPS : std::vector<std::uint8_t>{};
}
std::vector<std::uint8_t> Client::PPS() const {
  if (hevcParameters) return hevcParameters->PPS;
  return videoFormat ? videoFormat->PPS : std::vector<std::uint8_t>{};
}

}  // namespace vistrel::rtsp

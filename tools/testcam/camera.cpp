/*
 * Plays an RTSP camera that sends a looping H.264 clip and an optional sound file, with options
 * that bend its replies and streams. RunCamera cuts the clip into RTP payloads once, keeps them in
 * Shared and accepts clients on one thread. Each Connection runs reader, writer and watchdog
 * coroutines, and play() starts one more that paces picture and sound on a common media clock.
 * Data for the TCP socket passes through send() to the queue that writeLoop drains; UDP media
 * leaves directly through a UdpLink. SETUP must come before PLAY, because it creates the session.
 */
#include "tools/testcam/camera.h"

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <random>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/rand.h>

#include "lib/base/strings.h"
#include "tools/testcam/message.h"
#include "tools/testcam/udp.h"

namespace vistrel::testcam {
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Awaits return the error code in a tuple instead of throwing. The loops below rely on this: a
// cancelled timer simply resumes its coroutine.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// A client that stops reading must not make the camera buffer without end;
// like a real camera it drops pictures instead.
constexpr std::size_t kMaxQueued = 4 << 20;

// The position in the returned list is the trackID number in the SDP and in SETUP, so changing the
// order changes the URLs clients use.
std::vector<Track> TracksFor(CodecMode mode) {
  switch (mode) {
    case CodecMode::kH264: return {{Track::kH264, 96}};
    case CodecMode::kH265Only: return {{Track::kH265, 96}};
    case CodecMode::kAudioFirst: return {{Track::kPCMU, 0, 8000}, {Track::kH264, 96}};
    case CodecMode::kH265ThenH264: return {{Track::kH265, 96}, {Track::kH264, 97}};
  }
  return {};
}

// The sound goes last, so the picture tracks keep the numbers they have without it.
std::vector<Track> TracksFor(const Options& opts, const AudioClip& audio) {
  auto tracks = TracksFor(opts.codec);
  if (audio.codec == AudioCodec::kNone) return tracks;
  Track t;
  t.sound = true;
  t.rate = audio.rate;
  t.channels = audio.channels;
  switch (audio.codec) {
    case AudioCodec::kAAC: t.kind = opts.aacLatm ? Track::kLATM : Track::kAAC; break;
    case AudioCodec::kPCMA: t.kind = Track::kPCMA; break;
    case AudioCodec::kPCMU: t.kind = Track::kPCMU; break;
    case AudioCodec::kOpus: t.kind = Track::kOpus; break;
    case AudioCodec::kNone: break;
  }
  // RFC 3551 §6: only 8 kHz G.711 has a static payload type.
  t.payloadType = opts.codec == CodecMode::kH265ThenH264 ? 98 : 97;
  if (t.rate == 8000 && t.kind == Track::kPCMU) t.payloadType = 0;
  if (t.rate == 8000 && t.kind == Track::kPCMA) t.payloadType = 8;
  if (opts.audioPT) t.payloadType = *opts.audioPT;
  tracks.push_back(t);
  return tracks;
}

namespace {

std::string unpadded(std::string b64) {
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

// The fmtp parameter as the camera writes it, leading ";" included.
std::string spropAttribute(SpropMode mode, const Clip& clip) {
  const std::string key = ";sprop-parameter-sets=";
  switch (mode) {
    case SpropMode::kNormal: return key + Base64(clip.sps) + "," + Base64(clip.pps);
    case SpropMode::kNone: return {};
    case SpropMode::kReordered: return key + Base64(clip.pps) + "," + Base64(clip.sps);
    case SpropMode::kUnpadded: return key + unpadded(Base64(clip.sps)) + "," + unpadded(Base64(clip.pps));
    // Exclamation marks are outside the base64 alphabet, so the first set cannot be decoded while
    // the second stays intact.
    case SpropMode::kBad: return key + "!!!," + Base64(clip.pps);
  }
  return {};
}

}  // namespace

// Describes the tracks from TracksFor, one media section per track in list order. The line ending
// is a parameter because the camera can be told to use bare line feeds; describe() and
// ownRequest() both pass the connection's own.
std::string BuildSDP(const Options& opts, const Clip& clip, std::string_view eol, const AudioClip& audio) {
  const std::string e(eol);
  // A colon in the host can only come from an IPv6 literal, as the port is held apart from it.
  const bool v6 = opts.host.find(':') != std::string::npos;
  std::string s = "v=0" + e + "o=- 1 1 IN " + (v6 ? "IP6 " : "IP4 ") + opts.host + e + "s=vistrel-testcam" + e +
                  "c=IN " + (v6 ? "IP6 ::" : "IP4 0.0.0.0") + e + "t=0 0" + e + "a=control:*" + e +
                  "a=range:npt=0-" + e;
  const auto tracks = TracksFor(opts, audio);
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const std::string pt = std::to_string(tracks[i].payloadType);
    const std::string rate = std::to_string(tracks[i].rate);
    const std::string channels = std::to_string(tracks[i].channels);
    switch (tracks[i].kind) {
      case Track::kH264: {
        char profile[7];
        // Bytes 1 to 3 of the SPS, after its NAL header, are profile, constraint flags and level.
        // The bytes 42 00 1e print as 42001E, six digits and a terminator, which fills the buffer
        // exactly. The SPS must have at least four bytes.
        std::snprintf(profile, sizeof profile, "%02X%02X%02X", clip.sps[1], clip.sps[2], clip.sps[3]);
        s += "m=video 0 RTP/AVP " + pt + e + "a=rtpmap:" + pt + " H264/90000" + e + "a=fmtp:" + pt +
             " packetization-mode=1;profile-level-id=" + profile;
        s += spropAttribute(opts.sprop, clip);
        s += e;
        break;
      }
      case Track::kH265:
        s += "m=video 0 RTP/AVP " + pt + e + "a=rtpmap:" + pt + " H265/90000" + e;
        break;
      case Track::kPCMU:
      case Track::kPCMA:
        s += "m=audio 0 RTP/AVP " + pt + e + "a=rtpmap:" + pt + (tracks[i].kind == Track::kPCMU ? " PCMU/" : " PCMA/") +
             rate + e;
        break;
      case Track::kAAC:
        // The sizes 13 and 3 describe the unit header AacHbrPayload writes, so the two must change
        // together.
        s += "m=audio 0 RTP/AVP " + pt + e + "a=rtpmap:" + pt + " mpeg4-generic/" + rate + "/" + channels + e +
             "a=fmtp:" + pt + " streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
             "indexdeltalength=3;config=" +
             Hex(AudioSpecificConfig(audio.objectType, audio.freqIndex, audio.channels)) + e;
        break;
      case Track::kLATM:
        // With cpresent=0 the configuration travels here alone, matching LatmPayload, which puts
        // none in the packets.
        s += "m=audio 0 RTP/AVP " + pt + e + "a=rtpmap:" + pt + " MP4A-LATM/" + rate + "/" + channels + e +
             "a=fmtp:" + pt + " profile-level-id=1;object=" + std::to_string(audio.objectType) +
             ";cpresent=0;config=" + Hex(StreamMuxConfig(audio.objectType, audio.freqIndex, audio.channels)) + e;
        break;
      case Track::kOpus:
        // RFC 7587 §7: always two channels in the rtpmap; sprop-stereo says what is sent.
        s += "m=audio 0 RTP/AVP " + pt + e + "a=rtpmap:" + pt + " opus/48000/2" + e + "a=fmtp:" + pt +
             " sprop-stereo=" + (tracks[i].channels == 2 ? "1" : "0") + e;
        break;
    }
    // setup() reads this number back as an index into Shared's track list, which comes from the
    // same TracksFor call with the same arguments.
    s += "a=control:trackID=" + std::to_string(i) + e;
  }
  return s;
}

namespace {

// Five digits at most keep the sum below 100000, so it cannot overflow. Zero and values above
// 65535 are refused, though `out` may already have been written then.
bool parsePort(std::string_view s, int& out) {
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  out = 0;
  for (char c : s) out = out * 10 + (c - '0');
  return out > 0 && out <= 65535;
}

std::string_view trimmed(std::string_view s) { return base::Trim(s, " "); }

// One offer of the Transport list (RFC 2326 §12.39), or nullopt when the camera cannot serve it.
std::optional<TransportChoice> chooseOne(std::string_view offer, bool udp) {
  const auto semi = offer.find(';');
  const std::string_view proto = trimmed(offer.substr(0, semi));
  const bool tcp = EqualsIgnoreCase(proto, "RTP/AVP/TCP");
  // When UDP is switched off, plain RTP/AVP offers fail here like unknown protocols, and the next
  // offer in the list gets its turn.
  if (!tcp && !(udp && (EqualsIgnoreCase(proto, "RTP/AVP") || EqualsIgnoreCase(proto, "RTP/AVP/UDP")))) {
    return std::nullopt;
  }
  TransportChoice t;
  t.tcp = tcp;
  bool multicast = false;
  std::string_view params = semi == std::string_view::npos ? std::string_view{} : offer.substr(semi + 1);
  // Takes one parameter per turn off the front. Unknown names are ignored, and a bad value leaves
  // the default in place instead of refusing the offer at once.
  while (!params.empty()) {
    const auto next = params.find(';');
    const std::string_view param = trimmed(params.substr(0, next));
    params = next == std::string_view::npos ? std::string_view{} : params.substr(next + 1);
    const auto eq = param.find('=');
    const std::string_view name = param.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : param.substr(eq + 1);
    if (EqualsIgnoreCase(name, "multicast")) multicast = true;
    if (tcp && EqualsIgnoreCase(name, "interleaved")) {
      int ch = 0;
      std::size_t i = 0;
      // Reading stops at the dash, so 2-3 gives channel 2. The limit of 254 leaves room for RTCP
      // on the channel above, as a channel number is one byte.
      for (; i < value.size() && i < 3 && value[i] >= '0' && value[i] <= '9'; ++i) ch = ch * 10 + (value[i] - '0');
      if (i > 0 && ch <= 254) t.channel = ch;
    }
    if (!tcp && EqualsIgnoreCase(name, "client_port")) {
      // "P-Q", or "P" alone with RTCP on P+1.
      const auto dash = value.find('-');
      int rtp = 0, rtcp = 0;
      // A bad port leaves clientRTP at zero, and the check after the loop then refuses the offer.
      if (!parsePort(value.substr(0, dash), rtp)) continue;
      if (dash == std::string_view::npos) {
        rtcp = rtp + 1;
        if (rtcp > 65535) continue;
      } else if (!parsePort(value.substr(dash + 1), rtcp)) {
        continue;
      }
      t.clientRTP = static_cast<std::uint16_t>(rtp);
      t.clientRTCP = static_cast<std::uint16_t>(rtcp);
    }
  }
  // Multicast, and unicast with nowhere to send, are not served.
  if (!tcp && (multicast || t.clientRTP == 0)) return std::nullopt;
  return t;
}

}  // namespace

// Offers are tried in the client's order and the first one that can be served wins. An empty
// header runs no turn and gives nullopt, which setup() answers with 461.
std::optional<TransportChoice> ChooseTransport(std::string_view header, bool udp) {
  while (!header.empty()) {
    const auto comma = header.find(',');
    const std::string_view offer = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    if (auto t = chooseOne(offer, udp)) return t;
  }
  return std::nullopt;
}

std::string URLPath(std::string_view uri) {
  if (auto scheme = uri.find("://"); scheme != std::string_view::npos) {
    const auto slash = uri.find('/', scheme + 3);
    uri = slash == std::string_view::npos ? std::string_view("/") : uri.substr(slash);
  }
  uri = uri.substr(0, uri.find('?'));
  // Trailing slashes are dropped so both spellings of a path match, but a path that is just a
  // slash is kept.
  std::string p(uri);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

namespace {

std::string reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 454: return "Session Not Found";
    case 455: return "Method Not Valid in This State";
    case 461: return "Unsupported Transport";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    // The status for DESCRIBE can be set by option, so a number outside this list must still give
    // a readable status line.
    default: return "Status " + std::to_string(status);
  }
}

// Returns two hex digits per byte: 16 digits for a session id and 32 for a nonce. If OpenSSL's
// generator fails, std::random_device fills in.
std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

std::uint32_t random32() {
  std::uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) v = std::random_device{}();
  return v;
}

void note(std::string_view text) {
  std::cerr << "testcam: " << text << std::endl;
}

// State every connection sees: the options, the clip cut into RTP payloads
// once, and the Digest nonces handed out (a client may answer a challenge
// on a later connection).
struct Shared {
  // The options, clip and audio are held by reference and belong to RunCamera's caller, so they
  // must outlive every connection.
  const Options& opts;
  const Clip& clip;
  std::vector<Track> tracks;
  // Indexed by access unit, then packet, then byte. sendAccessUnit walks the first index in a
  // loop.
  std::vector<std::vector<std::vector<std::uint8_t>>> payloads;
  const AudioClip& audio;
  std::uint64_t loopSamples = 0;  // the picture's loop at the sound's clock rate
  // Each nonce handed out, with how often it was accepted and the last
  // nc a client counted for it.
  struct Nonce {
    std::string value;
    int uses = 0;
    unsigned long lastNC = 0;
  };
  std::deque<Nonce> nonces;

  // The pointer holds until newNonce drops that entry from the front of the queue; checkNonceUse
  // finishes with it before anything else can run.
  Nonce* findNonce(std::string_view n) {
    for (auto& x : nonces) {
      if (x.value == n) return &x;
    }
    return nullptr;
  }
  bool nonceKnown(std::string_view n) { return findNonce(n) != nullptr; }
  std::string newNonce() {
    // At 1024 entries the oldest nonce is forgotten. A client still using it is refused as
    // unknown, without the stale mark, and gets a new challenge.
    if (nonces.size() >= 1024) nonces.pop_front();
    nonces.push_back(Nonce{randomHex(16)});
    return nonces.back().value;
  }
};

std::string endpointText(const udp::endpoint& ep) {
  const bool v6 = ep.address().is_v6();
  return (v6 ? "[" : "") + ep.address().to_string() + (v6 ? "]:" : ":") + std::to_string(ep.port());
}

// The UDP side of one set-up media: RTP from the even server port, RTCP
// from the odd one above it (RFC 3550 §11), aimed at the client's ports.
struct UdpLink {
  explicit UdpLink(const asio::any_io_executor& ex) : rtp(ex), rtcp(ex), other(ex) {}

  udp::socket rtp;
  udp::socket rtcp;
  udp::socket other;  // open only when RTP is to come from an unannounced port
  udp::endpoint toRTP;
  udp::endpoint toRTCP;
  // These two feed the sender reports and count datagrams the socket accepted.
  std::uint32_t packets = 0;
  std::uint32_t octets = 0;

  std::uint16_t Port() const {
    boost::system::error_code ec;
    return rtp.local_endpoint(ec).port();
  }

  // A full socket buffer loses the datagram, as the network would; the
  // camera never queues for UDP.
  void SendRTP(const Datagram& d) {
    boost::system::error_code ec;
    (other.is_open() ? other : rtp).send_to(asio::buffer(d), toRTP, 0, ec);
    // A failed send is not counted, so the totals in the sender report cover what left the camera.
    if (ec) return;
    ++packets;
    // The fixed 12-byte RTP header does not belong to the octet count of a sender report.
    octets += static_cast<std::uint32_t>(d.size() - 12);
  }
  void SendRTCP(const Datagram& d) {
    boost::system::error_code ec;
    // RTCP leaves from its own socket even when `other` carries the RTP.
    rtcp.send_to(asio::buffer(d), toRTCP, 0, ec);
  }
  // Closing makes the pending receives in drainRTP and readRTCP finish with an error, which ends
  // those coroutines and releases their hold on the link. Calling it twice does no harm.
  void Close() {
    boost::system::error_code ignored;
    rtp.close(ignored);
    rtcp.close(ignored);
    other.close(ignored);
  }

  // Binds an even port and the one above it on `addr`; null when no pair
  // was free after many tries.
  static std::shared_ptr<UdpLink> Open(const asio::any_io_executor& ex, const asio::ip::address& addr,
                                       bool otherSource) {
    auto link = std::make_shared<UdpLink>(ex);
    for (int attempt = 0; attempt < 200; ++attempt) {
      // Gives an even port from 10000 to 65534, so the one above it is at most 65535.
      const auto port = static_cast<std::uint16_t>(10000 + 2 * (random32() % 27768));
      boost::system::error_code ec;
      // Each step runs only if the ones before it succeeded. After a failure Close() must undo the
      // partial work, because opening a socket that is already open is an error and would spoil
      // the next attempt.
      link->rtp.open(addr.is_v6() ? udp::v6() : udp::v4(), ec);
      if (!ec) link->rtp.bind({addr, port}, ec);
      if (!ec) link->rtcp.open(addr.is_v6() ? udp::v6() : udp::v4(), ec);
      if (!ec) link->rtcp.bind({addr, static_cast<std::uint16_t>(port + 1)}, ec);
      if (!ec && otherSource) {
        link->other.open(addr.is_v6() ? udp::v6() : udp::v4(), ec);
        // Port zero lets the system choose; that port is not reported to the client.
        if (!ec) link->other.bind({addr, 0}, ec);
      }
      // The sends are synchronous on the one thread that serves all clients. Non-blocking sockets
      // make a full buffer an error at once instead of a stall.
      if (!ec) link->rtp.non_blocking(true, ec);
      if (!ec) link->rtcp.non_blocking(true, ec);
      if (!ec && otherSource) link->other.non_blocking(true, ec);
      if (!ec) return link;
      link->Close();
    }
    return nullptr;
  }
};

// The client's first RTP datagrams are empty ones that open its NAT
// binding; nothing else is expected on the RTP port.
asio::awaitable<void> drainRTP(std::shared_ptr<UdpLink> link) {
  char buf[2048];
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await link->rtp.async_receive_from(asio::buffer(buf), from, kAwait);
    // Other errors, such as a refused port reported back by the client's host, do not end the
    // loop; a closed socket does.
    if (ec && (ec == asio::error::operation_aborted || !link->rtp.is_open())) co_return;
  }
}

// Writes one log line per receiver report, which shows from outside that the client reports back.
// The shared pointer keeps the sockets alive while a receive is pending.
asio::awaitable<void> readRTCP(std::shared_ptr<UdpLink> link) {
  std::uint8_t buf[2048];
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await link->rtcp.async_receive_from(asio::buffer(buf), from, kAwait);
    if (ec) {
      if (ec == asio::error::operation_aborted || !link->rtcp.is_open()) co_return;
      continue;
    }
    // An empty result means the datagram is not RTCP and is worth a note; a count of zero is valid
    // RTCP without a receiver report and passes silently.
    const auto reports = CountReceiverReports(Bytes(buf, n));
    if (!reports) {
      note("datagram on the RTCP port from " + endpointText(from) + " is no RTCP");
      continue;
    }
    for (int i = 0; i < *reports; ++i) note("RTCP receiver report from " + endpointText(from));
  }
}

// One client, from accept to close. It has no owner: the coroutines hold shared pointers to it, so
// it lives until the last of them returns. All of them run on the io_context's single thread, so
// members need no lock, but any of them may change across a co_await.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket sock, Shared& shared)
      : sock_(std::move(sock)), sh_(shared), opts_(shared.opts), wake_(sock_.get_executor()),
        streamTimer_(sock_.get_executor()), watchTimer_(sock_.get_executor()),
        shaper_(opts_.udpDrop, opts_.udpReorder) {
    // This timer never fires. It serves as a signal: writeLoop waits on it, and cancel() wakes the
    // loop when there is data or the connection is ending.
    wake_.expires_at(Clock::time_point::max());
    eol_ = opts_.bareLF ? "\n" : "\r\n";
    lastRequest_ = Clock::now();
  }

  // Separate from the constructor because shared_from_this needs a shared pointer that already
  // owns the object.
  void Start() {
    auto ex = sock_.get_executor();
    asio::co_spawn(ex, readLoop(shared_from_this()), asio::detached);
    asio::co_spawn(ex, writeLoop(shared_from_this()), asio::detached);
    asio::co_spawn(ex, watch(shared_from_this()), asio::detached);
  }

  // May be called from any coroutine and more than once; the first call does the work. The flag is
  // set before the timers are cancelled, so coroutines that wake up find it and return. An empty
  // reason closes without a log line.
  void Close(std::string_view why) {
    if (closed_) return;
    closed_ = true;
    if (!why.empty()) note(std::string(why));
    boost::system::error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_both, ignored);
    sock_.close(ignored);
    wake_.cancel();
    streamTimer_.cancel();
    watchTimer_.cancel();
    closeLinks();
  }

 private:
  static asio::awaitable<void> readLoop(std::shared_ptr<Connection> self) {
    std::string buf;
    char chunk[16384];
    while (!self->closed_) {
      // The client's orderly close arrives here as an error too, so both cases end the connection
      // in the same way.
      auto [ec, n] = co_await self->sock_.async_read_some(asio::buffer(chunk), kAwait);
      if (ec) {
        self->Close("");
        co_return;
      }
      buf.append(chunk, n);
      std::size_t used = 0;
      // One read may hold several messages, or part of one. Parsing goes on until the buffer has
      // no complete message left, and the rest waits for the next read.
      while (!self->closed_ && !self->closing_) {
        Parsed p = ParseNext(std::string_view(buf).substr(used));
        if (p.kind == Parsed::kNeedMore) break;
        if (p.kind == Parsed::kBad) {
          note("bad message from client: " + p.error);
          // The request could not be parsed, so there is no CSeq to echo and the reply is just the
          // status line and a blank line.
          self->send(self->statusLine(400) + self->eol_ + self->eol_);
          // The connection is not closed here, because the 400 is still queued. writeLoop empties
          // the queue first and closes afterwards; until then input is read but no longer parsed.
          self->closing_ = true;
          self->wake_.cancel();
          break;
        }
        used += p.consumed;
        // Interleaved frames from the client are its RTCP; nothing to do.
        if (p.kind == Parsed::kMessage) self->handle(p.message);
      }
      // Consumed bytes are removed once per read, not per message, which spares moving the rest of
      // the buffer each time.
      buf.erase(0, used);
    }
  }

  // The one place that writes to the socket, so RTSP replies and interleaved frames cannot mix
  // inside each other. They leave in the order they were queued.
  static asio::awaitable<void> writeLoop(std::shared_ptr<Connection> self) {
    while (!self->closed_) {
      if (self->outq_.empty()) {
        if (self->closing_) {
          self->Close("");
          co_return;
        }
        // No wake-up can be lost between the empty check and this wait, since nothing else runs on
        // the thread in between.
        co_await self->wake_.async_wait(kAwait);
        continue;
      }
      // Moved into a local that lives in the coroutine, since the bytes must stay put until the
      // write completes.
      std::string data = std::move(self->outq_.front());
      self->outq_.pop_front();
      auto [ec, n] = co_await asio::async_write(self->sock_, asio::buffer(data), kAwait);
      // The bytes count as queued until they are written, so the limit in the senders includes the
      // chunk in flight.
      self->queued_ -= data.size();
      if (ec) {
        self->Close("");
        co_return;
      }
    }
  }

  // Once a second: the connection's deadline and the session's timeout.
  static asio::awaitable<void> watch(std::shared_ptr<Connection> self) {
    const auto accepted = Clock::now();
    const auto closeAt = accepted + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(self->opts_.closeAfter));
    while (!self->closed_) {
      auto next = Clock::now() + std::chrono::seconds(1);
      // Shortens the last wait so that the close happens at the deadline and not at the next full
      // second.
      if (self->opts_.closeAfter > 0) next = std::min(next, closeAt);
      self->watchTimer_.expires_at(next);
      co_await self->watchTimer_.async_wait(kAwait);
      if (self->closed_) co_return;
      if (self->opts_.closeAfter > 0 && Clock::now() >= closeAt) {
        self->Close("closing the connection as asked (--close-after)");
        co_return;
      }
      // Two seconds of grace are added: with a timeout of 60 the session ends after more than 62
      // seconds without an accepted request, noticed within about a second. Before SETUP there is
      // no session to time out.
      if (self->opts_.sessionTimeout > 0 && !self->session_.empty() &&
          Clock::now() - self->lastRequest_ > std::chrono::seconds(self->opts_.sessionTimeout + 2)) {
        self->Close("session " + self->session_ + " timed out: no request within its timeout");
        co_return;
      }
    }
  }

  // Picture and sound run on one media clock: access unit n is due n/fps
  // seconds and sound packet k is due k*frameSamples/rate seconds into
  // the media, both counted on across pauses and loops of the clip.
  std::int64_t videoNs(std::uint64_t n) const { return mediaNs(n, 1, static_cast<std::uint64_t>(opts_.fps)); }
  // A drifting sound clock counts its samples faster (or slower) than the
  // picture's clock passes: packet k is due when its first was captured.
  std::int64_t audioNs(std::uint64_t k) const {
    const std::int64_t ns = mediaNs(k, sh_.audio.frameSamples, sh_.audio.rate);
    // At 100 parts per million fast, a packet nominally due at 10.001 s goes out at 10.000 s.
    if (opts_.audioDrift == 0) return ns;
    // In 64-bit integers the product would overflow after about two and a half hours of media,
    // hence long double.
    return static_cast<std::int64_t>(static_cast<long double>(ns) * 1'000'000 / (1'000'000 + opts_.audioDrift));
  }
  // Whole seconds and the remainder are converted apart, because the count times a billion would
  // overflow after a few days at 48 kHz. Unit 100 at 30 per second gives 3 s plus 10/30 s, or
  // 3333333333 ns.
  static std::int64_t mediaNs(std::uint64_t count, std::uint64_t per, std::uint64_t rate) {
    const std::uint64_t x = count * per;
    return static_cast<std::int64_t>(x / rate * 1'000'000'000ULL + x % rate * 1'000'000'000ULL / rate);
  }
  // A clip with sound is not enough: the client must also have set up the sound track.
  bool soundOn() const { return sh_.audio.codec != AudioCodec::kNone && audioSetUp_; }

  // Sends whichever of picture and sound is due next, until paused, closed or told to stop. Due
  // times are computed from the start and the counters, not from the last send, so delays do not
  // add up; a late loop sends without waiting until it has caught up.
  static asio::awaitable<void> stream(std::shared_ptr<Connection> self) {
    const Options& o = self->opts_;
    const auto start = Clock::now();
    // Measured from the first PLAY, so a pause does not extend the time.
    const auto stopAt = self->playStart_ + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(o.stopAfter));
    // The instant media time `base` goes out, on the steady clock and on
    // the wall clock the sender reports give.
    const std::int64_t base = self->videoNs(self->auCount_);
    self->anchorMediaNs_ = base;
    self->anchorWallNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
    // Sound packets from before this moment are skipped, for instance when the sound was set up
    // after the picture had played. They use no sequence numbers, so the client sees a jump in the
    // timestamp but no loss.
    if (self->soundOn()) {
      while (self->audioNs(self->audioCount_) < base) ++self->audioCount_;
    }
    while (!self->closed_ && self->playing_) {
      if (o.stopAfter > 0 && Clock::now() >= stopAt) {
        note("stopped sending RTP as asked (--stop-after)");
        break;
      }
      auto due = start + std::chrono::nanoseconds(self->videoNs(self->auCount_) - base);
      bool sound = false;
      if (self->soundOn()) {
        const auto soundDue = start + std::chrono::nanoseconds(self->audioNs(self->audioCount_) - base);
        // When both are due at the same instant the picture goes first.
        if (soundDue < due) {
          due = soundDue;
          sound = true;
        }
      }
      // After the wait the whole loop starts over, because a PAUSE or TEARDOWN may have come in
      // meanwhile. Those only clear playing_ and do not cancel the timer; Close() does both jobs.
      if (Clock::now() < due) {
        self->streamTimer_.expires_at(due);
        co_await self->streamTimer_.async_wait(kAwait);
        continue;
      }
      if (sound) {
        self->sendSoundPacket();
      } else {
        self->sendAccessUnit();
      }
    }
    // Lets the next PLAY start a new stream. If PAUSE and PLAY both arrive during one wait, this
    // is not reached and the same coroutine carries on.
    self->streaming_ = false;
  }

  // Sends a request from the camera to the client. The method is taken by value, as the coroutine
  // outlives the call that started it. The client's answer is dropped in handle() like any
  // response.
  static asio::awaitable<void> ownRequest(std::shared_ptr<Connection> self, std::string method) {
    // Half a second in, the client is past PLAY and reading interleaved data.
    asio::steady_timer delay(self->sock_.get_executor(), std::chrono::milliseconds(500));
    co_await delay.async_wait(kAwait);
    if (self->closed_) co_return;
    const std::string& e = self->eol_;
    // The camera numbers its own requests, apart from the CSeq values of the client.
    std::string req = method + " " + self->baseURL_ + " RTSP/1.0" + e + "CSeq: " + std::to_string(++self->ownCSeq_) + e;
    if (!self->session_.empty()) req += "Session: " + self->session_ + e;
    if (method == "ANNOUNCE") {
      const std::string sdp = BuildSDP(self->opts_, self->sh_.clip, e, self->sh_.audio);
      req += "Content-Type: application/sdp" + e + "Content-Length: " + std::to_string(sdp.size()) + e + e + sdp;
    } else {
      req += e;
    }
    note("sending " + method + " to the client");
    self->send(std::move(req));
  }

  // Queues bytes for writeLoop and wakes it. The queue limit is not enforced here but by the media
  // senders, so replies are not dropped; after Close() data is discarded.
  void send(std::string data) {
    if (closed_) return;
    queued_ += data.size();
    outq_.push_back(std::move(data));
    wake_.cancel();
  }

  // Closes every link opened for this connection, including those replaced by a later SETUP, which
  // links_ still lists.
  void closeLinks() {
    for (auto& l : links_) l->Close();
    links_.clear();
    udp_.reset();
    audioUdp_.reset();
  }

  // The marker closes an access unit (RFC 6184 §5.1) unless the camera is
  // told to leave it out.
  RtpHeader nextHeader(std::uint32_t ts, bool lastOfUnit) {
    RtpHeader h;
    h.payloadType = payloadType_;
    h.marker = lastOfUnit && !opts_.noMarker;
    // Every call uses up a number, so call it once per packet. It wraps from 65535 to 0, as RTP
    // expects.
    h.sequence = seq_++;
    h.timestamp = ts;
    h.ssrc = ssrc_;
    return h;
  }

  // Sends one picture and moves the picture's clock on by one unit. The counters advance before
  // any of the early returns, so a stopped or dropped picture still takes its time and stream()
  // does not spin on it.
  void sendAccessUnit() {
    const auto& aus = sh_.payloads;
    const auto& payloads = aus[cursor_];
    cursor_ = (cursor_ + 1) % aus.size();
    // RFC 3550 §5.1: the timestamp runs on across loops of the clip, and
    // wraps modulo 2^32 like any RTP timestamp.
    // An encoder restart: the clock starts again ten minutes behind.
    if (opts_.tsJumpAfter > 0 && auCount_ == opts_.tsJumpAfter) tsBase_ -= 600u * 90000u;
    // Computed from the count and not by adding a step, so rounding does not pile up: at 7
    // pictures a second, unit 7 lands on 90000, where seven steps of 12857 would give 89999.
    const auto ts = static_cast<std::uint32_t>(tsBase_ + auCount_ * 90000ULL / static_cast<std::uint64_t>(opts_.fps));
    const bool secondStarts = auCount_ % static_cast<std::uint64_t>(opts_.fps) == 0;
    // Must be read before the counter moves on, so that the report gives this picture's time.
    const std::int64_t at = videoNs(auCount_);
    ++auCount_;
    // With the sound set up alone, or the picture stopped, the picture's
    // clock still runs.
    if (!trackSetUp_) return;
    if (opts_.stopVideoAfter > 0 &&
        Clock::now() - playStart_ >= std::chrono::duration<double>(opts_.stopVideoAfter)) {
      return;
    }
    if (trackUDP_) return sendDatagrams(payloads, ts, secondStarts, at);
    std::string out;
    std::uint32_t octets = 0;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      // The view may point into annexB_, which the next call overwrites, so it has to be copied
      // into `out` before the loop goes round.
      const auto payload = shapePayload(payloads[i]);
      AppendInterleaved(out, channel_, nextHeader(ts, lastOfUnit(payloads, i)), payload);
      octets += static_cast<std::uint32_t>(payload.size());
      if (opts_.crlfBetweenFrames) out += "\r\n";
    }
    // The picture is dropped whole, never in part. Its sequence numbers are already used, so the
    // client sees a gap and can tell that packets are lost.
    if (queued_ + out.size() > kMaxQueued) return;
    // Counted after the queue check, so a dropped picture is not in the sender report's totals.
    videoPackets_ += static_cast<std::uint32_t>(payloads.size());
    videoOctets_ += octets;
    send(std::move(out));
    // Interleaved reports only where there is a second stream to line up
    // with, as a camera without sound has always been seen to send none.
    if (secondStarts && sh_.audio.codec != AudioCodec::kNone) sendReport(false, ts, at);
  }

  // Sends one sound packet. As with the picture, the counter moves on first, so a gap or a
  // simulated loss costs media time.
  void sendSoundPacket() {
    const AudioClip& a = sh_.audio;
    const std::uint64_t k = audioCount_++;
    const auto ts = static_cast<std::uint32_t>(audioTsBase_ + k * a.frameSamples);
    const std::int64_t at = audioNs(k);
    // True when this packet starts in another whole second than the one before. At 8000 Hz with
    // 160 samples that happens at packets 50, 100 and so on; with 1024 samples at 48000 Hz the
    // first is packet 47.
    const bool secondStarts = k == 0 || (k * a.frameSamples) / a.rate != ((k - 1) * a.frameSamples) / a.rate;
    const auto frame = AudioFrameAt(a, k, sh_.loopSamples, opts_.audioDrift);
    // During the gap no sequence number is used but the timestamp runs on, so the client sees
    // silence and not loss. Reports go on as well.
    if (inAudioGap()) {
      gapped_ = true;
      if (secondStarts) sendReport(true, ts, at);
      return;
    }
    std::vector<std::uint8_t> payload;
    RtpHeader h;
    h.payloadType = audioPT_;
    // RFC 3551 §4.1: the first packet after a silence carries the marker.
    h.marker = std::exchange(gapped_, false);
    // Taken even for a packet that is then lost on purpose or dropped for a full queue, so the
    // client sees the gap.
    h.sequence = audioSeq_++;
    h.timestamp = ts;
    h.ssrc = audioSsrc_;
    if (a.codec == AudioCodec::kAAC) {
      // Each packet ends an access unit (RFC 3640 §3.2.1, RFC 6416 §6.1).
      h.marker = true;
      payload = opts_.aacLatm ? LatmPayload(frame) : AacHbrPayload(frame);
    } else {
      payload = frame;
    }
    // The loss is a percentage. A number is drawn only when loss is asked for, and once per packet
    // outside a gap, so the fixed seed gives the same pattern for the same sequence of packets.
    const bool lost = opts_.audioLoss > 0 && std::uniform_real_distribution<double>(0, 100)(lossRng_) < opts_.audioLoss;
    if (!lost && audioUDP_) {
      if (audioUdp_) audioUdp_->SendRTP(BuildRtp(h, payload));
    } else if (!lost) {
      std::string out;
      AppendInterleaved(out, audioChannel_, h, payload);
      if (queued_ + out.size() <= kMaxQueued) {
        ++audioPackets_;
        audioOctets_ += static_cast<std::uint32_t>(payload.size());
        send(std::move(out));
      }
    }
    if (secondStarts) sendReport(true, ts, at);
  }

  // The gap is counted from the first PLAY; its start belongs to it and its end does not.
  bool inAudioGap() const {
    if (opts_.audioGapFor <= 0) return false;
    const std::chrono::duration<double> since = Clock::now() - playStart_;
    return since.count() >= opts_.audioGapAt && since.count() < opts_.audioGapAt + opts_.audioGapFor;
  }

  // RFC 3550 §6.4.1: the NTP and RTP times of a sender report name the
  // same instant, here the media instant `mediaNs` on the wall clock of
  // this stream's start, so both media's reports agree to the nanosecond.
  void sendReport(bool sound, std::uint32_t rtpTime, std::int64_t mediaNs) {
    if (opts_.noRTCP) return;
    // The media time is moved onto the wall clock by the pair of anchors that stream() took at its
    // start.
    const std::int64_t wall = anchorWallNs_ + (mediaNs - anchorMediaNs_);
    const auto secs = static_cast<std::uint64_t>(wall / 1'000'000'000);
    const auto frac = static_cast<std::uint64_t>(wall % 1'000'000'000);
    SenderReport sr;
    sr.ssrc = sound ? audioSsrc_ : ssrc_;
    // NTP counts from 1900, hence the added seconds. The low half is the fraction of a second
    // times 2^32: 500000000 ns becomes 0x80000000. The nanoseconds stay below 2^30, so the shift
    // fits 64 bits.
    sr.ntp = (secs + 2208988800ULL) << 32 | ((frac << 32) / 1'000'000'000ULL);
    sr.rtpTime = rtpTime;
    if (sound ? audioUDP_ : trackUDP_) {
      // Over UDP the link keeps the counts, because only it knows which datagrams the socket took.
      UdpLink* link = sound ? audioUdp_.get() : udp_.get();
      if (!link) return;
      sr.packets = link->packets;
      sr.octets = link->octets;
      link->SendRTCP(BuildSenderReport(sr));
      return;
    }
    sr.packets = sound ? audioPackets_ : videoPackets_;
    sr.octets = sound ? audioOctets_ : videoOctets_;
    const Datagram d = BuildSenderReport(sr);
    // RTCP uses the channel above the RTP one. The interleaved frame starts with a dollar sign,
    // the channel and a 16-bit length, high byte first; the 28-byte report gives 00 1c.
    const std::uint8_t channel = static_cast<std::uint8_t>((sound ? audioChannel_ : channel_) + 1);
    std::string out{'$', static_cast<char>(channel), static_cast<char>(d.size() >> 8), static_cast<char>(d.size() & 0xff)};
    out.append(d.begin(), d.end());
    send(std::move(out));
  }

  // The UDP way for one picture. The shaper keeps its state between pictures, so `out` can hold a
  // delayed packet of the previous picture and lack one of this one.
  void sendDatagrams(const std::vector<std::vector<std::uint8_t>>& payloads, std::uint32_t ts, bool secondStarts,
                     std::int64_t at) {
    if (!udp_) return;
    std::vector<Datagram> out;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      // Sequence numbers are given before the shaping, so a dropped or delayed packet shows up at
      // the client as a gap or a late number.
      const RtpHeader h = nextHeader(ts, lastOfUnit(payloads, i));
      // 1473 bytes and more no longer fit an Ethernet MTU with IP and UDP
      // headers; clients must survive such a datagram.
      const std::size_t padTo = opts_.oversizeUdp && secondStarts && i == 0 ? 1500 : 0;
      shaper_.Push(BuildRtp(h, shapePayload(payloads[i]), padTo), out);
    }
    // Sent after the whole picture was shaped, and before the report, so that the report's counts
    // include it.
    for (const auto& d : out) udp_->SendRTP(d);
    if (secondStarts) sendReport(false, ts, at);
  }

  // Whether payload i ends what the marker should close: the access unit,
  // or with --marker-every-nal every NAL unit (a single NAL unit packet, a
  // STAP-A, or an FU-A with its end bit).
  bool lastOfUnit(const std::vector<std::vector<std::uint8_t>>& payloads, std::size_t i) const {
    if (i + 1 == payloads.size()) return true;
    if (!opts_.markerEveryNAL) return false;
    const auto& p = payloads[i];
    // Type 28 is a fragment (FU-A), whose second byte has 0x40 set on the last piece. Every other
    // packet holds whole NAL units and so ends one.
    return (p[0] & 0x1f) != 28 || (p.size() > 1 && (p[1] & 0x40) != 0);
  }

  // With --annexb-payload a single NAL unit packet carries a start code.
  Bytes shapePayload(const std::vector<std::uint8_t>& p) {
    const int type = p[0] & 0x1f;
    // Aggregates (type 24) and fragments (type 28) pass unchanged, since their first byte is not
    // the header of a complete NAL unit.
    if (!opts_.annexBPayload || type == 24 || type == 28) return p;
    // The buffer is a member so that the returned view outlives this call; it is good until the
    // next one.
    annexB_.assign({0, 0, 0, 1});
    annexB_.insert(annexB_.end(), p.begin(), p.end());
    return annexB_;
  }

  // Empty when the nonce in `authorization` may be used once more; else
  // why not, with `stale` set when it only expired.
  std::string checkNonceUse(std::string_view authorization, bool& stale) {
    // Runs after CheckAuthorization has accepted the header, so a wrong answer does not use up the
    // nonce. Basic carries no nonce and passes straight through.
    if (authorization.substr(0, 7) != "Digest " && authorization.substr(0, 7) != "digest ") return {};
    auto params = ParseAuthParams(authorization.substr(7));
    auto* nonce = sh_.findNonce(params["nonce"]);
    if (!nonce) return "unknown nonce";
    if (opts_.auth.qop) {
      unsigned long nc = 0;
      const std::string& text = params["nc"];
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), nc, 16);
      // The whole text must be hexadecimal and exactly eight digits long; 1 or 0000001 is refused.
      if (ec != std::errc() || end != text.data() + text.size() || text.size() != 8) return "nc is not 8 hex digits";
      // The counter must rise but may skip: after 00000001 the value 00000005 is accepted, and a
      // second 00000005 is not.
      if (nc <= nonce->lastNC) return "nc " + text + " did not count up";
      nonce->lastNC = nc;
    }
    // With a limit of 2 a nonce is accepted twice and is stale from the third use on. The stale
    // mark tells the client to retry with the new nonce without asking for the password again.
    if (opts_.staleAfter > 0 && nonce->uses >= opts_.staleAfter) {
      stale = true;
      return "nonce is stale";
    }
    ++nonce->uses;
    return {};
  }

  std::string statusLine(int status) const {
    // The code is left out, so the client cannot read a status. This applies to every reply,
    // including the 401 and the 400.
    if (opts_.malformed == Malformed::kBadStatusLine) return "RTSP/1.0 OK";
    return "RTSP/1.0 " + std::to_string(status) + " " + reasonPhrase(status);
  }

  // Echoes the request's CSeq, by which the client pairs replies with requests. Content-Type and
  // Content-Length are written only when there is a body.
  void reply(const Message& req, int status, const Headers& headers = {}, const std::string& body = {},
             const std::string& contentType = {}) {
    const std::string& e = eol_;
    std::string out = statusLine(status) + e;
    if (auto cseq = req.Header("CSeq")) out += "CSeq: " + std::string(*cseq) + e;
    out += "Server: vistrel-testcam" + e;
    for (const auto& [k, v] : headers) out += k + ": " + v + e;
    if (!body.empty()) {
      if (!contentType.empty()) out += "Content-Type: " + contentType + e;
      const bool badLength = opts_.malformed == Malformed::kBadContentLength;
      // The value 12x starts like a number but is not one, so a client that checks the whole field
      // must reject it.
      out += "Content-Length: " + (badLength ? std::string("12x") : std::to_string(body.size())) + e;
    }
    out += e + body;
    send(std::move(out));
  }

  // SETUP asks for the timeout; the other replies give the bare identifier.
  std::string sessionHeader(bool withTimeout) const {
    if (withTimeout && opts_.sessionTimeout > 0) {
      if (opts_.spacedSessionHeader) return session_ + " ; Timeout = " + std::to_string(opts_.sessionTimeout);
      return session_ + ";timeout=" + std::to_string(opts_.sessionTimeout);
    }
    return session_;
  }

  // RFC 2326 §12.37: the Session header may carry ";timeout=", which is not
  // part of the identifier.
  bool sessionMatches(const Message& req) const {
    // An empty session_ matches nothing, so PLAY, PAUSE and TEARDOWN are refused before a SETUP
    // and again after a TEARDOWN.
    auto s = req.Header("Session");
    return s && !session_.empty() && s->substr(0, s->find(';')) == session_;
  }

  // Every parsed message comes through here. The order matters: the log shows even refused
  // requests, responses stop before authentication, and lastRequest_ moves only after it, so
  // refused requests cannot keep a session alive.
  void handle(const Message& m) {
    if (opts_.logRequests) {
      std::string head = m.Head();
      std::string out;
      std::size_t pos = 0;
      // Prefixes each line and writes the block in one go, so that it stays together in the log.
      for (auto nl = head.find('\n'); nl != std::string::npos; pos = nl + 1, nl = head.find('\n', pos)) {
        out += "< " + head.substr(pos, nl - pos) + "\n";
      }
      std::cerr << out << "<" << std::endl;
    }
    // Answers to the camera's own requests end here.
    if (m.response) return;

    if (opts_.auth.mode != AuthMode::kNone) {
      auto authz = m.Header("Authorization");
      std::string why = !authz ? "no credentials"
                               : CheckAuthorization(opts_.auth, *authz, m.method, m.uri,
                                                    [this](std::string_view n) { return sh_.nonceKnown(n); });
      bool stale = false;
      // The credentials are right at this point; what remains is whether their nonce may be used
      // again.
      if (why.empty()) why = checkNonceUse(*authz, stale);
      if (!why.empty()) {
        note(m.method + " refused: " + why);
        Headers h;
        // Each refusal hands out a new nonce. Older ones stay valid, so a client may still answer
        // an earlier challenge.
        for (auto& c : Challenges(opts_.auth, sh_.newNonce(), stale)) h.emplace_back("WWW-Authenticate", c);
        reply(m, 401, h);
        return;
      }
    }
    // Only a request the camera accepts keeps its session alive.
    lastRequest_ = Clock::now();

    if (m.method == "OPTIONS") {
      if (opts_.options404) return reply(m, 404);
      std::string pub = "OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN";
      if (opts_.publicGetParameter) pub += ", GET_PARAMETER";
      return reply(m, 200, {{"Public", pub}});
    }
    if (m.method == "DESCRIBE") return describe(m);
    if (m.method == "SETUP") return setup(m);
    if (m.method == "PLAY") return play(m);
    // Stops the stream at its next check. The counters, sequence numbers and links stay, so a
    // later PLAY resumes at the same place in the media.
    if (m.method == "PAUSE") {
      if (!sessionMatches(m)) return reply(m, 454);
      playing_ = false;
      return reply(m, 200, {{"Session", session_}});
    }
    if (m.method == "TEARDOWN") {
      if (!sessionMatches(m)) return reply(m, 454);
      playing_ = false;
      // Queued before session_ is cleared, because the reply still names the session. The next
      // SETUP makes a new identifier, while the media counters run on.
      reply(m, 200, {{"Session", session_}});
      session_.clear();
      trackSetUp_ = false;
      trackUDP_ = false;
      audioSetUp_ = false;
      audioUDP_ = false;
      closeLinks();
      return;
    }
    if (m.method == "GET_PARAMETER" || m.method == "SET_PARAMETER") {
      // Accepted without a Session header too, but a wrong one is refused. An accepted request has
      // already renewed the timeout above, which makes it usable as a keep-alive.
      if (m.Header("Session") && !sessionMatches(m)) return reply(m, 454);
      Headers h;
      if (!session_.empty()) h.emplace_back("Session", session_);
      return reply(m, 200, h);
    }
    reply(m, 501);
  }

  // The checks go from the path to a redirect to a forced status, so a wrong path gives 404 even
  // when another answer is configured.
  void describe(const Message& m) {
    if (URLPath(m.uri) != opts_.path) return reply(m, 404);
    if (!opts_.redirect.empty()) return reply(m, 302, {{"Location", opts_.redirect}});
    if (opts_.describeStatus != 0) return reply(m, opts_.describeStatus);
    std::string base = m.uri;
    // The controls in the SDP are relative, such as trackID=0. Without the closing slash a client
    // would replace the last path segment instead of adding to it.
    if (base.empty() || base.back() != '/') base += '/';
    if (opts_.contentBaseQuery) {
      // Where some cameras pick the channel: a query, and the track's
      // control appended after it.
      base = m.uri.substr(0, m.uri.find('?'));
      while (!base.empty() && base.back() == '/') base.pop_back();
      base += "?channel=1&subtype=0/";
      // Kept so that setup() can demand this exact text followed by the control.
      queryBase_ = base;
    }
    // Used later by ownRequest as the URI of the camera's own requests.
    baseURL_ = m.uri;
    Headers h{{"Content-Base", base}};
    std::string body = BuildSDP(opts_, sh_.clip, eol_, sh_.audio);
    std::string type = "application/sdp";
    switch (opts_.malformed) {
      case Malformed::kBadSDP: body = "this is no session description" + eol_; break;
      case Malformed::kNoContentType: type.clear(); break;
      case Malformed::kWrongContentType: type = "text/plain"; break;
      default: break;
    }
    // A single header line of one megabyte.
    if (opts_.oversized == Oversized::kHeader) h.emplace_back("X-Padding", std::string(1 << 20, 'a'));
    if (opts_.oversized == Oversized::kBody) {
      // Each line has 1012 characters and its ending, and 8192 of them add about 8 MB of otherwise
      // valid SDP. reply() counts them into Content-Length, so size is the one unusual thing about
      // the body.
      const std::string line = "a=x-padding:" + std::string(1000, 'a') + eol_;
      body.reserve(body.size() + 8 * 1024 * line.size());
      for (int i = 0; i < 8 * 1024; ++i) body += line;
    }
    reply(m, 200, h, body, type);
  }

  // Finds the track, settles the transport, opens the sockets if UDP is wanted, and creates the
  // session on the first call. Refusals come before any session state changes, so a failed SETUP
  // leaves the tracks already set up as they were.
  void setup(const Message& m) {
    const std::string path = URLPath(m.uri);
    // One past the last index stands for no track found and becomes the 404 below.
    std::size_t track = sh_.tracks.size();
    const std::string prefix = opts_.path + "/trackID=";
    if (!queryBase_.empty()) {
      for (std::size_t i = 0; i < sh_.tracks.size(); ++i) {
        // The URI is compared in full here, because URLPath would cut off the query that carries
        // the track.
        if (m.uri == queryBase_ + "trackID=" + std::to_string(i)) track = i;
      }
      if (track >= sh_.tracks.size()) note("SETUP " + m.uri + " is not the base " + queryBase_ + " joined with a control");
    } else if (path.rfind(prefix, 0) == 0) {
      const std::string id = path.substr(prefix.size());
      // At most two digits, all checked, so stoul cannot throw.
      if (!id.empty() && id.size() < 3 && id.find_first_not_of("0123456789") == std::string::npos) {
        track = std::stoul(id);
      }
    } else if (path == opts_.path && sh_.tracks.size() == 1) {
      track = 0;
    }
    if (track >= sh_.tracks.size()) return reply(m, 404);
    // The second SETUP of a session may name the first one's identifier or leave it out; a wrong
    // one is refused.
    if (m.Header("Session") && !sessionMatches(m)) return reply(m, 454);
    auto transport = ChooseTransport(m.Header("Transport").value_or(""), opts_.udpMode != UdpMode::k461);
    // RFC 2326 §12.39: 461 when nothing offered is served.
    if (!transport) return reply(m, 461);
    // A camera may answer a UDP request with the transport it prefers; the
    // client must notice that it got something else.
    if (!transport->tcp && opts_.udpMode == UdpMode::kTcpAnswer) transport = TransportChoice{true, std::nullopt};
    std::shared_ptr<UdpLink> link;
    if (!transport->tcp) {
      // The client's own address only: a "destination" parameter would let
      // any client aim the stream at a third party (RFC 2326 §12.39).
      boost::system::error_code ec1, ec2;
      const auto local = sock_.local_endpoint(ec1);
      const auto peer = sock_.remote_endpoint(ec2);
      if (ec1 || ec2) return reply(m, 500);
      // Bound to the address the client connected to, so media comes from the address it already
      // knows even when the host has several.
      link = UdpLink::Open(sock_.get_executor(), local.address(), opts_.udpSourcePortMismatch);
      if (!link) {
        note("no free pair of UDP ports");
        return reply(m, 503);
      }
      link->toRTP = {peer.address(), transport->clientRTP};
      link->toRTCP = {peer.address(), transport->clientRTCP};
      // Every link is listed, whatever its track, so that closeLinks can end its two receive
      // coroutines.
      links_.push_back(link);
      asio::co_spawn(sock_.get_executor(), drainRTP(link), asio::detached);
      asio::co_spawn(sock_.get_executor(), readRTCP(link), asio::detached);
    }
    int channel = 0;
    if (transport->tcp) {
      channel = transport->channel.value_or(nextChannel_);
      // A client that names no channels gets 0-1 for the first track and 2-3 for the next. If it
      // chose 4 before, the next free pair is 6-7.
      nextChannel_ = std::max(nextChannel_, channel + 2);
    }
    // Later SETUPs join the session and must not touch these values, since a running stream may be
    // using them.
    if (session_.empty()) {
      session_ = randomHex(8);
      ssrc_ = random32();
      seq_ = static_cast<std::uint16_t>(random32());
      tsBase_ = opts_.tsStart ? *opts_.tsStart : random32();
      // The two streams need different SSRC values, as reports identify a stream by it.
      do {
        audioSsrc_ = random32();
      } while (audioSsrc_ == ssrc_);
      audioSeq_ = static_cast<std::uint16_t>(random32());
      audioTsBase_ = random32();
    }
    // Records where the chosen media goes. A track that is neither sound nor H.264 still gets its
    // reply below, but nothing is stored for it and no media is sent.
    if (sh_.tracks[track].sound) {
      audioSetUp_ = true;
      audioUDP_ = !transport->tcp;
      // A repeated SETUP replaces the link and closes the old one. With TCP the new link is null,
      // which also ends any earlier UDP delivery.
      if (audioUdp_ && audioUdp_ != link) audioUdp_->Close();
      audioUdp_ = link;
      audioChannel_ = static_cast<std::uint8_t>(channel);
      audioPT_ = sh_.tracks[track].payloadType;
      audioURL_ = m.uri;
    } else if (sh_.tracks[track].kind == Track::kH264) {
      trackSetUp_ = true;
      trackUDP_ = !transport->tcp;
      if (udp_ && udp_ != link) udp_->Close();
      udp_ = link;
      channel_ = static_cast<std::uint8_t>(channel);
      payloadType_ = sh_.tracks[track].payloadType;
      trackURL_ = m.uri;
    }
    char ssrc[9];
    std::snprintf(ssrc, sizeof ssrc, "%08X", static_cast<unsigned>(sh_.tracks[track].sound ? audioSsrc_ : ssrc_));
    std::string reported;
    if (transport->tcp) {
      reported = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(channel) + "-" + std::to_string(channel + 1);
    } else {
      reported = "RTP/AVP;unicast;client_port=" + std::to_string(transport->clientRTP) + "-" +
                 std::to_string(transport->clientRTCP);
      if (opts_.udpMode != UdpMode::kNoServerPort) {
        // The second port needs no query, because Open binds the pair next to each other.
        reported += ";server_port=" + std::to_string(link->Port()) + "-" + std::to_string(link->Port() + 1);
      }
    }
    reply(m, 200, {{"Transport", reported + ";ssrc=" + ssrc}, {"Session", sessionHeader(true)}});
  }

  // Replies first and starts the stream afterwards, so the reply is in the queue ahead of the
  // first interleaved packet. A repeated PLAY gets a reply but no second stream.
  void play(const Message& m) {
    if (!sessionMatches(m)) return reply(m, 454);
    if (baseURL_.empty()) baseURL_ = m.uri;
    Headers h{{"Session", session_}, {"Range", "npt=0.000-"}};
    std::string info;
    if (trackSetUp_) {
      // The same formula as in sendAccessUnit, applied to the next unit. The sequence number is
      // likewise the next one to be used.
      const auto ts = static_cast<std::uint32_t>(tsBase_ + auCount_ * 90000ULL / static_cast<std::uint64_t>(opts_.fps));
      info = "url=" + trackURL_ + ";seq=" + std::to_string(seq_) + ";rtptime=" + std::to_string(ts);
    }
    if (soundOn()) {
      // The sound's clock at the same media instant as the picture's.
      const auto ts = static_cast<std::uint32_t>(audioTsBase_ + auCount_ * sh_.audio.rate / static_cast<std::uint64_t>(opts_.fps));
      if (!info.empty()) info += ",";
      info += "url=" + audioURL_ + ";seq=" + std::to_string(audioSeq_) + ";rtptime=" + std::to_string(ts);
    }
    if (!info.empty()) h.emplace_back("RTP-Info", info);
    reply(m, 200, h);
    // Queued right behind the PLAY reply, where the client expects its next message or frame.
    if (opts_.malformed == Malformed::kGarbageAfterPlay) send("\x01\x02 this is neither RTSP nor RTP\r\n\r\n");
    const bool first = !everPlayed_;
    everPlayed_ = true;
    playing_ = true;
    // Set by the first PLAY alone; the stop times and the sound gap are measured from it across
    // pauses.
    if (first) playStart_ = Clock::now();
    // Silent: the session looks healthy, but no datagram ever leaves.
    const bool silent = (trackUDP_ || audioUDP_) && opts_.udpMode == UdpMode::kSilent;
    // streaming_ stays set until the coroutine has returned, so two streams cannot share the
    // counters.
    if ((trackSetUp_ || soundOn()) && !streaming_ && !silent) {
      streaming_ = true;
      asio::co_spawn(sock_.get_executor(), stream(shared_from_this()), asio::detached);
    }
    // Tied to the first PLAY, so each of these requests is sent at most once per connection.
    if (first && opts_.sendOptionsRequest) asio::co_spawn(sock_.get_executor(), ownRequest(shared_from_this(), "OPTIONS"), asio::detached);
    if (first && opts_.sendOtherRequest) asio::co_spawn(sock_.get_executor(), ownRequest(shared_from_this(), "ANNOUNCE"), asio::detached);
  }

  tcp::socket sock_;
  Shared& sh_;
  const Options& opts_;
  std::string eol_;
  asio::steady_timer wake_;
  asio::steady_timer streamTimer_;
  asio::steady_timer watchTimer_;
  std::deque<std::string> outq_;
  // Bytes in outq_ plus the chunk being written; the media senders compare it with kMaxQueued.
  std::size_t queued_ = 0;
  bool closed_ = false;
  // Set when the connection should end as soon as the queue is empty.
  bool closing_ = false;
  Clock::time_point lastRequest_;

  std::string session_;
  std::string baseURL_;
  std::string queryBase_;  // with --content-base-query
  // Scratch space behind the views shapePayload returns.
  std::vector<std::uint8_t> annexB_;
  std::string trackURL_;
  bool trackSetUp_ = false;
  bool trackUDP_ = false;
  std::shared_ptr<UdpLink> udp_;  // the H.264 media's, when it goes over UDP
  // All links since the last closeLinks(), while udp_ and audioUdp_ point at the ones in use.
  std::vector<std::shared_ptr<UdpLink>> links_;
  PacketShaper shaper_;
  bool playing_ = false;
  bool streaming_ = false;
  bool everPlayed_ = false;
  Clock::time_point playStart_;
  int nextChannel_ = 0;
  std::uint8_t channel_ = 0;
  std::uint8_t payloadType_ = 96;
  std::uint32_t ssrc_ = 0;
  std::uint16_t seq_ = 0;
  std::uint32_t tsBase_ = 0;
  // Access units that have come due, sent or not. It gives the media time and is not reset by a
  // pause, a loop or a new session.
  std::uint64_t auCount_ = 0;
  // The next unit of the clip. It wraps at the clip's end, unlike auCount_.
  std::size_t cursor_ = 0;
  std::uint32_t videoPackets_ = 0, videoOctets_ = 0;  // interleaved, for sender reports
  // The --audio media.
  bool audioSetUp_ = false;
  bool audioUDP_ = false;
  std::shared_ptr<UdpLink> audioUdp_;
  std::string audioURL_;
  std::uint8_t audioChannel_ = 2;
  std::uint8_t audioPT_ = 97;
  std::uint32_t audioSsrc_ = 0;
  std::uint16_t audioSeq_ = 0;
  bool gapped_ = false;  // the sound paused: its next packet opens a burst
  std::uint32_t audioTsBase_ = 0;
  // Sound packets that have come due, including skipped, lost and silent ones, so it gives the
  // sound's media time.
  std::uint64_t audioCount_ = 0;
  std::uint32_t audioPackets_ = 0, audioOctets_ = 0;
  // Fixed seed: a test that loses sound loses the same packets every run.
  std::mt19937 lossRng_{21};
  // This and the next field name one instant, as media time and as wall time. stream() sets both
  // at each start, before it sends anything.
  std::int64_t anchorMediaNs_ = 0;
  std::int64_t anchorWallNs_ = 0;
  int ownCSeq_ = 0;
};

// Ends when the acceptor is closed; a failed single accept is passed over so that one bad
// connection does not stop the camera.
asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, Shared& shared) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(kAwait);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;
    }
    // Without this, small replies and packets could wait in the system to be merged with later
    // data, which would upset the pacing.
    sock.set_option(tcp::no_delay(true));
    std::make_shared<Connection>(std::move(sock), shared)->Start();
  }
}

}  // namespace

// Runs until SIGINT or SIGTERM and then returns 0, or returns 1 at once when the address is
// unusable or the port cannot be opened.
int RunCamera(const Options& opts, const Clip& clip, const AudioClip& audio) {
  Shared shared{opts, clip, TracksFor(opts, audio), {}, audio, 0, {}};
  if (audio.codec != AudioCodec::kNone) {
    // The clip's length in sound samples, rounded to nearest by adding half the divisor: 50
    // pictures at 30 a second with 8000 Hz sound make 13333. It stays zero without sound.
    shared.loopSamples = (clip.units.size() * audio.rate + static_cast<std::uint64_t>(opts.fps) / 2) /
                         static_cast<std::uint64_t>(opts.fps);
  }
  const PacketizeOptions popts{1400, opts.stapA};
  // Done once here, so every connection reads the same payloads and none of them may change them.
  for (const auto& au : clip.units) shared.payloads.push_back(PacketizeAccessUnit(au, popts));

  // One thread runs this context, which is why Shared and the connections have no locks. It is
  // declared after `shared`, so coroutines still suspended at the end are destroyed while the
  // state they refer to exists.
  asio::io_context ioc(1);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(opts.host, ec);
  if (ec) {
    std::cerr << "vistrel-testcam: invalid listen host " << opts.host << ": " << ec.message() << "\n";
    return 1;
  }
  tcp::acceptor acceptor(ioc);
  const tcp::endpoint ep(addr, opts.port);
  // Each step is skipped once one has failed, so the message below reports the first error.
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "vistrel-testcam: cannot listen on " << opts.host << ":" << opts.port << ": " << ec.message() << "\n";
    return 1;
  }
  const bool v6 = addr.is_v6();
  // Printed after listen, so whoever waits for this line can connect at once. The port is read
  // from the socket, which gives the real number when the system was left to choose one.
  std::cout << "listening rtsp://" << (v6 ? "[" : "") << opts.host << (v6 ? "]" : "") << ":"
            << acceptor.local_endpoint().port() << opts.path << std::endl;

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  // The handler refers to locals by reference, which holds because run() below returns before they
  // go away. Stopping the context does not wait for open connections to finish.
  signals.async_wait([&](const boost::system::error_code& e, int) {
    if (e) return;
    acceptor.close();
    ioc.stop();
  });
  asio::co_spawn(ioc, acceptLoop(acceptor, shared), asio::detached);
  ioc.run();
  return 0;
}

}  // namespace vistrel::testcam

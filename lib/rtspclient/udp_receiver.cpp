#include "lib/rtspclient/udp_receiver.h"

#include <unistd.h>

#include <algorithm>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lib/rtspclient/connection.h"
#include "lib/rtspclient/datagram.h"

namespace vistrel::rtspclient {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

// How long a gap in the sequence is waited for before it counts as loss.
constexpr auto kReorderHold = std::chrono::milliseconds(50);
constexpr auto kReceiverReportPeriod = std::chrono::seconds(5);

}  // namespace

// RFC 3550 §11: RTP on an even port P, RTCP on P + 1; P drawn at random so
// that a new session does not meet the old one's late packets.
base::Result<std::pair<int, int>> UDPReceiver::Open(const asio::ip::address& local) {
  Close();
  boost::system::error_code ec;
  const auto family = local.is_v6() ? udp::v6() : udp::v4();
  std::random_device rd;
  std::uniform_int_distribution<int> pick(0, (65534 - 10000) / 2);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int p = 10000 + 2 * pick(rd);
    udp::socket rtp(ex_), rtcp(ex_);
    rtp.open(family, ec);
    if (!ec) rtp.bind(udp::endpoint(local, std::uint16_t(p)), ec);
    if (!ec) rtcp.open(family, ec);
    if (!ec) rtcp.bind(udp::endpoint(local, std::uint16_t(p + 1)), ec);
    if (ec) continue;
    // A larger socket buffer rides out bursts of a high-rate camera; the
    // kernel caps what it grants.
    rtp.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
    // Without the kernel's arrival times a datagram counts as arriving
    // when it is read.
    (void)EnableArrivalStamps(rtp.native_handle());
    rtp_.emplace(std::move(rtp));
    rtcp_.emplace(std::move(rtcp));
    ownSSRC_ = std::uniform_int_distribution<std::uint32_t>()(rd);
    return std::pair{p, p + 1};
  }
  return base::Fail("no free pair of UDP ports for RTP and RTCP");
}

// RFC 3550 §8.2 / RFC 2326 §15: only the camera's own address and the ports
// it announced may feed the stream; anything else could inject media.
void UDPReceiver::Expect(const asio::ip::address& camera, std::pair<int, int> serverPorts) {
  camRTP_ = udp::endpoint(camera, std::uint16_t(serverPorts.first));
  camRTCP_ = udp::endpoint(camera, std::uint16_t(serverPorts.second));
  reorder_.emplace(kMaxDatagram, kReorderHold);
}

UDPReceiver::~UDPReceiver() { Close(); }

void UDPReceiver::Close() {
  boost::system::error_code ec;
  if (rtp_) rtp_->close(ec);
  if (rtcp_) rtcp_->close(ec);
  if (quietFd_ >= 0) {
    ::close(quietFd_);
    quietFd_ = -1;
    quietCheck_.cancel();
  }
}

void UDPReceiver::Follow(UDPReceiver& leader, const base::Duration& pace) {
  pace_ = &pace;
  auto& f = leader.followers_;
  if (std::find(f.begin(), f.end(), this) == f.end()) f.push_back(this);
}

awaitable<void> UDPReceiver::OpenPath(std::uint8_t payloadType) {
  std::array<std::uint8_t, 12> rtp{};
  rtp[0] = 0x80;
  rtp[1] = payloadType & 0x7f;
  for (int i = 0; i < 4; ++i) rtp[8 + i] = std::uint8_t(ownSSRC_ >> (24 - 8 * i));
  co_await rtp_->async_send_to(asio::buffer(rtp), camRTP_, tuple_awaitable);
  auto rr = BuildReceiverReport(ownSSRC_, std::nullopt);
  co_await rtcp_->async_send_to(asio::buffer(rr.Bytes.data(), rr.Size), camRTCP_, tuple_awaitable);
}

awaitable<base::Error> UDPReceiver::Run(const Track& track, const ConsoleSink& console, const LossSink& lost) {
  auto end = co_await (receiveRTP(track.PayloadType, track.OnPacket, console, lost) ||
                       receiveRTCP(track.OnSenderReport) || sendReports());
  co_return std::visit([](auto& e) { return base::Error(e); }, end);
}

void UDPReceiver::heard(Clock::time_point at) {
  lastPacket_ = std::max(lastPacket_, at);
  anyPacket_ = true;
}

void UDPReceiver::deliver(std::span<const std::uint8_t> bytes, Clock::time_point arrival,
                          const PacketCallback& onPacket) {
  auto pkt = ParseRTP(bytes);
  if (!pkt) return;  // checked before it was held
  // Arrival in 90 kHz units, the H.264 clock (RFC 6184 §8.2.1), for jitter.
  auto ticks =
      std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(arrival.time_since_epoch()).count()) * 9 /
      100;
  stats_.OnPacket(pkt->SSRC, pkt->SequenceNumber, pkt->Timestamp, std::uint32_t(ticks));
  pkt->Arrival = arrival;
  if (onPacket) onPacket(*pkt);
}

// A high-rate camera fills the socket faster than one wake-up per datagram
// could take it: each readiness is drained with non-blocking receives, so
// the reactor is asked again only once the socket is empty. A burst is cut
// off now and then so that the rest of the executor gets its turn.
awaitable<base::Error> UDPReceiver::receiveRTP(std::uint8_t payloadType, const PacketCallback& onPacket,
                                               const ConsoleSink& console, const LossSink& lost) {
  boost::system::error_code ec;
  rtp_->non_blocking(true, ec);
  if (ec) co_return NetError("", ec);
  sink_ = Sink{payloadType, &onPacket, &console, &lost};
  struct Unset {
    std::optional<Sink>& s;
    ~Unset() { s.reset(); }
  } unset{sink_};
  while (quietFd_ < 0) {
    auto [wec] = co_await rtp_->async_wait(udp::socket::wait_read, tuple_awaitable);
    if (wec == asio::error::operation_aborted) co_return base::Error("terminated");
    if (wec) co_return NetError("", wec);
    drainFollowers();
    if (auto e = drain()) co_return *e;
    if (pace_ != nullptr && *pace_ > base::Duration::zero()) quieten();
  }
  while (true) {
    quietCheck_.expires_after(kQuietCheck);
    auto [wec] = co_await quietCheck_.async_wait(tuple_awaitable);
    if (wec || quietFd_ < 0) co_return base::Error("terminated");
    if (auto e = drain()) co_return *e;
  }
}

// Off the reactor the socket wakes nobody; a failure to take it off only
// leaves it waking as before.
void UDPReceiver::quieten() {
  boost::system::error_code ec;
  const int fd = rtp_->release(ec);
  if (!ec) quietFd_ = fd;
}

void UDPReceiver::drainFollowers() {
  // A follower's failure is its own run's to report, at its next check.
  for (auto* f : followers_) {
    if (f->quietFd_ >= 0 && f->sink_) (void)f->drain();
  }
}

int UDPReceiver::rtpDescriptor() { return quietFd_ >= 0 ? quietFd_ : rtp_->native_handle(); }

std::optional<base::Error> UDPReceiver::drain() {
  const Sink& sink = *sink_;
  constexpr int kMaxBurst = 256;
  for (int burst = 0; burst < kMaxBurst; ++burst) {
    auto buf = reorder_->Spare();
    const auto got = ReceiveStamped(rtpDescriptor(), buf);
    if (got.Error == asio::error::would_block || got.Error == asio::error::try_again) break;
    // ICMP errors from earlier sends surface here and say nothing about reception.
    if (got.Error == asio::error::connection_refused) continue;
    if (got.Error) return NetError("", got.Error);
    if (got.From != camRTP_) continue;
    const auto at = got.Arrival;
    heard(at);
    if (got.Size >= buf.size()) {
      (*sink.Console)("RTP packet is too big to be read with UDP");
      continue;
    }
    auto pkt = ParseRTP(buf.first(got.Size));
    if (!pkt) {
      (*sink.Console)(pkt.error().Message());
      continue;
    }
    if (pkt->PayloadType != sink.PayloadType) {
      (*sink.Console)(fmt::format("received RTP packet with unknown payload type: {}", pkt->PayloadType));
      continue;
    }
    const PacketCallback& onPacket = *sink.OnPacket;
    reorder_->Push(
        pkt->SequenceNumber, got.Size, at,
        [this, at, &onPacket](std::span<const std::uint8_t> b) { deliver(b, at, onPacket); }, *sink.Lost);
  }
  return std::nullopt;
}

awaitable<base::Error> UDPReceiver::receiveRTCP(const SenderReportCallback& onReport) {
  udp::endpoint from;
  while (true) {
    auto [ec, n] = co_await rtcp_->async_receive_from(asio::buffer(rtcpBuf_), from, tuple_awaitable);
    if (ec == asio::error::operation_aborted) co_return base::Error("terminated");
    if (ec == asio::error::connection_refused) continue;
    if (ec) co_return NetError("", ec);
    if (from != camRTCP_) continue;
    heard(Clock::now());
    if (auto sr = FindSenderReport(std::span<const std::uint8_t>(rtcpBuf_.data(), n))) {
      lastSR_ = sr->CompactNTP();
      lastSRAt_ = lastPacket_;
      if (onReport) onReport(*sr);
    }
  }
}

// RFC 3550 §6.4.2; the fixed period stands in for §6.2's computed interval,
// which with one sender and one receiver comes out at its 5 s minimum.
awaitable<base::Error> UDPReceiver::sendReports() {
  asio::steady_timer t(ex_);
  while (true) {
    t.expires_after(kReceiverReportPeriod);
    co_await t.async_wait(tuple_awaitable);
    std::optional<ReceiverStats::Block> block;
    if (stats_.Started()) {
      block = stats_.TakeBlock();
      if (lastSR_) {
        block->LSR = *lastSR_;
        auto since = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - lastSRAt_).count();
        block->DLSR = std::uint32_t(std::uint64_t(since) * 65536 / 1000000);
      }
    }
    auto rr = BuildReceiverReport(ownSSRC_, block);
    co_await rtcp_->async_send_to(asio::buffer(rr.Bytes.data(), rr.Size), camRTCP_, tuple_awaitable);
  }
}

}  // namespace vistrel::rtspclient

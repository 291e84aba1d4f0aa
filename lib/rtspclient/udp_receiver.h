#pragma once
// The UDP side of a set-up media: RTP on an even port and RTCP on the one
// above it (RFC 3550 §11). Datagrams count only from the camera's address
// and the ports it announced; RTP is put back in sequence before it is
// handed on, and reception goes back to the camera in receiver reports.
// Each datagram carries the time the kernel took it in, so that a socket
// read late still gives its packets their true arrival.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/base/duration.h"
#include "lib/base/error.h"
#include "lib/rtspclient/console.h"
#include "lib/rtspclient/reorder.h"
#include "lib/rtspclient/rtcp.h"
#include "lib/rtspclient/session.h"

namespace vistrel::rtspclient {

class UDPReceiver {
 public:
  using Clock = std::chrono::steady_clock;
  using udp = boost::asio::ip::udp;

  // A datagram of this size or more does not fit an Ethernet MTU with its
  // IP and UDP headers; receiving into a buffer of exactly this size lets a
  // truncated read show it.
  static constexpr std::size_t kMaxDatagram = 1473;

  // How often a quiet receiver reads its socket itself, when the one it
  // follows has not woken to read it meanwhile.
  static constexpr auto kQuietCheck = std::chrono::milliseconds(200);

  explicit UDPReceiver(boost::asio::any_io_executor ex) : ex_(std::move(ex)), quietCheck_(ex_) {}
  ~UDPReceiver();
  UDPReceiver(const UDPReceiver&) = delete;
  UDPReceiver& operator=(const UDPReceiver&) = delete;

  // Binds a free pair of ports on `local`, the address the RTSP connection
  // uses, since that is where the camera will send; returns the pair.
  base::Result<std::pair<int, int>> Open(const boost::asio::ip::address& local);
  // From now on only datagrams from `camera` and these ports count.
  void Expect(const boost::asio::ip::address& camera, std::pair<int, int> serverPorts);
  // One empty RTP packet and one empty receiver report, so that NATs and
  // firewalls on the way let the camera's packets in.
  boost::asio::awaitable<void> OpenPath(std::uint8_t payloadType);
  // Receives until a socket fails or is closed ("terminated"): RTP of the
  // track's payload type to its OnPacket, in order; sender reports noted
  // and handed to its OnSenderReport; a receiver report every 5 s. Lines
  // about refused datagrams go to `console`, gaps given up on to `lost`.
  boost::asio::awaitable<base::Error> Run(const Track& track, const ConsoleSink& console, const LossSink& lost);
  void Close();

  // A camera's sound sends a datagram every 20 ms or so, and woken for
  // each the program spent as much again as on the picture. So a receiver
  // that follows goes quiet once `pace` (Session::SetReadPace) turns
  // positive: its socket leaves the reactor, what lands waits in the
  // kernel, and it is read whenever the receiver it follows wakes (just
  // before that one's own datagrams, so that what came first is handed on
  // first) and at least every kQuietCheck. `leader` outlives both runs.
  void Follow(UDPReceiver& leader, const base::Duration& pace);

  bool AnyPacket() const { return anyPacket_; }
  Clock::time_point LastPacket() const { return lastPacket_; }

 private:
  boost::asio::awaitable<base::Error> receiveRTP(std::uint8_t payloadType, const PacketCallback& onPacket,
                                                 const ConsoleSink& console, const LossSink& lost);
  boost::asio::awaitable<base::Error> receiveRTCP(const SenderReportCallback& onReport);
  boost::asio::awaitable<base::Error> sendReports();
  // What the running receiveRTP hands its packets to, for a read that
  // the leader starts.
  struct Sink {
    std::uint8_t PayloadType = 0;
    const PacketCallback* OnPacket = nullptr;
    const ConsoleSink* Console = nullptr;
    const LossSink* Lost = nullptr;
  };
  // Reads what the socket holds without waiting (a burst at most), for
  // sink_, which is set.
  std::optional<base::Error> drain();
  void drainFollowers();
  void quieten();
  int rtpDescriptor();
  void deliver(std::span<const std::uint8_t> bytes, Clock::time_point arrival, const PacketCallback& onPacket);
  void heard(Clock::time_point at);

  boost::asio::any_io_executor ex_;
  std::optional<udp::socket> rtp_, rtcp_;
  udp::endpoint camRTP_, camRTCP_;
  std::optional<ReorderBuffer> reorder_;
  std::array<std::uint8_t, 2048> rtcpBuf_{};
  ReceiverStats stats_;
  std::uint32_t ownSSRC_ = 0;
  std::optional<std::uint32_t> lastSR_;
  Clock::time_point lastSRAt_;
  bool anyPacket_ = false;
  Clock::time_point lastPacket_;

  const base::Duration* pace_ = nullptr;  // set by Follow
  std::vector<UDPReceiver*> followers_;
  std::optional<Sink> sink_;  // while receiveRTP runs
  int quietFd_ = -1;          // the RTP socket, once out of the reactor
  boost::asio::steady_timer quietCheck_;
};

}  // namespace vistrel::rtspclient

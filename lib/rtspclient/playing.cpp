/*
 * Runs a playing session as coroutines side by side until the first of them returns, and gives
 * back its error as the reason. The reader passes frames to the sink and queues answers to the
 * camera; keep-alives join the same queue, which the writer sends one message at a time. Once a
 * second, liveness weighs the arrival times noted by the reader and the UDP receivers. The
 * coroutines share the members without locks, so they must run on one thread or strand.
 */
#include "lib/rtspclient/playing.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/rtspclient/connection.h"
#include "lib/rtspclient/liveness.h"

namespace vistrel::rtspclient {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
// Gives a wait's error code back as a value instead of throwing, since enqueue wakes the writer by
// cancelling its wait.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

template <class V>
base::Error first(V&& v) {
  return std::visit([](auto& e) { return base::Error(e); }, v);
}

}  // namespace

PlayingPhase::PlayingPhase(asio::any_io_executor ex, ControlChannel& chan, SettledTransport& transport,
                           const std::vector<Track>& tracks, FrameSink onFrame, ConsoleSink console, LossSink lost,
                           Setting setting, const base::Duration& readPace)
    : chan_(chan),
      transport_(transport),
      tracks_(tracks),
      onFrame_(std::move(onFrame)),
      console_(std::move(console)),
      lost_(std::move(lost)),
      setting_(std::move(setting)),
      readPace_(readPace),
      lastFrame_(setting_.Answered),
      writeWake_(std::move(ex), asio::steady_timer::time_point::max()) {}

awaitable<base::Error> PlayingPhase::Run() {
  if (auto* udp = std::get_if<UDPPath>(&transport_)) {
    // The first track, the picture, leads: the others go quiet behind it
    // once the pace is set.
    for (std::size_t i = 1; i < udp->Receivers.size(); ++i) udp->Receivers[i]->Follow(*udp->Receivers[0], readPace_);
    // A returned error counts as success for `||`, which then cancels the other coroutines.
    co_return first(co_await (reader() || writer() || liveness() || keepAlive() || receiveUDP(*udp, 0)));
  }
  co_return first(co_await (reader() || writer() || liveness() || keepAlive()));
}

// Every track's receiver at once; the first to end ends them all.
awaitable<base::Error> PlayingPhase::receiveUDP(UDPPath& path, std::size_t from) {
  // The number of tracks is known only at run time, so `||` is nested by recursion: three
  // receivers run as 0 || (1 || 2). There must be at least one.
  const Track& t = tracks_[from];
  auto& rx = *path.Receivers[from];
  if (from + 1 == path.Receivers.size()) co_return co_await rx.Run(t, console_, lost_);
  co_return first(co_await (rx.Run(t, console_, lost_) || receiveUDP(path, from + 1)));
}

void PlayingPhase::enqueue(std::string msg) {
  outQueue_.push_back(std::move(msg));
  // Without a pending wait this does nothing; the writer checks the queue again before it waits,
  // so no message is missed.
  writeWake_.cancel();
}

void PlayingPhase::sendKeepAlive(bool repeated) {
  Request req = chan_.Make(chan_.GetParameterSupported() ? "GET_PARAMETER" : "OPTIONS", setting_.BaseURL);
  // Make has just taken this CSeq; it must be read before another request takes the next.
  keepAlives_.Sent(chan_.Requests().LastCSeq(), repeated);
  enqueue(req.Serialize());
}

awaitable<base::Error> PlayingPhase::reader() {
  const bool interleaved = std::holds_alternative<InterleavedTransport>(transport_);
  // Media set up over UDP arrives there only; stray frames would break its order.
  const FrameSink take = [this, interleaved](const InterleavedFrame& f) {
    if (!interleaved) return;
    // Only frames renew this time; replies to keep-alives do not.
    lastFrame_ = Clock::now();
    onFrame_(f);
  };
  while (true) {
    Inbound in = chan_.Drain(take);
    for (auto& answer : in.Answers) enqueue(std::move(answer));
    if (in.Error) co_return *in.Error;
    if (in.Reply) {
      if (keepAlives_.ShouldRepeat(*in.Reply)) {
        if (auto again = chan_.Requests().Answer(*in.Reply, chan_.AuthURL(), true); again && *again) {
          sendKeepAlive(true);
        }
      }
      continue;
    }
    auto e = co_await readMore(interleaved);
    if (e) co_return *e;
  }
}

// Media is read on a fixed beat, each read taking what gathered since the
// last; a connection that carries only replies is read as they come.
awaitable<std::optional<base::Error>> PlayingPhase::readMore(bool interleaved) {
  if (!interleaved || readPace_ <= base::Duration::zero()) co_return co_await chan_.Conn().Fill(std::nullopt);
  // Counting from when the last read was due keeps the beat from drifting; after a stall it
  // restarts from now. At a pace of 40 ms with the last read due at 100, a call at 110 gives 140,
  // one at 170 gives 170.
  lastTake_ = std::max(lastTake_ + readPace_, Clock::now());
  co_return co_await chan_.Conn().Take(lastTake_);
}

awaitable<base::Error> PlayingPhase::writer() {
  while (true) {
    while (!outQueue_.empty()) {
      // The message stays in the queue while it is written; push_back on a deque leaves references
      // to it valid.
      if (auto e = co_await chan_.Conn().Write(outQueue_.front())) co_return *e;
      outQueue_.pop_front();
    }
    writeWake_.expires_at(asio::steady_timer::time_point::max());
    co_await writeWake_.async_wait(tuple_awaitable);
  }
}

awaitable<base::Error> PlayingPhase::liveness() {
  asio::steady_timer t(co_await asio::this_coro::executor);
  const auto* udp = std::get_if<UDPPath>(&transport_);
  while (true) {
    t.expires_after(std::chrono::seconds(1));
    co_await t.async_wait(tuple_awaitable);
    LivenessFacts facts{udp ? Protocol::UDP : Protocol::TCP, setting_.Automatic, false, setting_.PlayAt, lastFrame_,
                        {}};
    if (udp) {
      for (const auto& rx : udp->Receivers) {
        // The tracks are judged together, so one that still receives hides another that has gone
        // silent.
        facts.AnyUDPPacket |= rx->AnyPacket();
        facts.LastUDPPacket = std::max(facts.LastUDPPacket, rx->LastPacket());
      }
    }
    switch (CheckLiveness(facts, Clock::now(), setting_.ReadTimeout)) {
      case Liveness::Alive: break;
      case Liveness::SwitchToTCP: co_return base::WithDetail<SwitchToTCP>("switch to TCP");
      case Liveness::TCPTimeout: co_return TimeoutError("TCP timeout");
      case Liveness::UDPTimeout: co_return TimeoutError("UDP timeout");
    }
  }
}

awaitable<base::Error> PlayingPhase::keepAlive() {
  // Worked out once, on entry: a session timeout that changes later does not alter the period.
  const base::Duration period = KeepAlivePeriod(chan_.Requests().SessionTimeout());
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (true) {
    t.expires_after(period);
    co_await t.async_wait(tuple_awaitable);
    sendKeepAlive(false);
  }
}

}  // namespace vistrel::rtspclient

#pragma once
// Puts UDP-borne RTP packets back into sequence order (RFC 3550 §A.1 allows
// for misordering) without copying them: datagrams are received straight
// into a buffer that the ring then keeps by exchanging it for a free one.
// A gap is waited for until the ring fills or the oldest held packet has
// waited `hold`; then the missing packets are counted lost.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vistrel::rtspclient {

class ReorderBuffer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kSlots = 64;

  ReorderBuffer(std::size_t packetBytes, Clock::duration hold);

  // Where the next datagram is to be received.
  std::span<std::uint8_t> Spare() { return {spare_.get(), packetBytes_}; }

  // The first `n` bytes of Spare() hold the packet numbered `seq`, arrived
  // at `now`. Calls deliver(span) for every packet now due, in order, and
  // lost(count) ahead of the first packet delivered after a gap given up.
  template <class Deliver, class Lost>
  void Push(std::uint16_t seq, std::size_t n, Clock::time_point now, Deliver&& deliver, Lost&& lost);

  std::size_t Held() const { return held_; }

 private:
  struct Slot {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
    bool full = false;
  };
  Slot& slot(std::uint16_t seq) { return slots_[seq % kSlots]; }

  // Delivers the run of held packets that starts at expected_.
  template <class Deliver>
  void deliverRun(Deliver& deliver);
  // Gives the gap at expected_ up: counts it lost and delivers what follows.
  template <class Deliver, class Lost>
  void skipGap(Deliver& deliver, Lost& lost);

  std::size_t packetBytes_;
  Clock::duration hold_;
  std::unique_ptr<std::uint8_t[]> spare_;
  std::vector<Slot> slots_;
  bool started_ = false;
  std::uint16_t expected_ = 0;
  std::size_t held_ = 0;
  Clock::time_point waitingSince_;
};

template <class Deliver>
void ReorderBuffer::deliverRun(Deliver& deliver) {
  while (held_ > 0 && slot(expected_).full) {
    Slot& s = slot(expected_);
    s.full = false;
    --held_;
    ++expected_;
    deliver(std::span<const std::uint8_t>(s.data.get(), s.size));
  }
}

template <class Deliver, class Lost>
void ReorderBuffer::skipGap(Deliver& deliver, Lost& lost) {
  std::uint64_t missing = 0;
  while (held_ > 0 && !slot(expected_).full) {
    ++missing;
    ++expected_;
  }
  if (missing > 0) lost(missing);
  deliverRun(deliver);
}

template <class Deliver, class Lost>
void ReorderBuffer::Push(std::uint16_t seq, std::size_t n, Clock::time_point now, Deliver&& deliver, Lost&& lost) {
  if (!started_) {
    started_ = true;
    expected_ = seq;
  }
  auto d = std::int16_t(std::uint16_t(seq - expected_));
  if (d < 0) {
    // Late or repeated: its place has passed. Far behind means the sender
    // started over; everything held is then flushed and we follow it.
    if (d > -std::int16_t(kSlots)) return;
    while (held_ > 0) skipGap(deliver, lost);
    expected_ = seq;
    d = 0;
  }
  if (std::size_t(d) >= kSlots) {
    // Too far ahead to hold: every gap before it is given up.
    while (held_ > 0) skipGap(deliver, lost);
    if (auto missing = std::uint16_t(seq - expected_); missing > 0) lost(std::uint64_t(missing));
    expected_ = seq;
    d = 0;
  }
  if (d == 0) {
    ++expected_;
    deliver(std::span<const std::uint8_t>(spare_.get(), n));
    deliverRun(deliver);
    if (held_ > 0) waitingSince_ = now;
  } else {
    Slot& s = slot(seq);
    if (s.full) return;  // a duplicate of a held packet
    s.data.swap(spare_);
    s.size = n;
    s.full = true;
    if (held_++ == 0) waitingSince_ = now;
  }
  if (held_ > 0 && now - waitingSince_ >= hold_) {
    skipGap(deliver, lost);
    waitingSince_ = now;
  }
}

}  // namespace vistrel::rtspclient

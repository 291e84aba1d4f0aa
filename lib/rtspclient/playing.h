#pragma once
// A session while it plays: what arrives on the RTSP connection (frames,
// replies to keep-alives, the camera's own requests), what goes out on it
// (keep-alives, answers), the UDP receivers when media comes that way, and
// whether the camera is still heard. It exists only between PLAY and the
// session's end, so everything it uses exists as long as it does. Run ends
// with the reason the session ends, or with SwitchToTCP when the automatic
// choice hears nothing over UDP.

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/base/duration.h"
#include "lib/base/error.h"
#include "lib/base/url.h"
#include "lib/rtspclient/console.h"
#include "lib/rtspclient/control_channel.h"
#include "lib/rtspclient/keep_alive.h"
#include "lib/rtspclient/negotiation.h"
#include "lib/rtspclient/session.h"

namespace vistrel::rtspclient {

// The liveness test asks for the switch to TCP with this detail.
struct SwitchToTCP : base::ErrorDetail {};

class PlayingPhase {
 public:
  using Clock = std::chrono::steady_clock;

  struct Setting {
    base::URL BaseURL;  // where keep-alives go
    bool Automatic = false;
    base::Duration ReadTimeout{};
    Clock::time_point PlayAt;     // when PLAY went out
    Clock::time_point Answered;   // when its reply came
  };

  // `onFrame` takes the interleaved frames of the tracks; `tracks` gives the
  // UDP receivers their payload types and callbacks. `readPace` is the
  // session's least time between reads (Session::SetReadPace),
  // read as it changes.
  PlayingPhase(boost::asio::any_io_executor ex, ControlChannel& chan, SettledTransport& transport,
               const std::vector<Track>& tracks, FrameSink onFrame, ConsoleSink console, LossSink lost,
               Setting setting, const base::Duration& readPace);

  boost::asio::awaitable<base::Error> Run();

 private:
  boost::asio::awaitable<base::Error> reader();
  boost::asio::awaitable<std::optional<base::Error>> readMore(bool interleaved);
  boost::asio::awaitable<base::Error> writer();
  boost::asio::awaitable<base::Error> liveness();
  boost::asio::awaitable<base::Error> keepAlive();
  boost::asio::awaitable<base::Error> receiveUDP(UDPPath& path, std::size_t from);
  void enqueue(std::string msg);
  void sendKeepAlive(bool repeated);

  ControlChannel& chan_;
  SettledTransport& transport_;
  const std::vector<Track>& tracks_;
  FrameSink onFrame_;
  ConsoleSink console_;
  LossSink lost_;
  Setting setting_;
  const base::Duration& readPace_;
  Clock::time_point lastTake_;  // when the last paced read was due
  Clock::time_point lastFrame_;  // last bytes read on the RTSP connection
  KeepAliveTracker keepAlives_;
  std::deque<std::string> outQueue_;
  boost::asio::steady_timer writeWake_;
};

}  // namespace vistrel::rtspclient

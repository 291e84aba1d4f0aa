#pragma once
// The connection to a camera: one TCP stream, with TLS over it for rtsps,
// and the bytes read from it that no message has taken yet. Every operation
// is bounded by its deadline: dialling, the handshake and reads by the read
// timeout, writes by the write timeout. Failures carry their facts as typed
// details (the system's error code, our own deadline, TLS).

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "lib/base/duration.h"
#include "lib/base/error.h"
#include "lib/rtspclient/session.h"

namespace vistrel::rtspclient {

class Connection {
 public:
  using Clock = std::chrono::steady_clock;
  using tcp = boost::asio::ip::tcp;

  struct Settings {
    base::Duration ReadTimeout{};
    base::Duration WriteTimeout{};
    std::string ExtraCAFile;
    Resolver Resolve;  // unset: ResolveHost
  };

  Connection(boost::asio::any_io_executor ex, Settings settings);

  // Dials `address` (host ":" port; an IPv6 host with or without brackets)
  // for `scheme`, "rtsp" or "rtsps" (anything else fails here). The name
  // lookup, the connect and the TLS handshake each have the read timeout;
  // a cancelled lookup fails at once with CanceledError.
  boost::asio::awaitable<std::optional<base::Error>> Dial(const std::string& scheme, const std::string& address);
  // Writes all of `data` within the write timeout.
  boost::asio::awaitable<std::optional<base::Error>> Write(const std::string& data);
  // Writes what the socket takes at once and gives up on the rest: for a
  // last message on the way out, which must never hold up the close.
  void TryWrite(const std::string& data);
  // Reads more into the buffer: until `deadline` ("request timed out" after
  // it), or without one while the stream plays and liveness is watched
  // elsewhere.
  boost::asio::awaitable<std::optional<base::Error>> Fill(std::optional<Clock::time_point> deadline);
  // Paced reading: waits until `due`, then reads what has gathered without
  // waiting for more (perhaps nothing); when the last Take filled the
  // buffer, it reads on at once. Until the next Fill the kernel holds its
  // wake-ups for the socket, so what lands meanwhile costs none. Through
  // TLS, whose reads end at a record's end, it is Fill.
  boost::asio::awaitable<std::optional<base::Error>> Take(Clock::time_point due);

  // What has been read and not yet consumed.
  std::span<const std::uint8_t> Buffered() const { return {buf_.data(), len_}; }
  void Consume(std::size_t n);

  bool IsOpen() const;
  void Close();
  std::optional<tcp::endpoint> Local() const;
  std::optional<tcp::endpoint> Remote() const;

 private:
  using TLSStream = boost::asio::ssl::stream<tcp::socket>;

  boost::asio::awaitable<base::Result<std::vector<boost::asio::ip::address>>> lookup(const std::string& host,
                                                                                      const std::string& shown);
  tcp::socket* socket();
  const tcp::socket* socket() const;
  std::optional<base::Error> makeRoom();
  void setQuiet(bool quiet);

  boost::asio::any_io_executor ex_;
  Settings settings_;
  std::optional<boost::asio::ssl::context> ssl_;
  // Plain and TLS streams behind one interface, as one connection is either.
  std::variant<std::monostate, tcp::socket, TLSStream> stream_;
  std::vector<std::uint8_t> buf_;
  std::size_t len_ = 0;
  bool quiet_ = false;  // the socket's low-water mark is raised for Take
  bool more_ = false;   // the last Take filled the buffer
};

// Short texts for network failures; the decision about their kind is made
// from the error code that travels with them, never from this text.
std::string NetErrorText(const boost::system::error_code& ec);
// `context` followed by the failure's text, carrying its error code.
base::Error NetError(std::string_view context, const boost::system::error_code& ec);
// One of our own deadlines ran out.
base::Error TimeoutError(std::string text);

}  // namespace vistrel::rtspclient

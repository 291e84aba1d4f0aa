#pragma once
// The control channel to a camera: the connection, each request with its
// answer (answering one authentication challenge, and the camera's own
// OPTIONS meanwhile), OPTIONS and DESCRIBE with their redirects, and the
// last TEARDOWN. A failure of the connection itself (a timeout, a broken
// stream, bytes that cannot be read) leaves the channel broken: TEARDOWN
// goes best-effort, the connection closes, and the failure is kept.

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "lib/base/duration.h"
#include "lib/base/error.h"
#include "lib/base/url.h"
#include "lib/rtspclient/connection.h"
#include "lib/rtspclient/description.h"
#include "lib/rtspclient/inbound.h"
#include "lib/rtspclient/message.h"
#include "lib/rtspclient/requester.h"
#include "lib/rtspclient/session.h"

namespace vistrel::rtspclient {

class ControlChannel {
 public:
  ControlChannel(boost::asio::any_io_executor ex, const SessionSettings& settings, base::Duration readTimeout,
                 base::Duration writeTimeout);

  // OPTIONS then DESCRIBE at `u`, following up to 5 redirects, each to a
  // fresh connection. `u`'s user information answers challenges from now on.
  // The caller keeps `start` alive until the call returns.
  boost::asio::awaitable<base::Result<Description>> Describe(const base::URL& start);
  // One request and its reply; interleaved frames that come first go to
  // `onFrame`. Dials first when the connection is closed.
  boost::asio::awaitable<base::Result<Response>> RoundTrip(std::string method, const base::URL& u, Headers extra,
                                                           const FrameSink& onFrame);

  // What the camera sent since, up to its next response (for the playing
  // phase, which reads and writes on its own).
  Inbound Drain(const FrameSink& onFrame);
  Request Make(std::string method, const base::URL& u) { return requests_.Make(std::move(method), u); }
  Connection& Conn() { return conn_; }
  Requester& Requests() { return requests_; }
  const base::URL& AuthURL() const { return authURL_; }
  bool GetParameterSupported() const { return getParameterSupported_; }

  // Where TEARDOWN goes, once something is set up.
  void SetSessionURL(base::URL u) { sessionURL_ = std::move(u); }
  // TEARDOWN without waiting (RFC 2326 §10.7: it frees the camera's
  // resources; the reply is not worth waiting for), then the connection
  // closes. A later request starts a new connection with no session.
  void Hangup();
  // The failure that broke the channel, if one did.
  const std::optional<base::Error>& Broken() const { return broken_; }

  std::optional<boost::asio::ip::address> Local() const;
  std::optional<boost::asio::ip::address> Peer() const;

 private:
  boost::asio::awaitable<base::Result<Response>> exchange(std::string method, const base::URL& u, Headers extra,
                                                          const FrameSink& onFrame);
  boost::asio::awaitable<base::Result<Response>> optionsThenDescribe(const base::URL& u);
  base::Result<Response> fail(base::Error err);

  Connection conn_;
  Requester requests_;
  std::string userAgent_;
  base::Duration readTimeout_;
  std::string address_;  // host ":" port now dialled
  base::URL authURL_;    // where the credentials come from
  std::optional<base::URL> sessionURL_;
  bool optionsBeforeEach_ = false;
  bool getParameterSupported_ = false;
  std::optional<base::Error> broken_;
};

bool IsBadStatus(int code);
// "bad status code: 404 (Not Found)", with the status as a typed detail.
base::Error BadStatus(const Response& r, std::string method);

}  // namespace vistrel::rtspclient

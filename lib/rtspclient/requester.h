#pragma once
// What every request to the camera carries, and the answer to its
// challenges: CSeq counting up, the User-Agent, the Session header once the
// camera has given one, and Authorization once a challenge has been
// answered (RFC 2326 §12, RFC 7616). Pure: the session does the I/O.

#include <optional>
#include <string>

#include "lib/base/error.h"
#include "lib/base/url.h"
#include "lib/rtspclient/auth.h"
#include "lib/rtspclient/message.h"

namespace vistrel::rtspclient {

class Requester {
 public:
  explicit Requester(std::string userAgent) : userAgent_(std::move(userAgent)) {}

  // A request to `u`, whose user information is never sent.
  Request Make(std::string method, const base::URL& u);
  // Takes the session id and timeout from a reply.
  void Read(const Response& res);

  // Whether a 401 reply to a request for `u` is answered by sending the
  // request once more, with the reply's challenge (RFC 2326 §D): only with
  // credentials in `u`, and only the first challenge, a stale nonce (RFC
  // 7616 §3.3), or any challenge when `renew` (after PLAY cameras rotate
  // nonces). Fails when the challenge offers nothing usable.
  base::Result<bool> Answer(const Response& res, const base::URL& u, bool renew);

  // A new connection: no session, and the next challenge answered afresh.
  void Reset();

  int LastCSeq() const { return cseq_; }
  const std::string& SessionID() const { return sessionID_; }
  int SessionTimeout() const { return sessionTimeout_; }

 private:
  std::string userAgent_;
  int cseq_ = 0;
  std::string sessionID_;
  int sessionTimeout_ = 0;
  std::optional<Authenticator> auth_;
};

}  // namespace vistrel::rtspclient

#pragma once
// Keep-alives for a playing session (pure): how often, and what a reply
// means. RFC 2326 §12.37 lets the camera end a session after `timeout`
// seconds of silence, so one goes a few seconds before that. Their replies
// are not waited for, but a 401 to one says that the camera rotated its
// nonce, which cameras do after PLAY whether stale or not: the keep-alive
// goes again at once with the new challenge. A 401 to that repeat leaves
// the stream to run for as long as the camera sends.

#include <optional>

#include "lib/base/duration.h"
#include "lib/rtspclient/message.h"

namespace vistrel::rtspclient {

// `sessionTimeout` in seconds as the camera gave it; 0 when it gave none.
base::Duration KeepAlivePeriod(int sessionTimeout);

class KeepAliveTracker {
 public:
  void Sent(int cseq, bool repeated) { last_ = Last{cseq, repeated}; }
  // Whether `res` is a 401 to the last keep-alive, which was not a repeat.
  bool ShouldRepeat(const Response& res) const;

 private:
  struct Last {
    int cseq = 0;
    bool repeated = false;
  };
  std::optional<Last> last_;
};

}  // namespace vistrel::rtspclient

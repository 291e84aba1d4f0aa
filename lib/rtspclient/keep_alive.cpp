/*
 * Works out the keep-alive interval, and matches a reply by CSeq to the last keep-alive recorded
 * through Sent.
 */
#include "lib/rtspclient/keep_alive.h"

#include <algorithm>
#include <charconv>
#include <chrono>

namespace vistrel::rtspclient {

base::Duration KeepAlivePeriod(int sessionTimeout) {
  using std::chrono::seconds;
  if (sessionTimeout <= 0) return seconds(30);
  // A timeout of 60 gives 55 seconds; 3 would give -2 and is raised to 1.
  return std::max<base::Duration>(seconds(sessionTimeout) - seconds(5), seconds(1));
}

bool KeepAliveTracker::ShouldRepeat(const Response& res) const {
  if (res.StatusCode != 401 || !last_ || last_->repeated) return false;
  auto text = res.Header.Get("CSeq");
  if (!text) return false;
  int cseq = -1;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), cseq);
  return ec == std::errc() && end == text->data() + text->size() && cseq == last_->cseq;
}

}  // namespace vistrel::rtspclient

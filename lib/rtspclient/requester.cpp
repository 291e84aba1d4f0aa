/*
 * Builds requests from the state that earlier replies left behind: Read stores the session id and
 * timeout, and Answer stores the authenticator with which the next Make signs.
 */
#include "lib/rtspclient/requester.h"

#include "lib/rtspclient/transport_header.h"

namespace vistrel::rtspclient {
namespace {

// Works on a copy, so the caller's URL keeps the credentials that Answer needs.
std::string requestURI(base::URL u) {
  u.hasUser = false;
  u.username.clear();
  u.password.clear();
  u.hasPassword = false;
  u.fragment.clear();
  u.rawFragment.clear();
  return u.String();
}

}  // namespace

Request Requester::Make(std::string method, const base::URL& u) {
  Request req{std::move(method), requestURI(u), {}, ""};
  req.Header.Add("CSeq", std::to_string(++cseq_));
  req.Header.Add("User-Agent", userAgent_);
  if (!sessionID_.empty()) req.Header.Add("Session", sessionID_);
  if (auth_) req.Header.Add("Authorization", auth_->Authorization(req.Method, req.URI));
  return req;
}

void Requester::Read(const Response& res) {
  auto s = res.Header.Get("Session");
  if (!s) return;
  auto sh = ParseSessionHeader(*s);
  sessionID_ = sh.ID;
  // Later replies often repeat the id without the timeout; keep the one given.
  if (sh.TimeoutSeconds > 0) sessionTimeout_ = sh.TimeoutSeconds;
}

base::Result<bool> Requester::Answer(const Response& res, const base::URL& u, bool renew) {
  if (res.StatusCode != 401 || !u.hasUser) return false;
  const auto challenges = res.Header.GetAll("WWW-Authenticate");
  // A repeated 401 stops here unless the nonce is stale, so refused credentials are not sent over
  // and over.
  if (auth_ && !renew && !IsStale(challenges)) return false;
  auto a = Authenticator::New(challenges, u.username, u.password);
  if (!a) return base::FailWrap("unable to setup authentication", a.error());
  auth_ = std::move(*a);
  return true;
}

// CSeq goes on counting, and the last session timeout is kept.
void Requester::Reset() {
  sessionID_.clear();
  auth_.reset();
}

}  // namespace vistrel::rtspclient

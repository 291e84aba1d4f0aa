#pragma once
// Answers to WWW-Authenticate challenges: Basic (RFC 7617) and Digest
// (RFC 7616, MD5 or SHA-256), computed without qop as RTSP cameras expect
// (RFC 2326 §D.2 keeps to the RFC 2069 form).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace vistrel::rtspclient {

struct Challenge {
  std::string Scheme;  // as written
  std::vector<std::pair<std::string, std::string>> Params;  // names lower-cased
  std::string_view Param(std::string_view name) const;
};

// Every challenge in one WWW-Authenticate value (a value may hold several).
std::vector<Challenge> ParseChallenges(std::string_view value);

class Authenticator {
 public:
  // Picks a scheme from the challenges of a 401 reply: the first usable one,
  // except that a later Digest beats Basic and a later SHA-256 Digest beats
  // an MD5 one. Fails with "no authentication methods available".
  static base::Result<Authenticator> New(const std::vector<std::string_view>& wwwAuthenticate,
                                         std::string user, std::string pass);

  // The Authorization value for one request.
  std::string Authorization(std::string_view method, std::string_view uri) const;

  bool IsDigest() const { return digest_; }

 private:
  bool digest_ = false;
  bool sha256_ = false;
  std::string algorithm_;  // as the camera wrote it, echoed back
  std::string realm_, nonce_, opaque_;
  std::string user_, pass_;
};

// Lower-case hex digests, for tests and the test camera alike.
std::string MD5Hex(std::string_view s);
std::string SHA256Hex(std::string_view s);

}  // namespace vistrel::rtspclient

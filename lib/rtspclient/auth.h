#pragma once
// Answers to WWW-Authenticate challenges: Basic (RFC 7617) and Digest
// (RFC 7616, MD5 or SHA-256). Digest uses qop=auth when the challenge
// offers it, and the RFC 2069 form without qop that most cameras expect
// (RFC 2326 §D.2) when it does not.

#include <cstdint>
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

  // The Authorization value for one request. With qop each call counts
  // the nonce's use up (nc).
  std::string Authorization(std::string_view method, std::string_view uri);

  bool IsDigest() const { return digest_; }

  // Tests pin the client nonce; otherwise it is random per challenge.
  void SetCnonce(std::string cnonce) { cnonce_ = std::move(cnonce); }

 private:
  bool digest_ = false;
  bool sha256_ = false;
  bool qopAuth_ = false;
  std::string algorithm_;  // as the camera wrote it, echoed back
  std::string realm_, nonce_, opaque_;
  std::string user_, pass_;
  std::string cnonce_;
  std::uint32_t nc_ = 0;
};

// True when a 401's challenges say the credentials were fine and only the
// nonce had expired (RFC 7616 §3.3 stale=true).
bool IsStale(const std::vector<std::string_view>& wwwAuthenticate);

// The text of a quoted-string (RFC 7230 §3.2.6): `"` and `\` escaped.
std::string QuotedString(std::string_view s);

// Lower-case hex digests, for tests and the test camera alike.
std::string MD5Hex(std::string_view s);
std::string SHA256Hex(std::string_view s);

}  // namespace vistrel::rtspclient

/*
 * Turns the challenges of a 401 reply into an Authorization value for each request.
 * ParseChallenges splits the header values into schemes with parameters, Authenticator::New picks
 * one challenge and copies what it needs from it, and Authorization then builds a Basic or Digest
 * answer from that copy. The nonce, client nonce and use count live in the Authenticator, so one
 * object has to serve successive requests under the same nonce for nc to keep rising. IsStale
 * reads the same challenges separately and changes no state.
 */
#include "lib/rtspclient/auth.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "lib/rtspclient/sdp.h"
#include "lib/base/strings.h"

namespace vistrel::rtspclient {
namespace {

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string hexDigest(const EVP_MD* md, std::string_view s) {
  // The buffer fits the largest digest OpenSSL knows; len says how much was written: 16 bytes for
  // MD5 give 32 hex digits, 32 for SHA-256 give 64.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), out, &len, md, nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

}  // namespace

std::string MD5Hex(std::string_view s) { return hexDigest(EVP_md5(), s); }
std::string SHA256Hex(std::string_view s) { return hexDigest(EVP_sha256(), s); }

// The match is exact, so callers pass lower-case names. The first of duplicate parameters wins,
// and an absent one looks the same as an empty one. The view points into Params and must not
// outlive the challenge.
std::string_view Challenge::Param(std::string_view name) const {
  for (const auto& [k, v] : Params) {
    if (k == name) return v;
  }
  return {};
}

std::vector<Challenge> ParseChallenges(std::string_view v) {
  // RFC 7235 §4.1: challenge = scheme [ 1*SP ( token68 / #auth-param ) ],
  // and one field value may list several challenges separated by commas.
  std::vector<Challenge> out;
  std::size_t i = 0;
  // Commas count as space here, so separators between challenges, between parameters and around
  // empty list elements all vanish the same way.
  auto skipSpace = [&] {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ',')) ++i;
  };
  while (true) {
    skipSpace();
    if (i >= v.size()) break;
    std::size_t start = i;
    while (i < v.size() && isTokenChar(v[i])) ++i;
    if (i == start) {
      ++i;  // a stray character; skip it rather than loop
      continue;
    }
    std::string token(v.substr(start, i - start));
    std::size_t j = i;
    while (j < v.size() && (v[j] == ' ' || v[j] == '\t')) ++j;
    // What follows a token decides its role. In `Digest realm="a", nonce="b"`, Digest is followed
    // by a letter and opens a challenge, while realm and nonce are followed by = and join it. The
    // check for an empty list keeps out.back() valid when a parameter comes before any scheme.
    if (j < v.size() && v[j] == '=' && !out.empty()) {
      // auth-param of the current challenge
      i = j + 1;
      while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
      std::string value;
      if (i < v.size() && v[i] == '"') {
        ++i;
        while (i < v.size() && v[i] != '"') {
          // A backslash is dropped and the character after it taken literally, so an escaped quote
          // doesn't end the value. Without a closing quote the value runs to the end of the input.
          if (v[i] == '\\' && i + 1 < v.size()) ++i;
          value += v[i++];
        }
        if (i < v.size()) ++i;
      } else {
        while (i < v.size() && v[i] != ',' && v[i] != ' ' && v[i] != '\t') value += v[i++];
      }
      out.back().Params.emplace_back(base::AsciiLowerString(token), std::move(value));
      continue;
    }
    out.push_back(Challenge{std::move(token), {}});
  }
  return out;
}

base::Result<Authenticator> Authenticator::New(const std::vector<std::string_view>& values, std::string user,
                                               std::string pass) {
  std::optional<Challenge> chosen;
  bool chosenDigest = false, chosenSHA = false;
  for (auto value : values) {
    for (auto& c : ParseChallenges(value)) {
      std::string scheme = base::AsciiLowerString(c.Scheme);
      if (scheme == "basic") {
        if (c.Param("realm").empty()) continue;
        if (!chosen) chosen = std::move(c);
      } else if (scheme == "digest") {
        if (c.Param("realm").empty() || c.Param("nonce").empty()) continue;
        std::string algo = base::AsciiLowerString(c.Param("algorithm"));
        if (!algo.empty() && algo != "md5" && algo != "sha-256") continue;
        bool sha = algo == "sha-256";
        // A missing algorithm counts as MD5. Given Basic, MD5, SHA-256 and another MD5 in that
        // order, the choice moves to each of the first three in turn and stays on SHA-256.
        if (!chosen || !chosenDigest || (sha && !chosenSHA)) {
          chosen = std::move(c);
          chosenDigest = true;
          chosenSHA = sha;
        }
      }
    }
  }
  if (!chosen) return base::Fail("no authentication methods available");
  // RFC 7616 §3.3: qop is a list; "auth" is the one that covers what RTSP sends.
  bool qopAuth = false;
  // Entries are compared whole after trimming: "auth-int, auth" matches on its second entry only.
  // An absent qop gives an empty view and skips the loop.
  for (std::string_view q = chosen->Param("qop"); !q.empty();) {
    const std::size_t comma = q.find(',');
    std::string_view one = q.substr(0, comma);
    while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
    while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
    if (base::AsciiLowerString(one) == "auth") qopAuth = true;
    q.remove_prefix(comma == std::string_view::npos ? q.size() : comma + 1);
  }
  Authenticator a;
  a.digest_ = chosenDigest;
  a.sha256_ = chosenSHA;
  a.algorithm_ = std::string(chosen->Param("algorithm"));
  a.realm_ = std::string(chosen->Param("realm"));
  a.nonce_ = std::string(chosen->Param("nonce"));
  a.opaque_ = std::string(chosen->Param("opaque"));
  a.user_ = std::move(user);
  a.pass_ = std::move(pass);
  // A Basic challenge may carry a stray qop parameter, which must not switch this on.
  a.qopAuth_ = chosenDigest && qopAuth;
  if (a.qopAuth_) {
    unsigned char raw[8];
    if (RAND_bytes(raw, sizeof raw) != 1) return base::Fail("no random source for the Digest client nonce");
    for (unsigned char c : raw) a.cnonce_ += fmt::format("{:02x}", c);
  }
  return a;
}

bool IsStale(const std::vector<std::string_view>& values) {
  for (auto value : values) {
    for (const auto& c : ParseChallenges(value)) {
      if (base::AsciiLowerString(c.Scheme) == "digest" && base::AsciiLowerString(c.Param("stale")) == "true") return true;
    }
  }
  return false;
}

std::string QuotedString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string Authenticator::Authorization(std::string_view method, std::string_view uri) {
  if (!digest_) return "Basic " + EncodeBase64(user_ + ":" + pass_);
  auto h = [this](std::string_view s) { return sha256_ ? SHA256Hex(s) : MD5Hex(s); };
  // RFC 7616 §3.4.1: response = H(H(A1):nonce:H(A2)) without qop, and
  // H(H(A1):nonce:nc:cnonce:qop:H(A2)) with qop=auth.
  std::string ha1 = h(fmt::format("{}:{}:{}", user_, realm_, pass_));
  std::string ha2 = h(fmt::format("{}:{}", method, uri));
  // Counting starts at 00000001. The same eight-digit text goes into the hash and the header, as
  // the two must agree.
  std::string nc = fmt::format("{:08x}", ++nc_);
  // The hashes take the raw values; escaping applies only to the header text below.
  std::string response = qopAuth_ ? h(fmt::format("{}:{}:{}:{}:auth:{}", ha1, nonce_, nc, cnonce_, ha2))
                                  : h(fmt::format("{}:{}:{}", ha1, nonce_, ha2));
  // RFC 7616 §3.4: the user name and every echoed value are quoted strings.
  std::string out = fmt::format("Digest username={}, realm={}, nonce={}, uri={}, response=\"{}\"",
                                QuotedString(user_), QuotedString(realm_), QuotedString(nonce_), QuotedString(uri),
                                response);
  if (!opaque_.empty()) out += ", opaque=" + QuotedString(opaque_);
  if (!algorithm_.empty()) out += ", algorithm=" + algorithm_;
  if (qopAuth_) out += fmt::format(", qop=auth, nc={}, cnonce={}", nc, QuotedString(cnonce_));
  return out;
}

}  // namespace vistrel::rtspclient

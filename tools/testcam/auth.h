#pragma once
// The camera's side of HTTP authentication as RTSP uses it: challenges and
// the check of an Authorization header (RFC 7617 Basic, RFC 7616 Digest with
// MD5 or SHA-256; qop=auth is verified when a client chooses to send it).

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vistrel::testcam {

enum class AuthMode { kNone, kBasic, kDigest, kDigestSHA256, kBoth };

struct AuthConfig {
  AuthMode mode = AuthMode::kNone;
  std::string user;
  std::string pass;
  std::string realm;
  // Digest offers qop="auth" and refuses answers without it, or whose nc
  // does not count up for its nonce.
  bool qop = false;
};

// The WWW-Authenticate values of one 401 reply, in the order offered.
// `stale` marks the Digest challenge as the answer to an expired nonce.
std::vector<std::string> Challenges(const AuthConfig& cfg, std::string_view nonce, bool stale = false);

// Splits `k=v, k="v"` lists as Digest headers carry them.
std::map<std::string, std::string> ParseAuthParams(std::string_view s);

// "MD5" or "SHA-256" as lowercase hex.
std::string HexDigest(std::string_view algorithm, std::string_view data);

// The Digest `response` a client must send (RFC 7616 §3.4.1).
std::string DigestResponse(std::string_view algorithm, std::string_view user, std::string_view realm,
                           std::string_view pass, std::string_view method, std::string_view uri,
                           std::string_view nonce, std::string_view qop = {}, std::string_view nc = {},
                           std::string_view cnonce = {});

// Empty when `authorization` is acceptable for the request; else why not.
// `nonceKnown` tells whether the camera issued a nonce.
template <class NonceKnown>
std::string CheckAuthorization(const AuthConfig& cfg, std::string_view authorization, std::string_view method,
                               std::string_view uri, NonceKnown&& nonceKnown);

std::string CheckBasic(const AuthConfig& cfg, std::string_view credentials);
std::string CheckDigest(const AuthConfig& cfg, const std::map<std::string, std::string>& params,
                        std::string_view method, std::string_view uri, bool nonceKnown);

template <class NonceKnown>
std::string CheckAuthorization(const AuthConfig& cfg, std::string_view authorization, std::string_view method,
                               std::string_view uri, NonceKnown&& nonceKnown) {
  const auto sp = authorization.find(' ');
  const std::string_view scheme = authorization.substr(0, sp);
  const std::string_view rest = sp == std::string_view::npos ? std::string_view{} : authorization.substr(sp + 1);
  const bool basicOffered = cfg.mode == AuthMode::kBasic || cfg.mode == AuthMode::kBoth;
  const bool digestOffered = cfg.mode == AuthMode::kDigest || cfg.mode == AuthMode::kDigestSHA256 ||
                             cfg.mode == AuthMode::kBoth;
  if (basicOffered && (scheme == "Basic" || scheme == "basic")) return CheckBasic(cfg, rest);
  if (digestOffered && (scheme == "Digest" || scheme == "digest")) {
    auto params = ParseAuthParams(rest);
    return CheckDigest(cfg, params, method, uri, nonceKnown(params["nonce"]));
  }
  return "scheme not offered";
}

}  // namespace vistrel::testcam

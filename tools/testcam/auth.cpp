/*
 * Builds the authentication challenges of a 401 reply and checks the credentials a client sends
 * back. CheckAuthorization in the header picks the scheme, then calls CheckBasic, or
 * ParseAuthParams and CheckDigest. The digest check recomputes the expected response with
 * DigestResponse from the configured password and compares the two. The functions keep no state:
 * whether a nonce was issued is passed in, and how often it was used is tracked by the caller.
 */
#include "tools/testcam/auth.h"

#include <cctype>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "lib/base/strings.h"
#include "tools/testcam/media.h"
#include "tools/testcam/message.h"

namespace vistrel::testcam {
namespace {

// With kBoth the Digest half is MD5, the same as for kDigest.
std::string algorithmOffered(const AuthConfig& cfg) {
  return cfg.mode == AuthMode::kDigestSHA256 ? "SHA-256" : "MD5";
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, but needs equal lengths,
// so those are compared first.
bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Both strings are built whatever the mode, and the switch picks from them. With kBoth, Basic
// comes first. The stale mark goes on the Digest challenge alone, as Basic has no nonce.
std::vector<std::string> Challenges(const AuthConfig& cfg, std::string_view nonce, bool stale) {
  const std::string basic = "Basic realm=\"" + cfg.realm + "\"";
  // Plain Digest names no algorithm, which means MD5 (RFC 7616 §3.3).
  std::string digest = "Digest realm=\"" + cfg.realm + "\", nonce=\"" + std::string(nonce) + "\"";
  if (cfg.mode == AuthMode::kDigestSHA256) digest += ", algorithm=SHA-256";
  if (cfg.qop) digest += ", qop=\"auth\"";
  if (stale) digest += ", stale=true";
  switch (cfg.mode) {
    case AuthMode::kNone: return {};
    case AuthMode::kBasic: return {basic};
    case AuthMode::kDigest:
    case AuthMode::kDigestSHA256: return {digest};
    case AuthMode::kBoth: return {basic, digest};
  }
  return {};
}

// Keys are lowercased and values keep their case. When a key occurs twice the later value wins,
// and text without an equals sign ends the parse with what was read so far. A comma inside quotes
// belongs to the value.
std::map<std::string, std::string> ParseAuthParams(std::string_view s) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  auto skip = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
  };
  for (skip(); i < s.size(); skip()) {
    const auto eq = s.find('=', i);
    if (eq == std::string_view::npos) break;
    const std::string key = base::AsciiLowerString(base::TrimRight(s.substr(i, eq - i), " "));
    i = eq + 1;
    while (i < s.size() && s[i] == ' ') ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value += s[i];
      }
      // Steps over the closing quote. If the text ended without one, the index lands beyond the
      // end, which the loop condition and skip() both tolerate.
      ++i;
    } else {
      while (i < s.size() && s[i] != ',') value += s[i++];
      while (!value.empty() && value.back() == ' ') value.pop_back();
    }
    out[key] = value;
  }
  return out;
}

std::string HexDigest(std::string_view algorithm, std::string_view data) {
  // Any name other than SHA-256 selects MD5, so callers must have refused unknown algorithms
  // before.
  const EVP_MD* md = EqualsIgnoreCase(algorithm, "SHA-256") ? EVP_sha256() : EVP_md5();
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), buf, &n, md, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[buf[i] >> 4];
    out += kHex[buf[i] & 15];
  }
  return out;
}

// Hashes user, realm and password, then method and URI, and then both results with the nonce. The
// hash of the password part does not depend on the request.
std::string DigestResponse(std::string_view algorithm, std::string_view user, std::string_view realm,
                           std::string_view pass, std::string_view method, std::string_view uri,
                           std::string_view nonce, std::string_view qop, std::string_view nc,
                           std::string_view cnonce) {
  auto cat = [](std::initializer_list<std::string_view> parts) {
    std::string s;
    for (auto p : parts) {
      if (!s.empty()) s += ':';
      s += p;
    }
    return s;
  };
  const std::string ha1 = HexDigest(algorithm, cat({user, realm, pass}));
  const std::string ha2 = HexDigest(algorithm, cat({method, uri}));
  // Without qop the older, shorter form applies, and nc and cnonce stay out of the hash.
  if (qop.empty()) return HexDigest(algorithm, cat({ha1, nonce, ha2}));
  return HexDigest(algorithm, cat({ha1, nonce, nc, cnonce, qop, ha2}));
}

std::string CheckBasic(const AuthConfig& cfg, std::string_view credentials) {
  auto decoded = DecodeBase64(credentials);
  if (!decoded) return "basic credentials are not base64";
  // The joined text is compared whole, not split at the colon, so a password may itself contain
  // colons.
  if (!sameSecret(*decoded, cfg.user + ":" + cfg.pass)) return "wrong user or password";
  return {};
}

// Checks run from the cheap fields to the hash, and the first failure gives the reason. An unnamed
// algorithm counts as MD5, so such an answer is refused when SHA-256 is offered. Reuse of a nonce
// and the nc counter are not examined here; the connection does that afterwards.
std::string CheckDigest(const AuthConfig& cfg, const std::map<std::string, std::string>& params,
                        std::string_view method, std::string_view uri, bool nonceKnown) {
  auto get = [&](const char* k) -> std::string {
    auto it = params.find(k);
    return it == params.end() ? std::string() : it->second;
  };
  std::string algorithm = get("algorithm");
  if (algorithm.empty()) algorithm = "MD5";
  const std::string offered = algorithmOffered(cfg);
  if (!EqualsIgnoreCase(algorithm, offered)) return "algorithm " + algorithm + " not offered";
  if (get("username") != cfg.user) return "wrong user or password";
  if (get("realm") != cfg.realm) return "wrong realm";
  if (!nonceKnown) return "unknown nonce";
  // The digest covers the URI the client put in the header; it must be the
  // request's own (RFC 7616 §3.4.6), or a captured header could be replayed.
  if (get("uri") != uri) return "uri " + get("uri") + " is not the request URI";
  const std::string qop = get("qop");
  if (!qop.empty() && qop != "auth") return "qop " + qop + " not supported";
  if (cfg.qop && qop.empty()) return "qop=auth required";
  // The offered algorithm is used, which by now equals the client's apart from case. A bad
  // response gets the same text as a bad user name.
  const std::string want = DigestResponse(offered, cfg.user, cfg.realm, cfg.pass, method, get("uri"), get("nonce"),
                                          qop, get("nc"), get("cnonce"));
  if (!sameSecret(want, get("response"))) return "wrong user or password";
  return {};
}

}  // namespace vistrel::testcam

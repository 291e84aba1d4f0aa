#pragma once
// Camera credentials and the credential-free form of the camera URL that is
// shown to users.

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/url.h"

namespace vistrel::rtsp {

// Plain text: decoded when taken from a URL, as typed when given explicitly.
struct Credentials {
  std::string Username;
  std::string Password;

  bool HasCredentials() const { return !Username.empty() || !Password.empty(); }
};

struct ExtractedCredentials {
  rtsp::Credentials Credentials;
  // Scheme, host with port, path and query only: safe for logs and status.
  std::string CleanURL;
};

// Refuses a user name or password that holds a CR or LF: a Digest user
// name is written into a request header, where a line end would let the
// rest of it forge headers. The error shows neither value.
base::Status CheckCredentials(const Credentials& c);

// Scheme, host with port, path and query of `u`: no user information,
// fragment, opaque part, lone "?", or path encoding as typed.
std::string CleanURL(const base::URL& u);

// Splits the user information out of `url`. A non-empty `user` or `pass`
// replaces the URL's user name or password, each on its own. Fails when the
// URL does not parse, when its password holds an unescaped "/", "?" or "#"
// (base::CheckPasswordDelimiters), or when the resulting credentials fail
// CheckCredentials; the error never shows the password.
base::Result<ExtractedCredentials> ExtractCredentials(std::string_view url, std::string_view user,
                                                      std::string_view pass);

}  // namespace vistrel::rtsp

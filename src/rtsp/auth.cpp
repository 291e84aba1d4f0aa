#include "src/rtsp/auth.h"

#include "lib/base/url.h"

namespace vistrel::rtsp {

base::Result<ExtractedCredentials> ExtractCredentials(std::string_view url, std::string_view user,
                                                      std::string_view pass) {
  auto parsed = base::ParseURL(url);
  if (!parsed) return base::Fail(parsed.error());

  ExtractedCredentials out;
  if (parsed->hasUser) {
    out.Credentials.Username = parsed->username;
    out.Credentials.Password = parsed->password;
  }
  if (!user.empty()) out.Credentials.Username = user;
  if (!pass.empty()) out.Credentials.Password = pass;

  // Built from a fresh URL so that nothing else survives: no user
  // information, fragment, opaque part, lone "?", or path encoding as typed.
  base::URL clean;
  clean.scheme = parsed->scheme;
  clean.host = parsed->host;
  clean.path = parsed->path;
  clean.rawQuery = parsed->rawQuery;
  out.CleanURL = clean.String();
  return out;
}

}  // namespace vistrel::rtsp

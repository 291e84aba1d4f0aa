/*
 * Splits a URL into its login and a URL without one, stopping at the first failed check with no
 * partial result.
 */
#include "src/rtsp/auth.h"


namespace vistrel::rtsp {

namespace {

bool hasLineEnd(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

// RTSP header lines end in CR LF, so either character inside a value could cut a header in two.
base::Status CheckCredentials(const Credentials& c) {
  if (hasLineEnd(c.Username)) return base::Fail("invalid credentials: the user name holds a line end (CR or LF)");
  if (hasLineEnd(c.Password)) return base::Fail("invalid credentials: the password holds a line end (CR or LF)");
  return {};
}

base::Result<ExtractedCredentials> ExtractCredentials(std::string_view url, std::string_view user,
                                                      std::string_view pass) {
  if (auto st = base::CheckPasswordDelimiters(url); !st) return base::Fail(st.error());
  auto parsed = base::ParseURL(url);
  if (!parsed) return base::Fail(parsed.error());

  ExtractedCredentials out;
  if (parsed->hasUser) {
    out.Credentials.Username = parsed->username;
    out.Credentials.Password = parsed->password;
  }
  // Each argument overrides on its own, and empty means not given: URL login a:b with only pass
  // "c" yields a and c.
  if (!user.empty()) out.Credentials.Username = user;
  if (!pass.empty()) out.Credentials.Password = pass;
  // Runs after the overrides, so it covers the final values from either source.
  if (auto st = CheckCredentials(out.Credentials); !st) return base::Fail(st.error());

  out.CleanURL = CleanURL(*parsed);
  return out;
}

std::string CleanURL(const base::URL& u) {
  // Built from a fresh URL so that nothing else survives.
  base::URL clean;
  clean.scheme = u.scheme;
  clean.host = u.host;
  clean.path = u.path;
  clean.rawQuery = u.rawQuery;
  return clean.String();
}

}  // namespace vistrel::rtsp

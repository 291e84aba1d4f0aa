#pragma once
// URLs in the generic syntax of RFC 3986, with the parse and text forms the
// rest of the system relies on: the scheme is lower-cased, user information,
// path and fragment are kept decoded, and every parse error names the input
// with its password blanked out so that no error or log line can leak it.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace vistrel::base {

struct URL {
  std::string scheme;        // lower-cased
  std::string opaque;        // text after "scheme:" without "//"
  bool hasUser = false;      // user information present
  std::string username;      // decoded
  std::string password;      // decoded
  bool hasPassword = false;  // ":" present in the user information
  std::string host;          // host or host:port, IPv6 in brackets
  std::string path;          // decoded
  std::string rawPath;       // path as written when the standard encoding differs; else empty
  bool omitHost = false;     // "scheme:/path": no authority at all, not an empty one
  bool forceQuery = false;   // "?" with nothing after it
  std::string rawQuery;      // after "?", without it
  std::string fragment;      // decoded
  std::string rawFragment;   // fragment as written when the standard encoding differs

  // Standard text form, password included.
  std::string String() const;
  // String() with the password replaced by "xxxxx" when one is present.
  std::string Redacted() const;
  // Host without port and without IPv6 brackets.
  std::string Hostname() const;
  // Digits after the last ':' of the host when they form a valid port, else "".
  std::string Port() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // Escaped path (or opaque) plus "?" and the query when present; "/" for an
  // empty path.
  std::string RequestURI() const;
  bool IsAbs() const { return !scheme.empty(); }
  // RFC 3986 §5.2: `ref` resolved against this URL as the base.
  URL ResolveReference(const URL& ref) const;
  // Replaces the user information; the password counts as present even when
  // empty, so a later Redacted() shows "user:xxxxx".
  void SetUser(std::string user, std::string pass);

  bool operator==(const URL&) const = default;
};

// Parses an absolute URL or a relative reference. Errors read
// `parse "<input>": <reason>`.
Result<URL> ParseURL(std::string_view text);

// Refuses a URL whose password holds an unescaped "/", "?" or "#": the
// parse would end the authority there, take the user name for the host and
// the rest of the password for the path, query or fragment, so that the
// password went to name lookup and into every log and status line
// ("rtsp://admin:12/34@cam/s" names host "admin", port 12). The sign: an
// authority with a ":" but no "@", and an "@" later on. A path or query
// holding "@" after a host and port must write it as %40. The error reads
// like a parse error and shows none of the password.
Status CheckPasswordDelimiters(std::string_view text);

// One path segment: also escapes "/", ";", ",", "?".
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);
// Form encoding: space as "+", every reserved character escaped.
std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);

using QueryValues = std::vector<std::pair<std::string, std::string>>;
// "a=1&b=2&a=3" into its decoded pairs, in order. Empty pairs are skipped; a
// ";" inside a pair is an error, as is a bad escape.
Result<QueryValues> ParseQuery(std::string_view rawQuery);
// Form-encoded, sorted by name; values of equal names keep their order.
std::string EncodeQuery(const QueryValues& values);

}  // namespace vistrel::base

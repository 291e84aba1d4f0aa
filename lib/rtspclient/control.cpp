/*
 * Works out request URLs by joining text and parsing the result. SessionBaseURL picks the base
 * from the description and the reply's headers, and ControlURL then joins a media's control to it.
 * A newly parsed URL is given the user information of the URL it was derived from as the last
 * step, since the joined text leaves it out.
 */
#include "lib/rtspclient/control.h"

#include <fmt/format.h>

namespace vistrel::rtspclient {
namespace {

// The URL's text without user information or fragment.
std::string plainText(base::URL u) {
  u.hasUser = false;
  u.hasPassword = false;
  u.username.clear();
  u.password.clear();
  // Text appended after a fragment would become part of the fragment.
  u.fragment.clear();
  u.rawFragment.clear();
  return u.String();
}

void carryUser(const base::URL& from, base::URL& to) {
  if (from.hasUser) to.SetUser(from.username, from.password);
}

// The message quotes shown, the value as it was received, since text may have been given a scheme
// and host by then.
base::Result<base::URL> absolute(std::string text, std::string_view shown, const base::URL& request,
                                 std::string_view what) {
  if (text.starts_with('/')) text = request.scheme + "://" + request.host + text;
  auto u = base::ParseURL(text);
  if (!u || !u->IsAbs()) return base::Fail(fmt::format("invalid {}: '{}'", what, shown));
  return std::move(*u);
}

}  // namespace

base::Result<base::URL> SessionBaseURL(std::string_view sessionControl, std::optional<std::string_view> contentBase,
                                       std::optional<std::string_view> contentLocation, const base::URL& requestURL) {
  base::URL out = requestURL;
  // A relative session control is an error, not joined to anything; "*" or nothing leaves the
  // choice to the headers.
  if (!sessionControl.empty() && sessionControl != "*") {
    auto c = base::ParseURL(sessionControl);
    if (!c || !c->IsAbs()) return base::Fail(fmt::format("invalid control attribute: '{}'", sessionControl));
    out = std::move(*c);
  } else if (contentBase) {
    auto c = absolute(std::string(*contentBase), *contentBase, requestURL, "Content-Base");
    if (!c) return c;
    out = std::move(*c);
  } else if (contentLocation) {
    auto c = absolute(std::string(*contentLocation), *contentLocation, requestURL, "Content-Location");
    if (!c) return c;
    out = std::move(*c);
  }
  carryUser(requestURL, out);
  return out;
}

base::Result<base::URL> ControlURL(const base::URL& base, std::string_view control) {
  if (control.empty() || control == "*") return base;
  auto c = base::ParseURL(control);
  if (!c) return base::Fail(fmt::format("invalid control attribute: '{}'", control));
  base::URL out;
  if (c->IsAbs()) {
    out = std::move(*c);
  } else {
    // RFC 3986 resolution would drop the base's query and replace its last
    // segment; cameras mean neither. Their base names a directory, whatever
    // its query, and the control names something inside it.
    std::string text = control.starts_with('/') ? base.scheme + "://" + base.host : plainText(base);
    // With a base path of /live, trackID=1 becomes /live/trackID=1, while /trackID=1 stays at the
    // root.
    if (!control.starts_with('/') && !text.ends_with('/')) text += '/';
    text += control;
    auto joined = base::ParseURL(text);
    if (!joined) return base::Fail(fmt::format("invalid control attribute: '{}'", control));
    out = std::move(*joined);
  }
  // A base with a user overrides credentials in an absolute control; a base without one leaves
  // them.
  carryUser(base, out);
  return out;
}

}  // namespace vistrel::rtspclient

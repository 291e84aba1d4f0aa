/*
 * Interprets the reply to DESCRIBE in two steps: RedirectTarget tells whether to ask elsewhere,
 * and ReadDescription checks the media type, parses the body and settles the base URL.
 */
#include "lib/rtspclient/description.h"

#include <string_view>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/rtspclient/control.h"

namespace vistrel::rtspclient {

base::Result<std::optional<base::URL>> RedirectTarget(const Response& res, const base::URL& from) {
  if (res.StatusCode < 301 || res.StatusCode > 305) return std::optional<base::URL>{};
  auto locs = res.Header.GetAll("Location");
  // With no Location or several there is no single place to go, so the reply counts as no redirect
  // and its status is left to the caller.
  if (locs.size() != 1) return std::optional<base::URL>{};
  auto next = base::ParseURL(locs[0]);
  if (!next) return base::FailWrap("invalid Location header", next.error());
  if (from.scheme == "rtsps" && next->scheme == "rtsp") {
    return base::Fail("connection cannot be downgraded from RTSPS to RTSP");
  }
  if (from.hasUser) next->SetUser(from.username, from.password);
  return std::optional<base::URL>(std::move(*next));
}

base::Result<Description> ReadDescription(const Response& res, const base::URL& requestURL) {
  auto ct = res.Header.GetAll("Content-Type");
  if (ct.empty()) return base::Fail("Content-Type header is missing");
  if (ct.size() != 1) return base::Fail(fmt::format("unsupported Content-Type header '[{}]'", fmt::join(ct, " ")));
  // Parameters are cut off: "application/sdp; charset=utf-8" is compared as "application/sdp".
  std::string_view type = ct[0].substr(0, ct[0].find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  if (!base::EqualFold(type, "application/sdp")) {
    return base::Fail(fmt::format("unsupported Content-Type header '[{}]'", ct[0]));
  }

  auto sdp = ParseSDP(res.Body);
  if (!sdp) return base::Fail(sdp.error());

  // A header sent twice is ambiguous and counts as absent, so two Content-Base values fall through
  // to Content-Location.
  auto one = [&res](std::string_view name) -> std::optional<std::string_view> {
    auto all = res.Header.GetAll(name);
    if (all.size() != 1) return std::nullopt;
    return all[0];
  };
  auto base = SessionBaseURL(sdp->Control, one("Content-Base"), one("Content-Location"), requestURL);
  // Despite the local variable, base:: still names the namespace, as lookup before :: ignores
  // variables.
  if (!base) return base::Fail(base.error());
  return Description{std::move(*sdp), std::move(*base)};
}

}  // namespace vistrel::rtspclient

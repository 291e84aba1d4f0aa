#pragma once
// The camera's answer to DESCRIBE (RFC 2326 §10.2), read without I/O: where
// a redirect points, and the session description with the base URL that
// SETUP and PLAY use.

#include <optional>

#include "lib/base/error.h"
#include "lib/base/url.h"
#include "lib/rtspclient/message.h"
#include "lib/rtspclient/sdp.h"

namespace vistrel::rtspclient {

struct Description {
  SessionDescription SDP;
  base::URL BaseURL;  // for SETUP and PLAY, with the credentials carried over
};

// For a 301 to 305 with exactly one Location, the URL to ask next, with
// `from`'s credentials; nullopt for any other reply. A Location that is no
// URL, or that would take rtsps down to rtsp, fails.
base::Result<std::optional<base::URL>> RedirectTarget(const Response& res, const base::URL& from);

// A successful DESCRIBE reply to `requestURL` as a description: exactly one
// Content-Type naming application/sdp (media types compare without regard
// to case, RFC 2045 §5.1), a body that parses, and a base URL from the
// description's control, Content-Base or Content-Location.
base::Result<Description> ReadDescription(const Response& res, const base::URL& requestURL);

}  // namespace vistrel::rtspclient

#pragma once
// Where SETUP and PLAY go (RFC 2326 §C.1.1): the session's base URL and
// each media's control URL joined to it, the way cameras mean them.

#include <optional>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/url.h"

namespace vistrel::rtspclient {

// The base URL for SETUP and PLAY: an absolute session-level control, else
// Content-Base, else Content-Location, else the request URL. A header value
// starting with "/" is taken on the request URL's scheme and host. The
// request URL's user information is carried over.
base::Result<base::URL> SessionBaseURL(std::string_view sessionControl, std::optional<std::string_view> contentBase,
                                       std::optional<std::string_view> contentLocation, const base::URL& requestURL);

// A media's control joined to the base: an absolute URL stands for itself;
// "*" or nothing is the base; a path from the root is taken on the base's
// scheme and host; anything else is appended to the base as text, after a
// "/" unless the base ends with one, so a query in the base stays where the
// camera put it ("rtsp://h/cam?channel=1/" + "trackID=0" ->
// "rtsp://h/cam?channel=1/trackID=0"). The base's user information is
// carried over.
base::Result<base::URL> ControlURL(const base::URL& base, std::string_view control);

}  // namespace vistrel::rtspclient

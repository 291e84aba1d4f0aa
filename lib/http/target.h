#pragma once
// Splitting a request-target (RFC 9112 §3.2) into the fields of Request.

#include <string_view>

#include "lib/base/error.h"
#include "lib/http/handler.h"

namespace vistrel::http {

// Fills req.path, req.rawPath and req.rawQuery from `target` (origin-form or
// absolute-form). Fails on any other form and on a bad percent-escape.
base::Status SplitTarget(std::string_view target, Request& req);

}  // namespace vistrel::http

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/http/context.h"

namespace middleware {

// Origin checks, preflight answers and CORS headers for the given origins. `extra_headers`
// ("A,B") are allowed in requests beside Origin, Content-Type and Authorization.
http::HandlerFunc CORS(const std::vector<std::string>& allow_origins,
                       std::string_view extra_headers = {});

// The entries of a comma-separated origin list (CORS_ORIGINS), trimmed and lower-cased in the
// order written. An entry that is not scheme://host[:port] (a path, even a lone "/", a query,
// user info, a wildcard, "null") lands in `malformed` as written, trimmed, for the start-up
// log; empty entries are skipped silently.
struct OriginList {
  std::vector<std::string> origins;
  std::vector<std::string> malformed;
};
OriginList ParseOrigins(std::string_view list);

}  // namespace middleware

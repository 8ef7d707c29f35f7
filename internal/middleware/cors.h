#pragma once

#include <string>
#include <vector>

#include "internal/http/context.h"

namespace middleware {

// Origin checks, preflight answers and CORS headers for the given origins.
http::HandlerFunc CORS(const std::vector<std::string>& allow_origins);

}  // namespace middleware

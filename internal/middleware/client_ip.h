#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/http/context.h"

namespace middleware {

// Sets the trusted proxies once at start-up from a comma-separated list of IP addresses and
// CIDR networks. Malformed entries are skipped; the skipped entries are returned for logging.
std::vector<std::string> ConfigureTrustedProxies(std::string_view list);
// The client address of the request, by the trusted-proxy rule.
std::string ClientIP(const http::Context& ctx);
// The same for a request that has not entered a chain yet (the engine's own bounds).
std::string ClientIP(const http::Request& req);

}  // namespace middleware

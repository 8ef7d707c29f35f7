#pragma once

#include <cstdint>
#include <utility>

#include "internal/http/context.h"
#include "internal/utils/jwt.h"

namespace middleware {

// Demands "Authorization: Bearer <token>" and sets the context's principal from its claims.
http::HandlerFunc AuthMiddleware(const utils::JWTManager& jwt);
// Passes only a principal whose role is exactly "admin".
http::HandlerFunc AdminMiddleware();

// The principal's id and whether there is one (0 and false when absent).
std::pair<uint64_t, bool> GetUserID(const http::Context& ctx);
// The principal's role text, "" when absent.
std::string GetRole(const http::Context& ctx);

}  // namespace middleware

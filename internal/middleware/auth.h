#pragma once

#include <cstdint>
#include <utility>

#include "internal/http/context.h"
#include "internal/utils/jwt.h"

namespace middleware {

// Demands "Authorization: Bearer <token>" and stores "userID", "username", "role".
http::HandlerFunc AuthMiddleware(const utils::JWTManager& jwt);
// Passes only when "role" is exactly "admin".
http::HandlerFunc AdminMiddleware();

// The caller's id and whether "userID" was present (0 and false when absent).
std::pair<uint64_t, bool> GetUserID(const http::Context& ctx);
// The caller's role text, "" when absent.
std::string GetRole(const http::Context& ctx);

}  // namespace middleware

#include "internal/middleware/auth.h"

#include <string>
#include <string_view>

namespace middleware {

http::HandlerFunc AuthMiddleware(const utils::JWTManager& jwt) {
  return [&jwt](http::Context& ctx) {
    const auto header = ctx.Header("Authorization");
    if (!header || header->empty()) {
      ctx.AbortWithError(401, "authorization header is required");
      return;
    }
    // Only the first space separates the scheme from the token; a tab is part of the word.
    const size_t space = header->find(' ');
    if (space == std::string_view::npos || header->substr(0, space) != "Bearer") {
      ctx.AbortWithError(401, "invalid authorization header format");
      return;
    }
    auto claims = jwt.ParseToken(header->substr(space + 1));
    if (!claims) {
      ctx.AbortWithError(401, claims.error());
      return;
    }
    ctx.Set("userID", claims->UserID);
    ctx.Set("username", std::move(claims->Username));
    ctx.Set("role", std::move(claims->Role));
    ctx.Next();
  };
}

http::HandlerFunc AdminMiddleware() {
  return [](http::Context& ctx) {
    const http::ContextValue* role = ctx.Get("role");
    const auto* text = role ? std::get_if<std::string>(role) : nullptr;
    if (text == nullptr || *text != "admin") {
      ctx.AbortWithError(403, "admin permission required");
      return;
    }
    ctx.Next();
  };
}

std::pair<uint64_t, bool> GetUserID(const http::Context& ctx) {
  const http::ContextValue* v = ctx.Get("userID");
  if (const auto* id = v ? std::get_if<uint64_t>(v) : nullptr) return {*id, true};
  return {0, false};
}

std::string GetRole(const http::Context& ctx) {
  const http::ContextValue* v = ctx.Get("role");
  if (const auto* role = v ? std::get_if<std::string>(v) : nullptr) return *role;
  return "";
}

}  // namespace middleware

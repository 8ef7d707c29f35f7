#include "internal/middleware/auth.h"

#include <string>
#include <string_view>

#include "internal/text/text.h"

namespace middleware {

http::HandlerFunc AuthMiddleware(const utils::JWTManager& jwt) {
  return [&jwt](http::Context& ctx) {
    const auto header = ctx.Header("Authorization");
    if (!header || header->empty()) {
      ctx.AbortWithError(401, "authorization header is required");
      return;
    }
    const auto token = text::BearerToken(*header);
    if (!token) {
      ctx.AbortWithError(401, "invalid authorization header format");
      return;
    }
    auto claims = jwt.ParseToken(*token);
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

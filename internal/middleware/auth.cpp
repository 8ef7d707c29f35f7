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
    ctx.SetPrincipal({claims->UserID, std::move(claims->Username), std::move(claims->Role)});
    ctx.Next();
  };
}

http::HandlerFunc AdminMiddleware() {
  return [](http::Context& ctx) {
    const http::Principal* caller = ctx.Caller();
    if (caller == nullptr || !caller->IsAdmin()) {
      ctx.AbortWithError(403, "admin permission required");
      return;
    }
    ctx.Next();
  };
}

std::pair<uint64_t, bool> GetUserID(const http::Context& ctx) {
  const http::Principal* caller = ctx.Caller();
  if (caller == nullptr) return {0, false};
  return {caller->ID, true};
}

std::string GetRole(const http::Context& ctx) {
  const http::Principal* caller = ctx.Caller();
  return caller ? caller->Role : "";
}

}  // namespace middleware

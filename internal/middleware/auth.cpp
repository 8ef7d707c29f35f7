/*
 * Guards routes by the caller's identity. The first handler turns the bearer token into a
 * principal stored on the request context; the second, and the two lookup helpers, read that
 * principal back. The token handler therefore has to run before them, or they find no caller.
 */
#include "internal/middleware/auth.h"

#include <string>
#include <string_view>

#include "internal/text/text.h"

namespace middleware {
namespace {

// The principal of the request's bearer token, or Error::Invalid with the 401 message.
utils::Result<http::Principal> authenticate(const utils::JWTManager& jwt,
                                            const http::Context& ctx) {
  const auto header = ctx.Header("Authorization");
  if (!header || header->empty()) {
    return std::unexpected(utils::Error::Invalid("authorization header is required"));
  }
  const auto token = text::BearerToken(*header);
  if (!token) {
    return std::unexpected(utils::Error::Invalid("invalid authorization header format"));
  }
  // The parser's own error is passed on, and its message becomes the text of the 401.
  auto claims = jwt.ParseToken(*token);
  if (!claims) return std::unexpected(std::move(claims.error()));
  return http::Principal{claims->UserID, std::move(claims->Username), std::move(claims->Role)};
}

}  // namespace

// The handler keeps a reference to `jwt`, which must outlive it.
http::HandlerFunc AuthMiddleware(const utils::JWTManager& jwt) {
  return [&jwt](http::Context& ctx) {
    auto principal = authenticate(jwt, ctx);
    if (!principal) {
      ctx.AbortWithError(401, principal.error().message);
      return;
    }
    // Set before Next, so that the steps run by Next can see the caller.
    ctx.SetPrincipal(std::move(*principal));
    ctx.Next();
  };
}

http::HandlerFunc AdminMiddleware() {
  return [](http::Context& ctx) {
    const http::Principal* caller = ctx.Caller();
    // A missing principal is answered with 403 here, not 401.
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
  // An absent caller and an empty role look the same to the reader of this result.
  return caller ? caller->Role : "";
}

}  // namespace middleware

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
  auto claims = jwt.ParseToken(*token);
  if (!claims) return std::unexpected(std::move(claims.error()));
  return http::Principal{claims->UserID, std::move(claims->Username), std::move(claims->Role),
                         claims->GetIssuedAt()};
}

bool writes(const http::Context& ctx) { return ctx.Method() != "GET" && ctx.Method() != "HEAD"; }

// Re-reads the principal's account and takes its stored role. A deleted account, or a token
// issued before the account's token epoch, is answered 401 here; false when it answered. No
// account has the id 0: such a token keeps its id for the handlers' own answers but no role.
// When the look-up itself fails, `strict` answers 500 "database error"; otherwise the request
// goes on without any role and unconfirmed, so that the handler's own statements meet the
// same fault and answer with the endpoint's message.
bool confirm(const AccountLookup& accounts, http::Context& ctx, http::Principal& principal,
             bool strict) {
  if (principal.ID == 0) {
    principal.Role.clear();
    principal.Confirmed = true;
    return true;
  }
  auto account = accounts(principal.ID, std::source_location::current());
  if (!account) {
    if (strict) {
      ctx.AbortWithError(500, "database error");
      return false;
    }
    principal.Role.clear();
    return true;
  }
  const std::optional<AccountState>& found = *account;
  if (!found || (found->TokensNotBefore &&
                 utils::IssuedBefore(principal.IssuedAt, *found->TokensNotBefore))) {
    ctx.AbortWithError(401, utils::ErrInvalidToken);
    return false;
  }
  if (found->Blocked) {
    ctx.AbortWithError(403, "account blocked");
    return false;
  }
  principal.Role = found->Role;
  principal.Confirmed = true;
  return true;
}

}  // namespace

http::HandlerFunc AuthMiddleware(const utils::JWTManager& jwt, AccountLookup accounts) {
  return [&jwt, accounts = std::move(accounts)](http::Context& ctx) {
    auto principal = authenticate(jwt, ctx);
    if (!principal) {
      ctx.AbortWithError(401, principal.error().message);
      return;
    }
    if (accounts && writes(ctx) && !confirm(accounts, ctx, *principal, false)) return;
    ctx.SetPrincipal(std::move(*principal));
    ctx.Next();
  };
}

http::HandlerFunc AdminMiddleware(AccountLookup accounts) {
  return [accounts = std::move(accounts)](http::Context& ctx) {
    const http::Principal* caller = ctx.Caller();
    if (caller != nullptr && accounts && !caller->Confirmed) {
      http::Principal principal = *caller;
      if (!confirm(accounts, ctx, principal, true)) return;
      ctx.SetPrincipal(std::move(principal));
      caller = ctx.Caller();
    }
    if (caller == nullptr || !caller->IsAdmin()) {
      ctx.AbortWithError(403, "admin permission required");
      return;
    }
    ctx.Next();
  };
}

}  // namespace middleware

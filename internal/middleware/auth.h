#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <utility>

#include "internal/http/context.h"
#include "internal/utils/jwt.h"
#include "internal/utils/result.h"

namespace middleware {

// The caller's account as stored now: its role and its token epoch (tokens issued before that
// unix second are no longer honoured; none when the account never had one).
struct AccountState {
  std::string Role;
  std::optional<int64_t> TokensNotBefore;
  // Blocked accounts (USER_BLOCKING) are refused with 403 "account blocked" where the account
  // is re-read.
  bool Blocked = false;
};
// Reads the account `id`: nullopt when there is none or it is deleted, an error when the
// look-up fails. `loc` is the caller the statement log names.
using AccountLookup = std::function<utils::Result<std::optional<AccountState>>(
    uint64_t id, std::source_location loc)>;

// Demands "Authorization: Bearer <token>" and sets the context's principal from its claims.
// With `accounts`, a request that writes (any method but GET and HEAD) also has its account
// re-read: a deleted account, or a token issued before the account's token epoch, is refused
// with 401 "invalid token", and the principal's role is the stored one; when the look-up
// fails, the request goes on with no role (the handler meets the same fault). Reads trust the
// token.
http::HandlerFunc AuthMiddleware(const utils::JWTManager& jwt, AccountLookup accounts = {});
// Passes only a principal whose role is exactly "admin". With `accounts`, that role is the
// stored one, re-read unless the auth step already did (refusals as above); without, the
// token's claim. A failed look-up here answers 500 "database error".
http::HandlerFunc AdminMiddleware(AccountLookup accounts = {});

}  // namespace middleware

#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <string>

#include "internal/database/session.h"

// Token epochs: per account, the issue second from which its bearer tokens are honoured again,
// in the table `user_token_epochs` of its own beside the record tables. A password or role
// change, or a deliberate logout, moves it forward, and every token issued before it stops
// working for writes and administrator actions; an account without a row keeps every token.
// Each function runs its statements on the Session (or Tx) it is given and keeps no state of
// its own: any thread may call it with the session it is using.
namespace database {

// What a write or an administrator action needs to know of its caller's account now.
struct LiveAccount {
  std::string Role;
  // Tokens issued (their "iat") before this unix second are no longer honoured.
  std::optional<int64_t> TokensNotBefore;
  // Set only by FindLiveAccountWithBlock (blocks.h).
  bool Blocked = false;
};

// Creates the epoch table when it is missing (the server's migration and the admin tool).
utils::Result<void> MigrateTokenEpochs(Session& session,
                                       std::source_location loc = std::source_location::current());

// The same table inside a transaction (the admin tool's import of an export that holds epochs).
utils::Result<void> EnsureTokenEpochs(Tx& tx,
                                      std::source_location loc = std::source_location::current());

// The role and token epoch of the account `id` in one statement; nullopt when there is no
// such account or it is deleted.
utils::Result<std::optional<LiveAccount>> FindLiveAccount(
    Session& session, uint64_t id, std::source_location loc = std::source_location::current());

// The token epoch of the account `id` alone (for a login about to issue a token).
utils::Result<std::optional<int64_t>> FindTokenEpoch(
    Session& session, uint64_t id, std::source_location loc = std::source_location::current());

// Ends every token of the account issued before `not_before` (unix seconds). An epoch never
// moves back: a later, smaller value leaves the stored one.
utils::Result<void> EndTokensBefore(Tx& tx, uint64_t id, int64_t not_before,
                                    std::source_location loc = std::source_location::current());

}  // namespace database

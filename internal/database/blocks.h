#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string_view>

#include "internal/database/session.h"
#include "internal/database/tokens.h"

// Blocked accounts (USER_BLOCKING=on), in the table `user_blocks` of their own: one row per
// blocked account, with whether its comments are hidden. A blocked account writes nothing;
// a hidden account's comments are left out of every public read. Unblocking deletes the row.
// Each function runs its statements on the Session (or Tx) it is given and keeps no state of
// its own: any thread may call it with the session it is using.
namespace database {

// A condition on `comments` (the table's own name, not an alias) that holds for comments
// whose author's comments are not hidden. ANDed into the public reads when blocking is on.
inline constexpr std::string_view kNotHiddenAuthor =
    "`comments`.`user_id` NOT IN (SELECT `user_id` FROM `user_blocks` WHERE `hide_comments` = 1)";

// Creates the table when it is missing (the server's migration with USER_BLOCKING=on, and the
// admin tool before it blocks anyone).
utils::Result<void> MigrateUserBlocks(Session& session,
                                      std::source_location loc = std::source_location::current());
// The same inside a transaction (the admin tool's import of a move).
utils::Result<void> EnsureUserBlocks(Tx& tx,
                                     std::source_location loc = std::source_location::current());

struct BlockState {
  bool blocked = false;
  bool hide_comments = false;
};

// Blocks the account (or changes whether its comments are hidden) and ends its tokens issued
// up to now, in one transaction; with `blocked` false, deletes its row and leaves its tokens.
// NotFound when there is no live account `id`.
utils::Result<void> SetUserBlock(Session& session, uint64_t id, const BlockState& state,
                                 std::source_location loc = std::source_location::current());

// The account's block; a row-less account is not blocked.
utils::Result<BlockState> FindUserBlock(Session& session, uint64_t id,
                                        std::source_location loc = std::source_location::current());

// FindLiveAccount (tokens.h) with whether the account is blocked, in one statement.
utils::Result<std::optional<LiveAccount>> FindLiveAccountWithBlock(
    Session& session, uint64_t id, std::source_location loc = std::source_location::current());

}  // namespace database

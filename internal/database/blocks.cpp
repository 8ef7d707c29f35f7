/*
 * Writes, deletes and reads the rows that mark accounts as blocked. The table must exist before
 * the other functions run: even FindLiveAccountWithBlock, which copes with a missing row, names
 * the table in its join and fails without it, so MigrateUserBlocks or EnsureUserBlocks comes
 * first. Changes go through SetUserBlock, which ties a new block to the end of the account's
 * tokens. Each function passes the first failed statement's error up unchanged.
 */
#include "internal/database/blocks.h"

#include <string_view>

#include "internal/database/tokens.h"
#include "internal/models/time.h"

namespace database {
namespace {

constexpr std::string_view kCreateBlocks =
    "CREATE TABLE IF NOT EXISTS `user_blocks` (`user_id` integer PRIMARY KEY,"
    "`hide_comments` integer NOT NULL DEFAULT 0,`blocked_at` datetime)";
constexpr std::string_view kBlocksExist =
    "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='user_blocks'";
constexpr std::string_view kLiveUser = "SELECT id FROM users WHERE id = ? AND deleted_at IS NULL";
// A second block keeps the first one's time and takes the new hiding.
constexpr std::string_view kBlock =
    "INSERT INTO `user_blocks` (`user_id`,`hide_comments`,`blocked_at`) VALUES (?,?,?) "
    "ON CONFLICT(`user_id`) DO UPDATE SET `hide_comments` = excluded.`hide_comments`";
constexpr std::string_view kUnblock = "DELETE FROM `user_blocks` WHERE `user_id` = ?";
constexpr std::string_view kFindBlock =
    "SELECT `hide_comments` FROM `user_blocks` WHERE `user_id` = ?";

// LEFT JOINs keep the account in the result when it has no epoch or no block row; an inner join
// would make every unblocked account look missing.
constexpr std::string_view kLiveAccountWithBlock =
    "SELECT u.role, e.not_before, b.user_id IS NOT NULL FROM users u "
    "LEFT JOIN user_token_epochs e ON e.user_id = u.id LEFT JOIN user_blocks b ON b.user_id = u.id "
    "WHERE u.id = ? AND u.deleted_at IS NULL";

}  // namespace

// Asks the catalog first, so a start with the table already in place only reads and runs no
// CREATE.
utils::Result<void> MigrateUserBlocks(Session& session, std::source_location loc) {
  int64_t tables = 0;
  auto n = session.Query(
      kBlocksExist, {}, [&](const Row& r) { tables = r.Int(0); }, loc);
  if (!n) return std::unexpected(n.error());
  if (tables > 0) return {};
  if (auto ok = session.Exec(kCreateBlocks, {}, loc); !ok) return std::unexpected(ok.error());
  return {};
}

utils::Result<void> EnsureUserBlocks(Tx& tx, std::source_location loc) {
  if (auto ok = tx.Exec(kCreateBlocks, {}, loc); !ok) return std::unexpected(ok.error());
  return {};
}

// Tokens carry whole seconds: the epoch is the next one, so every token issued up to now ends.
utils::Result<void> SetUserBlock(Session& session, uint64_t id, const BlockState& state,
                                 std::source_location loc) {
  // The live check, the row and the end of the tokens share one transaction, so a block does not
  // stand while ending the tokens failed.
  return session.Transaction(
      [&](Tx& tx) -> utils::Result<void> {
        bool live = false;
        auto found = tx.Query(
            kLiveUser, {id}, [&](const Row&) { live = true; }, loc);
        if (!found) return std::unexpected(found.error());
        // Checked before the branch on `blocked`, so unblocking a missing or deleted account is
        // NotFound as well.
        if (!live) return std::unexpected(DbError::NotFound());
        if (!state.blocked) {
          auto gone = tx.Exec(kUnblock, {id}, loc);
          if (!gone) return std::unexpected(gone.error());
          return {};
        }
        const models::Time now = models::Now();
        // The flag is stored as exactly 1 or 0, because kNotHiddenAuthor compares it with 1.
        auto set = tx.Exec(kBlock, {id, int64_t{state.hide_comments ? 1 : 0}, now}, loc);
        if (!set) return std::unexpected(set.error());
        // A block made in second 1000 passes 1001, which covers a token issued in that same
        // second. Changing only the hiding of a blocked account comes through here too and ends
        // its tokens again.
        return EndTokensBefore(tx, id, now.unix_seconds + 1, loc);
      },
      loc);
}

utils::Result<BlockState> FindUserBlock(Session& session, uint64_t id, std::source_location loc) {
  BlockState state;
  // Without a row the callback does not run and `state` keeps its defaults, so no row is a result
  // and not an error.
  auto n = session.Query(
      kFindBlock, {id},
      [&](const Row& r) {
        state.blocked = true;
        state.hide_comments = r.Int(0) != 0;
      },
      loc);
  if (!n) return std::unexpected(n.error());
  return state;
}

utils::Result<std::optional<LiveAccount>> FindLiveAccountWithBlock(Session& session, uint64_t id,
                                                                   std::source_location loc) {
  std::optional<LiveAccount> account;
  auto n = session.Query(
      kLiveAccountWithBlock, {id},
      [&](const Row& r) {
        // A NULL epoch means the account has no epoch row and becomes nullopt, which keeps it
        // apart from a stored number. An account that is missing or deleted leaves the whole
        // optional empty.
        account = LiveAccount{r.Text(0), r.IsNull(1) ? std::nullopt : std::optional(r.Int(1)),
                              r.Int(2) != 0};
      },
      loc);
  if (!n) return std::unexpected(n.error());
  return account;
}

}  // namespace database

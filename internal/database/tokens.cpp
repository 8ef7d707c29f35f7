/*
 * Stores one epoch per user, `not_before`, in a table of its own, and reads it back alone or
 * together with the account's role. The table must exist before the other functions run, which
 * either MigrateTokenEpochs on a session or EnsureTokenEpochs within a transaction sees to. Ending
 * tokens is an upsert in the caller's transaction, so it takes effect with that transaction's
 * commit.
 */
#include "internal/database/tokens.h"

#include <string_view>

#include "internal/models/time.h"

namespace database {
namespace {

constexpr std::string_view kEpochTableExists =
    "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='user_token_epochs'";
constexpr std::string_view kCreateEpochTable =
    "CREATE TABLE IF NOT EXISTS `user_token_epochs` (`user_id` integer PRIMARY KEY,"
    "`not_before` integer NOT NULL,`changed_at` datetime)";
// The account and its epoch in one look-up by primary keys.
constexpr std::string_view kLiveAccount =
    "SELECT u.role, e.not_before FROM users u LEFT JOIN user_token_epochs e ON e.user_id = u.id "
    "WHERE u.id = ? AND u.deleted_at IS NULL";
constexpr std::string_view kTokenEpoch =
    "SELECT not_before FROM user_token_epochs WHERE user_id = ?";
// MAX keeps the epoch from moving back: with 200 stored, a call with 150 leaves 200, though
// `changed_at` is still renewed.
constexpr std::string_view kEndTokens =
    "INSERT INTO user_token_epochs (user_id,not_before,changed_at) VALUES (?,?,?) "
    "ON CONFLICT(user_id) DO UPDATE SET not_before = MAX(not_before, excluded.not_before), "
    "changed_at = excluded.changed_at";

}  // namespace

utils::Result<void> MigrateTokenEpochs(Session& session, std::source_location loc) {
  int64_t tables = 0;
  auto n = session.Query(
      kEpochTableExists, {}, [&](const Row& r) { tables = r.Int(0); }, loc);
  if (!n) return std::unexpected(n.error());
  // An existing table ends the migration after a read, without running the create statement.
  if (tables > 0) return {};
  auto done = session.Exec(kCreateEpochTable, {}, loc);
  if (!done) return std::unexpected(done.error());
  return {};
}

utils::Result<void> EnsureTokenEpochs(Tx& tx, std::source_location loc) {
  auto done = tx.Exec(kCreateEpochTable, {}, loc);
  if (!done) return std::unexpected(done.error());
  return {};
}

utils::Result<std::optional<LiveAccount>> FindLiveAccount(Session& session, uint64_t id,
                                                          std::source_location loc) {
  std::optional<LiveAccount> account;
  auto n = session.Query(
      kLiveAccount, {id},
      [&](const Row& r) {
        // The LEFT JOIN keeps an account that has no epoch row; its NULL becomes nullopt, distinct
        // from an epoch of 0.
        account = LiveAccount{r.Text(0), r.IsNull(1) ? std::nullopt : std::optional(r.Int(1))};
      },
      loc);
  if (!n) return std::unexpected(n.error());
  // An unknown or deleted account is an empty optional, not an error.
  return account;
}

utils::Result<std::optional<int64_t>> FindTokenEpoch(Session& session, uint64_t id,
                                                     std::source_location loc) {
  std::optional<int64_t> epoch;
  auto n = session.Query(
      kTokenEpoch, {id}, [&](const Row& r) { epoch = r.Int(0); }, loc);
  if (!n) return std::unexpected(n.error());
  return epoch;
}

utils::Result<void> EndTokensBefore(Tx& tx, uint64_t id, int64_t not_before,
                                    std::source_location loc) {
  auto ok = tx.Exec(kEndTokens, {id, not_before, models::FormatStored(models::Now())}, loc);
  if (!ok) return std::unexpected(ok.error());
  return {};
}

}  // namespace database

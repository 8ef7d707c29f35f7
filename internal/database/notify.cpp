/*
 * Keeps each opt-out as one row keyed by user id, so the row's presence is the whole state:
 * inserting opts out, deleting opts back in, counting answers the query. The table must already
 * exist, or these three statements fail.
 */
#include "internal/database/notify.h"

#include <string_view>

#include "internal/models/time.h"

namespace database {
namespace {

constexpr std::string_view kCreateUnsubscribes =
    "CREATE TABLE IF NOT EXISTS `notify_unsubscribes` (`user_id` integer PRIMARY KEY,"
    "`created_at` datetime)";
// A repeat hits the primary key and is ignored, so the first created_at stays.
constexpr std::string_view kInsertUnsubscribe =
    "INSERT OR IGNORE INTO `notify_unsubscribes` (`user_id`,`created_at`) VALUES (?,?)";
constexpr std::string_view kDeleteUnsubscribe =
    "DELETE FROM `notify_unsubscribes` WHERE `user_id` = ?";
constexpr std::string_view kFindUnsubscribe =
    "SELECT count(*) FROM `notify_unsubscribes` WHERE `user_id` = ?";

}  // namespace

utils::Result<void> migrateNotifyTables(Session& session, std::source_location loc) {
  auto ok = session.Exec(kCreateUnsubscribes, {}, loc);
  if (!ok) return std::unexpected(ok.error());
  return {};
}

// Uses the caller's Tx because Session::Exec opens its own transaction, which is refused inside
// another of the same session.
utils::Result<void> EnsureNotifyTables(Tx& tx, std::source_location loc) {
  auto ok = tx.Exec(kCreateUnsubscribes, {}, loc);
  if (!ok) return std::unexpected(ok.error());
  return {};
}

utils::Result<void> Unsubscribe(Session& session, uint64_t user_id, std::source_location loc) {
  // Exec ends any read transaction open on the session before writing.
  auto ok = session.Exec(kInsertUnsubscribe, {user_id, models::Now()}, loc);
  if (!ok) return std::unexpected(ok.error());
  return {};
}

utils::Result<void> Resubscribe(Session& session, uint64_t user_id, std::source_location loc) {
  auto ok = session.Exec(kDeleteUnsubscribe, {user_id}, loc);
  if (!ok) return std::unexpected(ok.error());
  return {};
}

utils::Result<bool> IsUnsubscribed(Session& session, uint64_t user_id, std::source_location loc) {
  int64_t n = 0;
  // count(*) yields a row even without a match, so n becomes 0 or 1.
  auto ok = session.Query(
      kFindUnsubscribe, {user_id}, [&](const Row& row) { n = row.Int(0); }, loc);
  if (!ok) return std::unexpected(ok.error());
  return n > 0;
}

}  // namespace database

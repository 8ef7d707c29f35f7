/*
 * Stores one row per held comment with the reason it waits, and reads an author's own pending
 * comments back. MigrateCommentHolds and EnsureCommentHolds run the same statement, one on a
 * session and one inside a transaction, and either must have run before RecordHold or HoldReasons,
 * which fail without the table. FindOwnPendingComments goes by the status in the comments table
 * alone, so it needs no hold row.
 */
#include "internal/database/holds.h"

#include <string_view>
#include <utility>

#include "internal/database/store.h"
#include "internal/models/time.h"

namespace database {
namespace {

constexpr std::string_view kCreateHolds =
    "CREATE TABLE IF NOT EXISTS `comment_holds` (`comment_id` integer PRIMARY KEY,"
    "`reason` text NOT NULL,`created_at` datetime)";
// The primary key makes a second hold overwrite the first: comment 7 held for "links" and then for
// "review" keeps one row, with "review" and the later time.
constexpr std::string_view kRecordHold =
    "INSERT OR REPLACE INTO `comment_holds` (`comment_id`,`reason`,`created_at`) VALUES (?,?,?)";
constexpr std::string_view kHoldReason =
    "SELECT `reason` FROM `comment_holds` WHERE `comment_id` = ?";
constexpr std::string_view kOwnPending = "post_id = ? AND user_id = ? AND status = ?";
// The id settles equal times, so which comments fall beyond the limit of 50 does not vary between
// calls.
constexpr std::string_view kNewestFirst = "comments.created_at DESC, comments.id DESC";
// An author holds only a few waiting comments on one article; more are not shown again.
constexpr int64_t kMaxOwnPending = 50;

}  // namespace

utils::Result<void> MigrateCommentHolds(Session& session, std::source_location loc) {
  auto ok = session.Exec(kCreateHolds, {}, loc);
  if (!ok) return std::unexpected(ok.error());
  return {};
}

utils::Result<void> EnsureCommentHolds(Tx& tx, std::source_location loc) {
  auto ok = tx.Exec(kCreateHolds, {}, loc);
  if (!ok) return std::unexpected(ok.error());
  return {};
}

utils::Result<void> RecordHold(Session& session, uint64_t comment_id, const std::string& reason,
                               std::source_location loc) {
  auto ok = session.Exec(kRecordHold, {comment_id, reason, models::Now()}, loc);
  if (!ok) return std::unexpected(ok.error());
  return {};
}

utils::Result<std::vector<models::Comment>> FindOwnPendingComments(Session& session,
                                                                   const std::string& post_id,
                                                                   uint64_t user_id,
                                                                   std::source_location loc) {
  const FindOptions options{std::string(kNewestFirst), kMaxOwnPending};
  auto found = Find<models::Comment>(
      session, Where{std::string(kOwnPending), {post_id, user_id, std::string("pending")}}, options,
      loc);
  if (!found) return std::unexpected(found.error());
  (void)LoadAuthors(session, *found, loc);
  // The result of LoadAuthors is dropped on purpose: a failed author look-up still returns the
  // comments.
  return found;
}

utils::Result<std::map<uint64_t, std::string>> HoldReasons(Session& session,
                                                           const std::vector<uint64_t>& ids,
                                                           std::source_location loc) {
  std::map<uint64_t, std::string> reasons;
  for (uint64_t id : ids) {
    // One query runs per id. An id without a row never reaches the callback and so gets no map
    // entry, and a repeated id just rewrites its own.
    auto ok = session.Query(
        kHoldReason, {id}, [&](const Row& row) { reasons[id] = row.Text(0); }, loc);
    if (!ok) return std::unexpected(ok.error());
  }
  return reasons;
}

}  // namespace database

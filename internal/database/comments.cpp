/*
 * Runs the SQL behind article comments: single-row work by id, the public page of top-level
 * comments with replies and authors, moderation, edits and the filtered administrators' list.
 * Conditions are built as a clause plus its bound values, and each count takes its condition from
 * the same helper as the list it belongs to, so totals and pages agree. Status changes and edits
 * are tied together through updated_at: an edit moves it, a status change leaves it, and a
 * moderator's decision can thus be refused when the text has changed since it was read.
 */
#include "internal/database/comments.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "internal/database/blocks.h"
#include "internal/database/store.h"

namespace database {
namespace {

using models::Comment;

constexpr std::string_view kTopLevel = "post_id = ? AND status = ? AND parent_id IS NULL";
constexpr std::string_view kNewestFirst = "comments.created_at DESC";
constexpr std::string_view kApproved = "approved";

constexpr std::string_view kByAuthorAndStatus = "user_id = ? AND status = ?";
// The column order matters: SetCommentStatusIfUnchanged reads the status as column 0 and
// updated_at as column 1.
constexpr std::string_view kStatusOfSQL =
    "SELECT `status`,`updated_at` FROM `comments` WHERE `id` = ? AND `deleted_at` IS NULL";
// Must not touch updated_at: it is compared with the time a caller saw, so moving it here would
// make a mere status change look like an edit.
constexpr std::string_view kSetStatusSQL =
    "UPDATE `comments` SET `status`=? WHERE `id` = ? AND `deleted_at` IS NULL";
constexpr std::string_view kEditSQL =
    "UPDATE `comments` SET `content`=?,`updated_at`=? WHERE `id` = ? AND `deleted_at` IS NULL";
// Held: an approved comment waits again; a pending or spam one keeps its status. The status is
// decided in the statement itself, so an approval that commits between the edit's read and
// its write cannot leave the edited text approved.
constexpr std::string_view kEditHeldSQL =
    "UPDATE `comments` SET `content`=?,`updated_at`=?,`status`=CASE WHEN `status` = ? THEN ? "
    "ELSE `status` END WHERE `id` = ? AND `deleted_at` IS NULL";
constexpr std::string_view kPending = "pending";
// Approved comments of the author other than one.
constexpr std::string_view kByAuthorAndStatusExcept = "user_id = ? AND status = ? AND id <> ?";
// A parent as the public list shows it: present, approved, top level and of the same article.
constexpr std::string_view kListedParentSQL =
    "SELECT count(*) FROM `comments` WHERE `id` = ? AND `post_id` = ? AND `status` = ? AND "
    "`parent_id` IS NULL AND `deleted_at` IS NULL";
constexpr std::string_view kByID = "id = ?";
// The administrators' list is newest first; the id keeps equal times in a stable order.
constexpr std::string_view kNewestFirstStable = "comments.created_at DESC, comments.id DESC";

// Clause and values grow together, in the same order. A status of "pending" with no post_id gives
// "status = ?" and one value; with both set it is "status = ? AND post_id = ?" and two; with
// neither, the condition stays empty.
Where filtered(const CommentFilter& filter) {
  Where where;
  auto add = [&](std::string_view clause, const std::string& value) {
    // An empty value must add neither text nor argument, since a statement whose placeholders and
    // arguments differ in number is refused before it runs.
    if (value.empty()) return;
    if (!where.clause.empty()) where.clause += " AND ";
    where.clause += clause;
    where.args.emplace_back(value);
  };
  add("status = ?", filter.status);
  add("post_id = ?", filter.post_id);
  return where;
}

// The values follow the placeholders of kTopLevel, article first and then status. The
// hidden-author condition is appended without a value of its own, so it has to stay free of
// placeholders.
Where topLevel(const std::string& post_id, const std::string& status, bool hide_blocked) {
  std::string clause(kTopLevel);
  if (hide_blocked) clause = fmt::format("{} AND {}", clause, kNotHiddenAuthor);
  return Where{std::move(clause), {post_id, status}};
}

}  // namespace

utils::Result<Comment> FindComment(Session& session, uint64_t id, std::source_location loc) {
  return FirstByID<Comment>(session, id, loc);
}

utils::Result<void> CreateComment(Session& session, Comment& comment, std::source_location loc) {
  return Create(session, comment, loc);
}

utils::Result<void> ReloadComment(Session& session, Comment& comment, std::source_location loc) {
  auto fresh = FirstByID<Comment>(session, comment.ID, loc);
  if (!fresh) return std::unexpected(fresh.error());
  // LoadAuthors works on a list, so the single comment is wrapped in one and moved out again
  // afterwards. The caller's comment takes the fresh row even when only the author load fails;
  // that failure is still returned.
  std::vector<Comment> one{std::move(*fresh)};
  auto authors = LoadAuthors(session, one, loc);
  comment = std::move(one.front());
  return authors;
}

utils::Result<int64_t> DeleteComment(Session& session, uint64_t id, std::source_location loc) {
  return Delete<Comment>(session, id, loc);
}

utils::Result<int64_t> CountTopLevelComments(Session& session, const std::string& post_id,
                                             const std::string& status, bool hide_blocked,
                                             std::source_location loc) {
  return Count<Comment>(session, topLevel(post_id, status, hide_blocked), loc);
}

// The replies are loaded before the page's own authors, as one query each.
utils::Result<std::vector<Comment>> FindTopLevelComments(
    Session& session, const std::string& post_id, const std::string& status, int64_t limit,
    int64_t offset, bool approved_replies, bool hide_blocked, std::source_location loc) {
  return FindTopLevelCommentsOrdered(session, post_id, status, limit, offset, approved_replies,
                                     hide_blocked, std::string(kNewestFirst), loc);
}

// `order` is SQL text rather than a bound value, so it should come from constants or
// CommentListOrder, not from request input.
utils::Result<std::vector<Comment>> FindTopLevelCommentsOrdered(
    Session& session, const std::string& post_id, const std::string& status, int64_t limit,
    int64_t offset, bool approved_replies, bool hide_blocked, const std::string& order,
    std::source_location loc) {
  const FindOptions options{order, limit, offset};
  auto comments = Find<Comment>(session, topLevel(post_id, status, hide_blocked), options, loc);
  if (!comments) return std::unexpected(comments.error());
  // An empty status lifts the filter on replies: for a page of "approved" comments,
  // approved_replies keeps only approved replies, while without it pending and spam ones are
  // attached too.
  ReplyOptions reply_options{approved_replies ? status : std::string()};
  reply_options.hide_blocked = hide_blocked;
  // A failed reply load fails the whole page, whereas the outcome of the author load after it is
  // dropped, so a page can be returned with authors missing.
  if (auto replies = LoadReplies(session, *comments, reply_options, loc); !replies) {
    return std::unexpected(replies.error());
  }
  (void)LoadAuthors(session, *comments, loc);
  return comments;
}

utils::Result<int64_t> CountApprovedCommentsBy(Session& session, uint64_t user_id,
                                               std::source_location loc) {
  return Count<Comment>(
      session, Where{std::string(kByAuthorAndStatus), {user_id, std::string(kApproved)}}, loc);
}

utils::Result<int64_t> CountOtherApprovedCommentsBy(Session& session, uint64_t user_id,
                                                    uint64_t except_id, std::source_location loc) {
  // For an account whose approved comments are 4 and 9, leaving out 9 gives 1; if 9 were its only
  // one, the result would be 0.
  return Count<Comment>(
      session,
      Where{std::string(kByAuthorAndStatusExcept), {user_id, std::string(kApproved), except_id}},
      loc);
}

utils::Result<std::string> SetCommentStatus(Session& session, uint64_t id,
                                            const std::string& status, std::source_location loc) {
  // Without a seen time the comparison is skipped and the status is written whatever updated_at
  // holds.
  auto change = SetCommentStatusIfUnchanged(session, id, status, std::nullopt, loc);
  if (!change) return std::unexpected(change.error());
  return std::move(change->before);
}

utils::Result<StatusChange> SetCommentStatusIfUnchanged(Session& session, uint64_t id,
                                                        const std::string& status,
                                                        const std::optional<models::Time>& seen,
                                                        std::source_location loc) {
  // Stays unset unless a row is read, which tells a missing comment from one whose status is
  // empty.
  std::optional<std::string> before;
  models::Time updated;
  StatusChange change;
  auto done = session.Transaction(
      [&](Tx& tx) -> utils::Result<void> {
        // Finding no row is not an error for Tx::Query, so the absence is checked separately
        // below.
        auto found = tx.Query(
            kStatusOfSQL, {id},
            [&](const Row& row) {
              before = row.Text(0);
              updated = row.TimeAt(1);
            },
            loc);
        if (!found) return std::unexpected(found.error());
        if (!before) return std::unexpected(DbError::NotFound());
        // Ends the transaction as a success with nothing written; the caller learns of the refusal
        // from changed_since, and still gets the current status in `before`.
        if (seen && !SameInstant(*seen, updated)) {
          change.changed_since = true;
          return {};
        }
        if (auto set = tx.Exec(kSetStatusSQL, {status, id}, loc); !set) {
          return std::unexpected(set.error());
        }
        return {};
      },
      loc);
  if (!done) return std::unexpected(done.error());
  // `before` is set whenever the transaction succeeded, because a missing comment has already
  // returned NotFound.
  change.before = std::move(*before);
  return change;
}

// Only the instant counts: 12:00 at +02:00 equals 10:00 UTC, while times one nanosecond apart
// differ.
bool SameInstant(const models::Time& a, const models::Time& b) {
  return a.unix_seconds == b.unix_seconds && a.nanos == b.nanos;
}

utils::Result<int64_t> UpdateCommentContent(Session& session, uint64_t id,
                                            const std::string& content, bool hold,
                                            std::source_location loc) {
  // In the held form the third value is the status compared and the fourth its replacement;
  // swapped, they would turn pending comments into approved ones.
  utils::Result<ExecResult> done =
      hold ? session.Exec(
                 kEditHeldSQL,
                 {content, models::Now(), std::string(kApproved), std::string(kPending), id}, loc)
           : session.Exec(kEditSQL, {content, models::Now(), id}, loc);
  if (!done) return std::unexpected(done.error());
  // Zero rows is still a success here, so the caller has to look at the number to notice a deleted
  // comment.
  return done->rows_affected;
}

utils::Result<bool> ParentListed(Session& session, const Comment& reply, bool hide_blocked,
                                 std::source_location loc) {
  // Also guards the dereference of ParentID in the query's arguments.
  if (!reply.ParentID) return false;
  int64_t n = 0;
  // The extra condition can simply be appended because the constant ends inside its WHERE clause.
  const std::string sql = hide_blocked
                              ? fmt::format("{} AND {}", kListedParentSQL, kNotHiddenAuthor)
                              : std::string(kListedParentSQL);
  // The article bound is the reply's own, so a parent under another article counts as 0 even when
  // it is approved.
  auto ok = session.Query(
      sql, {*reply.ParentID, reply.PostID, std::string(kApproved)},
      [&](const Row& r) { n = r.Int(0); }, loc);
  if (!ok) return std::unexpected(ok.error());
  return n > 0;
}

utils::Result<int64_t> CountCommentsFiltered(Session& session, const CommentFilter& filter,
                                             std::source_location loc) {
  return Count<Comment>(session, filtered(filter), loc);
}

utils::Result<std::vector<Comment>> FindCommentsFiltered(Session& session,
                                                         const CommentFilter& filter, int64_t limit,
                                                         int64_t offset, std::source_location loc) {
  // With limit 20 and offset 40 this is the third page; the id as second key keeps comments of
  // equal time from appearing on two pages or on none.
  const FindOptions options{std::string(kNewestFirstStable), limit, offset};
  auto comments = Find<Comment>(session, filtered(filter), options, loc);
  if (!comments) return std::unexpected(comments.error());
  (void)LoadAuthors(session, *comments, loc);
  // Returned even when the authors could not be loaded, as on the public page.
  return comments;
}

}  // namespace database

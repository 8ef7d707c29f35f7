#include "internal/database/comments.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "internal/database/store.h"

namespace database {
namespace {

using models::Comment;

constexpr std::string_view kTopLevel = "post_id = ? AND status = ? AND parent_id IS NULL";
constexpr std::string_view kNewestFirst = "comments.created_at DESC";
constexpr std::string_view kApproved = "approved";

constexpr std::string_view kByAuthorAndStatus = "user_id = ? AND status = ?";
constexpr std::string_view kStatusOfSQL =
    "SELECT `status` FROM `comments` WHERE `id` = ? AND `deleted_at` IS NULL";
constexpr std::string_view kSetStatusSQL =
    "UPDATE `comments` SET `status`=? WHERE `id` = ? AND `deleted_at` IS NULL";
constexpr std::string_view kByID = "id = ?";
// The administrators' list is newest first; the id keeps equal times in a stable order.
constexpr std::string_view kNewestFirstStable = "comments.created_at DESC, comments.id DESC";

Where filtered(const CommentFilter& filter) {
  Where where;
  auto add = [&](std::string_view clause, const std::string& value) {
    if (value.empty()) return;
    if (!where.clause.empty()) where.clause += " AND ";
    where.clause += clause;
    where.args.emplace_back(value);
  };
  add("status = ?", filter.status);
  add("post_id = ?", filter.post_id);
  return where;
}

Where topLevel(const std::string& post_id, const std::string& status) {
  return Where{std::string(kTopLevel), {post_id, status}};
}

}  // namespace

utils::Result<Comment> FindComment(Session& session, uint64_t id, std::source_location loc) {
  return FirstByID<Comment>(session, id, loc);
}

utils::Result<void> CreateComment(Session& session, Comment& comment, std::source_location loc) {
  return Create(session, comment, loc);
}

void ReloadComment(Session& session, Comment& comment, std::source_location loc) {
  auto fresh = FirstByID<Comment>(session, comment.ID, loc);
  if (!fresh) return;
  std::vector<Comment> one{std::move(*fresh)};
  LoadAuthors(session, one, loc);
  comment = std::move(one.front());
}

utils::Result<int64_t> DeleteComment(Session& session, uint64_t id, std::source_location loc) {
  return Delete<Comment>(session, id, loc);
}

utils::Result<int64_t> CountTopLevelComments(Session& session, const std::string& post_id,
                                             const std::string& status, std::source_location loc) {
  return Count<Comment>(session, topLevel(post_id, status), loc);
}

// The replies are loaded before the page's own authors, as one query each.
utils::Result<std::vector<Comment>> FindTopLevelComments(Session& session,
                                                         const std::string& post_id,
                                                         const std::string& status, int64_t limit,
                                                         int64_t offset, bool approved_replies,
                                                         std::source_location loc) {
  const FindOptions options{std::string(kNewestFirst), limit, offset};
  auto comments = Find<Comment>(session, topLevel(post_id, status), options, loc);
  if (!comments) return std::unexpected(comments.error());
  const ReplyOptions reply_options{approved_replies ? status : std::string()};
  if (auto replies = LoadReplies(session, *comments, reply_options, loc); !replies) {
    return std::unexpected(replies.error());
  }
  LoadAuthors(session, *comments, loc);
  return comments;
}

utils::Result<int64_t> CountApprovedCommentsBy(Session& session, uint64_t user_id,
                                               std::source_location loc) {
  return Count<Comment>(
      session, Where{std::string(kByAuthorAndStatus), {user_id, std::string(kApproved)}}, loc);
}

utils::Result<std::string> SetCommentStatus(Session& session, uint64_t id,
                                            const std::string& status, std::source_location loc) {
  std::optional<std::string> before;
  auto done = session.Transaction(
      [&](Tx& tx) -> utils::Result<void> {
        auto found = tx.Query(
            kStatusOfSQL, {id}, [&](const Row& row) { before = row.Text(0); }, loc);
        if (!found) return std::unexpected(found.error());
        if (!before) return std::unexpected(DbError::NotFound());
        if (auto set = tx.Exec(kSetStatusSQL, {status, id}, loc); !set) {
          return std::unexpected(set.error());
        }
        return {};
      },
      loc);
  if (!done) return std::unexpected(done.error());
  return *before;
}

utils::Result<int64_t> UpdateCommentContent(Session& session, uint64_t id,
                                            const std::string& content,
                                            const std::optional<std::string>& status,
                                            std::source_location loc) {
  Columns columns;
  columns.emplace_back("content", content);
  if (status) columns.emplace_back("status", *status);
  return Updates<Comment>(session, Where{std::string(kByID), {id}}, columns, loc);
}

utils::Result<int64_t> CountCommentsFiltered(Session& session, const CommentFilter& filter,
                                             std::source_location loc) {
  return Count<Comment>(session, filtered(filter), loc);
}

utils::Result<std::vector<Comment>> FindCommentsFiltered(Session& session,
                                                         const CommentFilter& filter, int64_t limit,
                                                         int64_t offset, std::source_location loc) {
  const FindOptions options{std::string(kNewestFirstStable), limit, offset};
  auto comments = Find<Comment>(session, filtered(filter), options, loc);
  if (!comments) return std::unexpected(comments.error());
  LoadAuthors(session, *comments, loc);
  return comments;
}

}  // namespace database

#include "internal/database/comments.h"

#include <string_view>
#include <utility>

#include "internal/database/store.h"

namespace database {
namespace {

using models::Comment;

constexpr std::string_view kTopLevel = "post_id = ? AND status = ? AND parent_id IS NULL";
constexpr std::string_view kNewestFirst = "comments.created_at DESC";

Where topLevel(const std::string& post_id, const std::string& status) {
  return Where{std::string(kTopLevel), {post_id, status}};
}

}  // namespace

std::expected<Comment, DbError> FindComment(uint64_t id, std::source_location loc) {
  return FirstByID<Comment>(id, loc);
}

std::expected<void, DbError> CreateComment(Comment& comment, std::source_location loc) {
  return Create(comment, loc);
}

void ReloadComment(Comment& comment, std::source_location loc) {
  auto fresh = FirstByID<Comment>(comment.ID, loc);
  if (!fresh) return;
  std::vector<Comment> one{std::move(*fresh)};
  LoadAuthors(one, loc);
  comment = std::move(one.front());
}

std::expected<int64_t, DbError> DeleteComment(uint64_t id, std::source_location loc) {
  return Delete<Comment>(id, loc);
}

std::expected<int64_t, DbError> CountTopLevelComments(const std::string& post_id,
                                                      const std::string& status,
                                                      std::source_location loc) {
  return Count<Comment>(topLevel(post_id, status), loc);
}

// The replies are loaded before the page's own authors, as one query each.
std::expected<std::vector<Comment>, DbError> FindTopLevelComments(const std::string& post_id,
                                                                  const std::string& status,
                                                                  int64_t limit, int64_t offset,
                                                                  std::source_location loc) {
  const FindOptions options{std::string(kNewestFirst), limit, offset};
  auto comments = Find<Comment>(topLevel(post_id, status), options, loc);
  if (!comments) return std::unexpected(comments.error());
  if (auto replies = LoadReplies(*comments, loc); !replies) {
    return std::unexpected(replies.error());
  }
  LoadAuthors(*comments, loc);
  return comments;
}

}  // namespace database

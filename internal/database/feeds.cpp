#include "internal/database/feeds.h"

#include <fmt/format.h>

#include <string_view>

#include "internal/database/blocks.h"
#include "internal/database/store.h"

namespace database {
namespace {

// An approved comment of the article that the public list shows: top level, or a reply whose
// parent is an approved top-level comment of the same article (a reply to a reply, to a
// pending, spam or deleted comment, or to another article's comment is listed nowhere here).
constexpr std::string_view kListedOfPost =
    "post_id = ? AND status = ? AND (parent_id IS NULL OR EXISTS (SELECT 1 FROM `comments` AS "
    "`parent` WHERE `parent`.`id` = `comments`.`parent_id` AND `parent`.`post_id` = "
    "`comments`.`post_id` AND `parent`.`status` = ? AND `parent`.`parent_id` IS NULL AND "
    "`parent`.`deleted_at` IS NULL))";
// The id settles ties between equal times, so the limit cuts at the same comment each time.
constexpr std::string_view kNewestFirst = "comments.created_at DESC, comments.id DESC";
constexpr std::string_view kApproved = "approved";

}  // namespace

std::expected<std::vector<models::Comment>, DbError> FindFeedComments(Session& session,
                                                                      const std::string& post_id,
                                                                      int64_t limit,
                                                                      bool hide_blocked,
                                                                      std::source_location loc) {
  // The parent's author is checked through the reply's own look-up of it: the reply is listed
  // only under a listed parent.
  std::string clause(kListedOfPost);
  if (hide_blocked) {
    clause = fmt::format(
        "{} AND {} AND (`comments`.`parent_id` IS NULL OR (SELECT `user_id` FROM `comments` AS "
        "`parent` WHERE `parent`.`id` = `comments`.`parent_id`) NOT IN (SELECT `user_id` FROM "
        "`user_blocks` WHERE `hide_comments` = 1))",
        clause, kNotHiddenAuthor);
  }
  const Where where{std::move(clause), {post_id, std::string(kApproved), std::string(kApproved)}};
  auto comments =
      Find<models::Comment>(session, where, {std::string(kNewestFirst), limit, -1}, loc);
  if (comments) (void)LoadAuthors(session, *comments, loc);
  return comments;
}

}  // namespace database

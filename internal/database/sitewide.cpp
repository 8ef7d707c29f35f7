#include "internal/database/sitewide.h"

#include <fmt/format.h>

#include <string_view>

#include "internal/database/store.h"

namespace database {
namespace {

constexpr std::string_view kApproved = "approved";

// Hidden authors, for the table or alias `table`: see blocks.h.
std::string notHidden(std::string_view table) {
  return fmt::format(
      "`{}`.`user_id` NOT IN (SELECT `user_id` FROM `user_blocks` WHERE `hide_comments` = 1)",
      table);
}

// Per asked id: its listed top-level comments, then its listed replies (those under a listed
// top-level comment of the same article), then its like counter. Both counts walk the article's
// entries of comments_summary, which holds every column they test, so only a reply's parent is
// read from the table, by its key. The asked ids come as a VALUES list, bound one by one.
std::string summarySql(size_t ids, bool hide_blocked) {
  std::string values;
  for (size_t i = 0; i < ids; ++i) values += fmt::format("{}({},?)", i == 0 ? "" : ",", i);
  const std::string top_hidden = hide_blocked ? " AND " + notHidden("top") : "";
  const std::string reply_hidden = hide_blocked ? " AND " + notHidden("reply") : "";
  return fmt::format(
      "WITH `asked`(`pos`,`post_id`) AS (VALUES {0}) SELECT `asked`.`post_id`,"
      "(SELECT count(*) FROM `comments` AS `top` WHERE `top`.`post_id` = `asked`.`post_id` AND "
      "`top`.`parent_id` IS NULL AND `top`.`status` = ? AND `top`.`deleted_at` IS NULL{1}),"
      "(SELECT count(*) FROM `comments` AS `reply` WHERE `reply`.`post_id` = `asked`.`post_id` "
      "AND `reply`.`parent_id` IS NOT NULL AND `reply`.`status` = ? AND "
      "`reply`.`deleted_at` IS NULL{2} AND EXISTS (SELECT 1 FROM `comments` AS `top` WHERE "
      "`top`.`id` = `reply`.`parent_id` AND `top`.`post_id` = `reply`.`post_id` AND "
      "`top`.`parent_id` IS NULL AND `top`.`status` = ? AND `top`.`deleted_at` IS NULL{1})),"
      "(SELECT `count` FROM `like_counts` WHERE `like_counts`.`post_id` = `asked`.`post_id`) "
      "FROM `asked` ORDER BY `asked`.`pos`",
      values, top_hidden, reply_hidden);
}

// A listed comment of any article (see sitewide.h), as a condition on `comments`.
std::string listedSql(bool hide_blocked) {
  std::string sql = fmt::format(
      "`comments`.`status` = ? AND (`comments`.`parent_id` IS NULL OR EXISTS (SELECT 1 FROM "
      "`comments` AS `parent` WHERE `parent`.`id` = `comments`.`parent_id` AND "
      "`parent`.`post_id` = `comments`.`post_id` AND `parent`.`status` = ? AND "
      "`parent`.`parent_id` IS NULL AND `parent`.`deleted_at` IS NULL{}))",
      hide_blocked ? " AND " + notHidden("parent") : "");
  if (hide_blocked) sql += " AND " + notHidden("comments");
  return sql;
}

constexpr std::string_view kSummaryIndexExists =
    "SELECT count(*) FROM sqlite_master WHERE type='index' AND name='comments_summary'";
constexpr std::string_view kCreateSummaryIndex =
    "CREATE INDEX IF NOT EXISTS `comments_summary` ON "
    "`comments`(`post_id`,`parent_id`,`status`,`deleted_at`,`user_id`)";

constexpr std::string_view kRecentIndex = "comments_recent";
// created_at alone: the rowid that ends every index entry orders equal times by id.
constexpr std::string_view kCreateRecentIndex =
    "CREATE INDEX IF NOT EXISTS `comments_recent` ON `comments`(`created_at`)";
constexpr std::string_view kRecentIndexExists =
    "SELECT count(*) FROM sqlite_master WHERE type='index' AND name='comments_recent'";
constexpr std::string_view kNewestFirst = "comments.created_at DESC, comments.id DESC";

}  // namespace

utils::Result<std::vector<PostSummary>> SummarizePosts(Session& session,
                                                       const std::vector<std::string>& post_ids,
                                                       bool hide_blocked,
                                                       std::source_location loc) {
  std::vector<PostSummary> out;
  if (post_ids.empty()) return out;
  Args args;
  args.reserve(post_ids.size() + 3);
  for (const std::string& id : post_ids) args.emplace_back(id);
  for (int i = 0; i < 3; ++i) args.emplace_back(std::string(kApproved));
  out.reserve(post_ids.size());
  auto n = session.Query(
      summarySql(post_ids.size(), hide_blocked), args,
      [&](const Row& r) {
        out.push_back(PostSummary{r.Text(0), r.Int(1) + r.Int(2), r.IsNull(3) ? 0 : r.Int(3)});
      },
      loc);
  if (!n) return std::unexpected(n.error());
  return out;
}

utils::Result<std::vector<models::Comment>> FindRecentComments(Session& session, int64_t limit,
                                                               bool hide_blocked,
                                                               std::source_location loc) {
  Where where{listedSql(hide_blocked),
              {std::string(kApproved), std::string(kApproved)},
              std::string(kRecentIndex)};
  auto comments =
      Find<models::Comment>(session, where, {std::string(kNewestFirst), limit, -1}, loc);
  if (comments) (void)LoadAuthors(session, *comments, loc);
  return comments;
}

namespace {

utils::Result<void> createIndex(Session& session, std::string_view exists, std::string_view create,
                                const std::source_location& loc) {
  int64_t found = 0;
  auto n = session.Query(
      exists, {}, [&](const Row& r) { found = r.Int(0); }, loc);
  if (!n) return std::unexpected(n.error());
  if (found > 0) return {};
  if (auto ok = session.Exec(create, {}, loc); !ok) return std::unexpected(ok.error());
  return {};
}

}  // namespace

utils::Result<void> MigrateRecentIndex(Session& session, std::source_location loc) {
  return createIndex(session, kRecentIndexExists, kCreateRecentIndex, loc);
}

utils::Result<void> MigrateSummaryIndex(Session& session, std::source_location loc) {
  return createIndex(session, kSummaryIndexExists, kCreateSummaryIndex, loc);
}

}  // namespace database

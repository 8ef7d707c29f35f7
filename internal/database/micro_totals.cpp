#include "internal/database/micro_totals.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace database {
namespace {

// ---- Schema objects ----
//
// micro_post_author_totals: one row per author with listed micro-posts (public, not deleted):
//   their number. micro_post_day_totals: the same per author, year and UTC day of creation;
//   micro_post_days: per year and day for all authors together (what the blog's heatmap
//   reads: a few rows per day instead of one per author and day).
// A creation time in the stored form ("YYYY-MM-DD HH:MM:SS[.fraction]±HH:MM", valid date and
// clock, the offset at most 14:59) is counted under the first four characters of its text
// (what the heatmap's year bounds, compared as text, select) and its UTC day (as DATE()
// gives it); any other value under year and day '' (then the heatmap's own statement
// answers, see MicroDayTotals). Rows whose posts are gone stay, at zero.
// The triggers keep all three in the writing statement's own transaction: an insert, a delete or
// an update of the four columns they depend on moves the row out of its old place and into
// the new one, so every writer keeps them exact and a write's statement log is unchanged.
// The columns user_id have micro_posts.user_id's affinity, so `user_id = ?` selects the
// same authors here as there.

constexpr std::string_view kAuthorTable = "micro_post_author_totals";
constexpr std::string_view kDayTable = "micro_post_day_totals";
constexpr std::string_view kAllDaysTable = "micro_post_days";

// The triggers come first.
constexpr std::array<std::string_view, 10> kObjects = {
    "micro_posts_totals_insert",    "micro_posts_totals_delete", "micro_posts_totals_update_out",
    "micro_posts_totals_update_in", "micro_post_author_totals",  "micro_post_author_totals_user",
    "micro_post_day_totals",        "micro_post_day_totals_key", "micro_post_days",
    "micro_post_days_key",
};
constexpr size_t kTriggers = 4;

constexpr std::string_view kObjectsPresent =
    "SELECT count(*) FROM sqlite_master WHERE name IN ('micro_post_author_totals',"
    "'micro_post_author_totals_user','micro_post_day_totals','micro_post_day_totals_key',"
    "'micro_posts_totals_insert','micro_posts_totals_delete','micro_posts_totals_update_out',"
    "'micro_posts_totals_update_in','micro_post_days','micro_post_days_key')";

// Whether the time `t` (an SQL expression) is in the stored form.
std::string storedForm(std::string_view t) {
  return fmt::format(
      "(typeof({0}) = 'text' AND ({0} GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] "
      "[0-9][0-9]:[0-9][0-9]:[0-9][0-9][+-][0-9][0-9]:[0-9][0-9]' OR ({0} GLOB "
      "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9]*"
      "[+-][0-9][0-9]:[0-9][0-9]' AND length({0}) BETWEEN 27 AND 35 AND substr({0}, 21, "
      "length({0}) - 26) NOT GLOB '*[^0-9]*')) AND substr({0}, 1, 4) BETWEEN '0001' AND '9998' "
      "AND date(substr({0}, 1, 10)) IS substr({0}, 1, 10) AND substr({0}, 12, 2) <= '23' AND "
      "substr({0}, 15, 2) <= '59' AND substr({0}, 18, 2) <= '59' AND substr({0}, length({0}) - "
      "4, 2) <= '14' AND substr({0}, length({0}) - 1, 2) <= '59')",
      t);
}
// Whether row `r` (NEW, OLD or the table's own columns) is listed.
std::string listed(std::string_view r) {
  return fmt::format("{0}is_public = 1 AND {0}deleted_at IS NULL", r);
}

// The year and day of the creation time `time` (an SQL expression) as a subquery with the
// columns y and d; the form is judged once.
std::string yearAndDay(std::string_view time) {
  return fmt::format(
      "(SELECT CASE WHEN ok THEN substr(t, 1, 4) ELSE '' END AS y, CASE WHEN ok THEN date(t) "
      "ELSE '' END AS d FROM (SELECT t, {} AS ok FROM (SELECT {} AS t)))",
      storedForm("t"), time);
}

// The statements that add `step` (1 or -1) for row `r` ("NEW." or "OLD."): upserts, so a row
// once made stays (at zero when its posts are gone; readers skip those).
std::string moveRow(std::string_view r, int step) {
  const std::string user = fmt::format("{}user_id", r);
  const std::string at = yearAndDay(fmt::format("{}created_at", r));
  return fmt::format(
      "INSERT INTO `{0}` (user_id, posts) SELECT {3}, {5} WHERE true ON CONFLICT(user_id) DO "
      "UPDATE SET posts = posts + excluded.posts; "
      "INSERT INTO `{1}` (user_id, year, day, posts) SELECT {3}, y, d, {5} FROM {4} WHERE true "
      "ON CONFLICT(user_id, year, day) DO UPDATE SET posts = posts + excluded.posts; "
      "INSERT INTO `{2}` (year, day, posts) SELECT y, d, {5} FROM {4} WHERE true ON "
      "CONFLICT(year, day) DO UPDATE SET posts = posts + excluded.posts;",
      kAuthorTable, kDayTable, kAllDaysTable, user, at, step);
}

// Made anew from micro_posts; with `leftovers`, what is there of an earlier set goes first.
std::vector<std::string> createStatements(bool leftovers) {
  const std::string in = moveRow("NEW.", 1);
  const std::string out = moveRow("OLD.", -1);
  const std::string_view watched = "is_public, deleted_at, created_at, user_id";
  std::vector<std::string> statements;
  if (leftovers) {
    for (size_t i = 0; i < kTriggers; ++i) {
      statements.push_back(fmt::format("DROP TRIGGER IF EXISTS `{}`", kObjects[i]));
    }
    for (std::string_view table : {kAuthorTable, kDayTable, kAllDaysTable}) {
      statements.push_back(fmt::format("DROP TABLE IF EXISTS `{}`", table));
    }
  }
  std::vector<std::string> made = {
      fmt::format("CREATE TABLE `{}` (user_id integer, posts integer NOT NULL)", kAuthorTable),
      fmt::format("CREATE UNIQUE INDEX `{}` ON `{}`(user_id)", kObjects[5], kAuthorTable),
      fmt::format("CREATE TABLE `{}` (user_id integer, year text NOT NULL, day text NOT NULL, "
                  "posts integer NOT NULL)",
                  kDayTable),
      fmt::format("CREATE UNIQUE INDEX `{}` ON `{}`(user_id, year, day)", kObjects[7], kDayTable),
      fmt::format("CREATE TABLE `{}` (year text NOT NULL, day text NOT NULL, posts integer NOT "
                  "NULL)",
                  kAllDaysTable),
      fmt::format("CREATE UNIQUE INDEX `{}` ON `{}`(year, day)", kObjects[9], kAllDaysTable),
      fmt::format("INSERT INTO `{}` (user_id, posts) SELECT user_id, count(*) FROM micro_posts "
                  "WHERE {} GROUP BY user_id",
                  kAuthorTable, listed("")),
      fmt::format("INSERT INTO `{}` (user_id, year, day, posts) SELECT user_id, CASE WHEN ok "
                  "THEN substr(t, 1, 4) ELSE '' END, CASE WHEN ok THEN date(t) ELSE '' END, "
                  "count(*) FROM (SELECT user_id, t, {} AS ok FROM (SELECT user_id, created_at "
                  "AS t FROM micro_posts WHERE {})) GROUP BY 1, 2, 3",
                  kDayTable, storedForm("t"), listed("")),
      fmt::format("INSERT INTO `{0}` (year, day, posts) SELECT year, day, sum(posts) FROM `{1}` "
                  "GROUP BY 1, 2",
                  kAllDaysTable, kDayTable),
      fmt::format("CREATE TRIGGER `{}` AFTER INSERT ON micro_posts WHEN {} BEGIN {} END",
                  kObjects[0], listed("NEW."), in),
      fmt::format("CREATE TRIGGER `{}` AFTER DELETE ON micro_posts WHEN {} BEGIN {} END",
                  kObjects[1], listed("OLD."), out),
      fmt::format("CREATE TRIGGER `{}` AFTER UPDATE OF {} ON micro_posts WHEN {} BEGIN {} END",
                  kObjects[2], watched, listed("OLD."), out),
      fmt::format("CREATE TRIGGER `{}` AFTER UPDATE OF {} ON micro_posts WHEN {} BEGIN {} END",
                  kObjects[3], watched, listed("NEW."), in),
  };
  statements.insert(statements.end(), made.begin(), made.end());
  return statements;
}

}  // namespace

utils::Result<void> MigrateMicroTotals(Session& session, std::source_location loc) {
  int64_t present = 0;
  auto n = session.Query(
      kObjectsPresent, {}, [&](const Row& r) { present = r.Int(0); }, loc);
  if (!n) return std::unexpected(n.error());
  if (present == static_cast<int64_t>(kObjects.size())) return {};
  return session.Transaction(
      [&](Tx& tx) -> utils::Result<void> {
        for (const std::string& sql : createStatements(present > 0)) {
          if (auto ok = tx.Exec(sql, {}, loc); !ok) return std::unexpected(ok.error());
        }
        return {};
      },
      loc);
}

std::optional<int64_t> MicroTotal(Session& session, const std::string& user_id) {
  std::optional<int64_t> total;
  const auto read = [&](const Row& r) { total = r.Int(0); };
  auto n = user_id.empty()
               ? session.QueryQuiet("SELECT ifnull(sum(posts), 0) FROM micro_post_author_totals",
                                    {}, read)
               : session.QueryQuiet(
                     "SELECT ifnull(sum(posts), 0) FROM micro_post_author_totals WHERE "
                     "user_id = ?",
                     {user_id}, read);
  if (!n) return std::nullopt;
  return total;
}

std::optional<MicroDays> MicroDayTotals(Session& session, const std::string& user_id,
                                        int64_t year) {
  std::string sql = user_id.empty() ? "SELECT day, sum(posts) FROM micro_post_days"
                                    : "SELECT day, sum(posts) FROM micro_post_day_totals";
  Args args;
  std::string_view glue = " WHERE ";
  if (!user_id.empty()) {
    sql += " WHERE user_id = ?";
    args.emplace_back(user_id);
    glue = " AND ";
  }
  if (year > 0) {
    // Beyond four-digit years the bounds' text is not that of the counted years.
    if (year < 1000 || year > 9998) return std::nullopt;
    sql += fmt::format("{}year IN (?, '')", glue);
    args.emplace_back(fmt::format("{:04}", year));
  }
  sql += " GROUP BY day ORDER BY day";
  MicroDays out;
  bool other_form = false;
  auto n = session.QueryQuiet(sql, args, [&](const Row& r) {
    const int64_t count = r.Int(1);
    if (count <= 0) return;
    std::string day = r.Text(0);
    if (day.empty()) {
      other_form = true;
      return;
    }
    out.posts += count;
    out.days.push_back({std::move(day), count});
  });
  if (!n || other_form) return std::nullopt;
  return out;
}

std::optional<std::vector<TopAuthor>> MicroTopAuthors(Session& session) {
  std::vector<TopAuthor> top;
  // Grouped through a temporary b-tree (NOT INDEXED), as the statement over micro_posts
  // groups: the same groups in the same order go through the same sort, which so leaves
  // equal counts in the same order (the reverse of their ids, as it happens).
  auto n = session.QueryQuiet(
      "SELECT user_id, sum(posts) AS post_count FROM micro_post_author_totals NOT INDEXED WHERE "
      "posts > 0 GROUP BY user_id ORDER BY post_count DESC LIMIT 10",
      {}, [&](const Row& r) {
        TopAuthor t;
        t.UserID = r.Uint(0);
        t.PostCount = r.Int(1);
        top.push_back(std::move(t));
      });
  if (!n) return std::nullopt;
  return top;
}

}  // namespace database

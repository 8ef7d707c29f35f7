/*
 * Keeps what the optional comment features add in tables beside the comments: rendered HTML, votes
 * with their running totals, and pins. A feature's tables must be created, by its migrate or
 * Ensure function, before its other statements run. Writers change one comment at a time, and
 * votes and pins do so in a transaction; loaders take a whole page and fill its objects in place.
 * CastCommentVote stores a rank with the totals so that the order text from CommentListOrder can
 * sort by it inside SQL.
 */
#include "internal/database/comment_features.h"

#include <fmt/format.h>

#include <cmath>
#include <unordered_map>

#include "internal/models/time.h"

namespace database {
namespace {

using models::Comment;

constexpr std::string_view kCreateHTML =
    "CREATE TABLE IF NOT EXISTS `comment_html` (`comment_id` integer PRIMARY KEY,"
    "`html` text NOT NULL)";
// The two-column key allows one vote per user and comment, and is the conflict target that lets
// kPutVote replace an earlier vote.
constexpr std::string_view kCreateVotes =
    "CREATE TABLE IF NOT EXISTS `comment_votes` (`comment_id` integer NOT NULL,"
    "`user_id` integer NOT NULL,`value` integer NOT NULL,`updated_at` datetime,"
    "PRIMARY KEY (`comment_id`,`user_id`))";
// Totals derived from `comment_votes`, kept so that a list need not count votes. The default
// `best` of 0 equals what kBestFirst assumes for a comment without a row.
constexpr std::string_view kCreateScores =
    "CREATE TABLE IF NOT EXISTS `comment_scores` (`comment_id` integer PRIMARY KEY,"
    "`ups` integer NOT NULL DEFAULT 0,`downs` integer NOT NULL DEFAULT 0,"
    "`best` real NOT NULL DEFAULT 0)";
constexpr std::string_view kCreatePins =
    "CREATE TABLE IF NOT EXISTS `comment_pins` (`comment_id` integer PRIMARY KEY,"
    "`post_id` text NOT NULL,`created_at` datetime)";
constexpr std::string_view kCreatePinsIndex =
    "CREATE INDEX IF NOT EXISTS `idx_comment_pins_post_id` ON `comment_pins`(`post_id`)";

constexpr std::string_view kStoreHTML =
    "INSERT INTO `comment_html` (`comment_id`,`html`) VALUES (?,?) "
    "ON CONFLICT(`comment_id`) DO UPDATE SET `html` = excluded.`html`";
// The braces are filled with one question mark per id before the statement is run.
constexpr std::string_view kLoadHTML =
    "SELECT `comment_id`,`html` FROM `comment_html` WHERE `comment_id` IN ({})";

constexpr std::string_view kCreateMicroHTML =
    "CREATE TABLE IF NOT EXISTS `micro_post_html` (`micro_post_id` integer PRIMARY KEY,"
    "`html` text NOT NULL)";
constexpr std::string_view kStoreMicroHTML =
    "INSERT INTO `micro_post_html` (`micro_post_id`,`html`) VALUES (?,?) "
    "ON CONFLICT(`micro_post_id`) DO UPDATE SET `html` = excluded.`html`";
constexpr std::string_view kLoadMicroHTML =
    "SELECT `micro_post_id`,`html` FROM `micro_post_html` WHERE `micro_post_id` IN ({})";

constexpr std::string_view kFindVote =
    "SELECT `value` FROM `comment_votes` WHERE `comment_id` = ? AND `user_id` = ?";
constexpr std::string_view kPutVote =
    "INSERT INTO `comment_votes` (`comment_id`,`user_id`,`value`,`updated_at`) VALUES (?,?,?,?) "
    "ON CONFLICT(`comment_id`,`user_id`) DO UPDATE SET `value` = excluded.`value`,"
    "`updated_at` = excluded.`updated_at`";
constexpr std::string_view kDropVote =
    "DELETE FROM `comment_votes` WHERE `comment_id` = ? AND `user_id` = ?";
// The bound numbers are changes, not totals: they are added to an existing row, or become the
// first totals of a new one.
constexpr std::string_view kMoveTally =
    "INSERT INTO `comment_scores` (`comment_id`,`ups`,`downs`) VALUES (?,?,?) "
    "ON CONFLICT(`comment_id`) DO UPDATE SET `ups` = `ups` + excluded.`ups`,"
    "`downs` = `downs` + excluded.`downs`";
constexpr std::string_view kReadTally =
    "SELECT `ups`,`downs` FROM `comment_scores` WHERE `comment_id` = ?";
constexpr std::string_view kSetBest =
    "UPDATE `comment_scores` SET `best` = ? WHERE `comment_id` = ?";

// Only pins the list can show take a place: a pinned comment deleted or no longer approved
// leaves its place free (and stays unlisted).
constexpr std::string_view kCountPins =
    "SELECT count(*) FROM `comment_pins` p JOIN `comments` c ON c.`id` = p.`comment_id` WHERE "
    "p.`post_id` = ? AND c.`deleted_at` IS NULL AND c.`status` = 'approved'";
// Counts the pin whatever the state of its comment, unlike kCountPins, so a pin on a comment that
// is no longer listed still counts as set.
constexpr std::string_view kIsPinned = "SELECT count(*) FROM `comment_pins` WHERE `comment_id` = ?";
constexpr std::string_view kPin =
    "INSERT OR IGNORE INTO `comment_pins` (`comment_id`,`post_id`,`created_at`) VALUES (?,?,?)";
constexpr std::string_view kUnpin = "DELETE FROM `comment_pins` WHERE `comment_id` = ?";

// Ends in a comma, so another order term has to follow. EXISTS gives 1 for a pinned comment, and
// DESC puts it before the 0 of the others.
constexpr std::string_view kPinnedFirst =
    "EXISTS (SELECT 1 FROM `comment_pins` WHERE `comment_pins`.`comment_id` = `comments`.`id`) "
    "DESC, ";
// The id settles equal times, so comments of the same moment keep one fixed order from page to
// page.
constexpr std::string_view kNewestFirst = "comments.created_at DESC, comments.id DESC";
constexpr std::string_view kOldestFirst = "comments.created_at ASC, comments.id ASC";
// Rank, then the raw difference (so that down-voted comments sink below unvoted ones), then
// the newest.
constexpr std::string_view kBestFirst =
    "coalesce((SELECT `best` FROM `comment_scores` WHERE `comment_scores`.`comment_id` = "
    "`comments`.`id`), 0) DESC, coalesce((SELECT `ups` - `downs` FROM `comment_scores` WHERE "
    "`comment_scores`.`comment_id` = `comments`.`id`), 0) DESC, comments.created_at DESC, "
    "comments.id DESC";

// 95 % two-sided.
constexpr double kZ = 1.959963984540054;

// Every comment of the page and every reply, by id.
std::unordered_map<uint64_t, Comment*> byID(std::vector<Comment>& comments, bool replies = true) {
  // The pointers lead into the caller's vectors, so the map is good only while neither the
  // comments nor their replies are added to, removed or moved.
  std::unordered_map<uint64_t, Comment*> out;
  for (Comment& c : comments) {
    out.emplace(c.ID, &c);
    if (!replies) continue;
    for (Comment& r : c.Replies) out.emplace(r.ID, &r);
  }
  return out;
}

// The statement with one placeholder per id, and the ids bound after `first`.
std::pair<std::string, Args> inList(std::string_view sql,
                                    const std::unordered_map<uint64_t, Comment*>& ids,
                                    Args first = {}) {
  std::string marks;
  // Marks and ids come from the same pass over the map, so their numbers match: three ids give
  // "?,?,?". The map's order is arbitrary, which IN does not mind. An empty map would leave the
  // parentheses empty; the caller returns before that.
  for (const auto& entry : ids) {
    if (!marks.empty()) marks += ',';
    marks += '?';
    first.emplace_back(entry.first);
  }
  return {fmt::format(fmt::runtime(sql), marks), std::move(first)};
}

// Stops at the first failure and opens no transaction of its own. Since the statements say IF NOT
// EXISTS, running the list again after a failure passes over what was already created.
utils::Result<void> execAll(Session& session, std::initializer_list<std::string_view> statements,
                            const std::source_location& loc) {
  for (std::string_view sql : statements) {
    if (auto ok = session.Exec(sql, {}, loc); !ok) return std::unexpected(ok.error());
  }
  return {};
}

utils::Result<void> execAllIn(Tx& tx, std::initializer_list<std::string_view> statements,
                              const std::source_location& loc) {
  for (std::string_view sql : statements) {
    if (auto ok = tx.Exec(sql, {}, loc); !ok) return std::unexpected(ok.error());
  }
  return {};
}

}  // namespace

// Creates both tables together because casting a vote writes to both.
utils::Result<void> EnsureCommentVotes(Tx& tx, std::source_location loc) {
  return execAllIn(tx, {kCreateVotes, kCreateScores}, loc);
}

// The table comes first in the list, since its index cannot be created without it.
utils::Result<void> EnsureCommentPins(Tx& tx, std::source_location loc) {
  return execAllIn(tx, {kCreatePins, kCreatePinsIndex}, loc);
}

utils::Result<void> migrateCommentHTML(Session& session, std::source_location loc) {
  return execAll(session, {kCreateHTML, kCreateMicroHTML}, loc);
}

utils::Result<void> migrateCommentVotes(Session& session, std::source_location loc) {
  return execAll(session, {kCreateVotes, kCreateScores}, loc);
}

utils::Result<void> migrateCommentPins(Session& session, std::source_location loc) {
  return execAll(session, {kCreatePins, kCreatePinsIndex}, loc);
}

utils::Result<void> StoreCommentHTML(Session& session, uint64_t comment_id, const std::string& html,
                                     std::source_location loc) {
  auto ok = session.Exec(kStoreHTML, {comment_id, html}, loc);
  if (!ok) return std::unexpected(ok.error());
  return {};
}

utils::Result<void> LoadCommentHTML(Session& session, std::vector<Comment>& comments,
                                    std::source_location loc) {
  const auto ids = byID(comments);
  if (ids.empty()) return {};
  auto [sql, args] = inList(kLoadHTML, ids);
  // The statement asks only for ids taken from the map, so `at` finds each returned row. A comment
  // without stored HTML returns no row and keeps the ContentHTML it had.
  auto ok = session.Query(
      sql, args, [&](const Row& row) { ids.at(row.Uint(0))->ContentHTML = row.Text(1); }, loc);
  if (!ok) return std::unexpected(ok.error());
  return {};
}

utils::Result<void> StoreMicroHTML(Session& session, uint64_t micro_post_id,
                                   const std::string& html, std::source_location loc) {
  auto ok = session.Exec(kStoreMicroHTML, {micro_post_id, html}, loc);
  if (!ok) return std::unexpected(ok.error());
  return {};
}

utils::Result<void> LoadMicroHTML(Session& session, std::vector<models::MicroPost>& posts,
                                  std::source_location loc) {
  if (posts.empty()) return {};
  std::unordered_map<uint64_t, models::MicroPost*> ids;
  std::string marks;
  Args args;
  for (models::MicroPost& p : posts) {
    // A repeated id adds no second placeholder; the HTML goes to the first post that carries it.
    if (!ids.emplace(p.ID, &p).second) continue;
    if (!marks.empty()) marks += ',';
    marks += '?';
    args.emplace_back(p.ID);
  }
  auto ok = session.Query(
      fmt::format(fmt::runtime(kLoadMicroHTML), marks), args,
      [&](const Row& row) { ids.at(row.Uint(0))->ContentHTML = row.Text(1); }, loc);
  if (!ok) return std::unexpected(ok.error());
  return {};
}

// Lower end of the Wilson score interval for the share of up-votes, which ranks a share lower the
// fewer votes support it. One up-vote alone gives 1 / 4.84, about 0.21, while 60 up and 40 down
// give about 0.50. With down-votes only it comes to about 0, the same as no votes, which is why
// kBestFirst goes on to compare the raw difference.
double WilsonLowerBound(int64_t ups, int64_t downs) {
  const double n = static_cast<double>(ups + downs);
  // Without votes the share would be 0 / 0, so the rank is set to 0 directly.
  if (n <= 0) return 0;
  const double p = static_cast<double>(ups) / n;
  const double z2 = kZ * kZ;
  return (p + z2 / (2 * n) - kZ * std::sqrt((p * (1 - p) + z2 / (4 * n)) / n)) / (1 + z2 / n);
}

// Sets the user's vote to `value`: 1 is up, -1 is down and 0 withdraws it. Sending the same vote
// twice leaves it in place and the totals unchanged; it does not toggle.
utils::Result<VoteTally> CastCommentVote(Session& session, uint64_t comment_id, uint64_t user_id,
                                         int64_t value, std::source_location loc) {
  VoteTally tally;
  auto done = session.Transaction(
      [&](Tx& tx) -> utils::Result<void> {
        // Stays 0 when the user has no vote yet. It has to be read before the vote is written,
        // because the totals move by the difference between the two.
        int64_t before = 0;
        auto found = tx.Query(
            kFindVote, {comment_id, user_id}, [&](const Row& row) { before = row.Int(0); }, loc);
        if (!found) return std::unexpected(found.error());
        auto put = value == 0 ? tx.Exec(kDropVote, {comment_id, user_id}, loc)
                              : tx.Exec(kPutVote, {comment_id, user_id, value, models::Now()}, loc);
        if (!put) return std::unexpected(put.error());
        // Each line is new minus old. Going from up to down gives ups 0 - 1 = -1 and downs 1 - 0 =
        // 1; withdrawing an up-vote gives -1 and 0; repeating a vote gives 0 and 0.
        const int64_t ups = int64_t{value == 1} - int64_t{before == 1};
        const int64_t downs = int64_t{value == -1} - int64_t{before == -1};
        if (auto moved = tx.Exec(kMoveTally, {comment_id, ups, downs}, loc); !moved) {
          return std::unexpected(moved.error());
        }
        int64_t total_ups = 0;
        int64_t total_downs = 0;
        // Read back after the move, since the rank needs the totals over all users and only this
        // user's change is known here.
        auto read = tx.Query(
            kReadTally, {comment_id},
            [&](const Row& row) {
              total_ups = row.Int(0);
              total_downs = row.Int(1);
            },
            loc);
        if (!read) return std::unexpected(read.error());
        // The row is sure to exist, as kMoveTally has just inserted or updated it in this
        // transaction.
        auto best = tx.Exec(kSetBest, {WilsonLowerBound(total_ups, total_downs), comment_id}, loc);
        if (!best) return std::unexpected(best.error());
        tally.score = total_ups - total_downs;
        tally.vote = value;
        return {};
      },
      loc);
  if (!done) return std::unexpected(done.error());
  return tally;
}

utils::Result<PinOutcome> SetCommentPin(Session& session, uint64_t comment_id,
                                        const std::string& post_id, bool pinned,
                                        std::source_location loc) {
  PinOutcome outcome = PinOutcome::kDone;
  auto done = session.Transaction(
      [&](Tx& tx) -> utils::Result<void> {
        // Unpinning needs no limit check, and it succeeds as well when the comment was not pinned.
        if (!pinned) {
          auto ok = tx.Exec(kUnpin, {comment_id}, loc);
          if (!ok) return std::unexpected(ok.error());
          return {};
        }
        int64_t already = 0;
        int64_t pins = 0;
        auto ok = tx.Query(
            kIsPinned, {comment_id}, [&](const Row& r) { already = r.Int(0); }, loc);
        if (!ok) return std::unexpected(ok.error());
        // Tested before the limit, so pinning a pinned comment again reports kDone even when the
        // article has no place left.
        if (already > 0) return {};
        ok = tx.Query(
            kCountPins, {post_id}, [&](const Row& r) { pins = r.Int(0); }, loc);
        if (!ok) return std::unexpected(ok.error());
        // The new pin would be one more, so a count equal to the limit is already full. This is an
        // outcome and not an error: the transaction ends normally with nothing written, and the
        // caller tells it apart by `outcome`.
        if (pins >= kMaxPinsPerArticle) {
          outcome = PinOutcome::kTooMany;
          return {};
        }
        auto put = tx.Exec(kPin, {comment_id, post_id, models::Now()}, loc);
        if (!put) return std::unexpected(put.error());
        return {};
      },
      loc);
  if (!done) return std::unexpected(done.error());
  return outcome;
}

// Fetches the chosen features for a page and its replies in one statement, where LoadCommentHTML
// reads the HTML alone. With no comments or nothing chosen it runs no query.
utils::Result<void> LoadCommentFeatures(Session& session, std::vector<Comment>& comments,
                                        const FeatureLoad& load, std::source_location loc) {
  const auto ids = byID(comments);
  if (ids.empty() || (!load.html && !load.votes && !load.pins)) return {};
  // The ids as one JSON array: one statement text (and one prepared statement) for any page.
  std::string list = "[";
  for (const auto& entry : ids) {
    // The text starts as "[", so a length above 1 means an id is already in it: ids 7 and 9 give
    // [7,9].
    if (list.size() > 1) list += ',';
    list += std::to_string(entry.first);
  }
  list += ']';
  // Selected columns and joins grow together below. The order in which columns are added is the
  // order in which the row callback reads them, so a change to one needs the same change in the
  // other.
  std::string sql = "SELECT j.value";
  std::string joins;
  Args args{std::move(list)};
  if (load.html) {
    // Left without coalesce on purpose: `html` is NOT NULL in its table, so NULL here can only
    // mean that no HTML is stored.
    sql += ",h.html";
    joins += " LEFT JOIN `comment_html` h ON h.comment_id = j.value";
  }
  if (load.votes) {
    sql += ",coalesce(s.ups - s.downs, 0)";
    joins += " LEFT JOIN `comment_scores` s ON s.comment_id = j.value";
    // Voter 0 stands for nobody: the column and its join are left out, and MyVote is not touched.
    if (load.voter != 0) {
      sql += ",coalesce(v.value, 0)";
      joins += " LEFT JOIN `comment_votes` v ON v.comment_id = j.value AND v.user_id = ?";
      // This is the only join with a parameter, and it follows json_each in the text, so the voter
      // is the second value bound.
      args.emplace_back(load.voter);
    }
  }
  if (load.pins) {
    sql += ",p.comment_id IS NOT NULL";
    joins += " LEFT JOIN `comment_pins` p ON p.comment_id = j.value";
  }
  sql += " FROM json_each(?) j" + joins;  // the array is the first value bound, as in the text
  auto ok = session.QueryCached(
      sql, args,
      [&](const Row& row) {
        Comment* c = ids.at(row.Uint(0));
        // Column 0 is the id, so features start at 1. With everything loaded for a voter, HTML is
        // 1, score 2, own vote 3 and pin 4; without HTML the score moves to 1.
        int col = 1;
        if (load.html && !row.IsNull(col)) c->ContentHTML = row.Text(col);
        // Moves on even when the HTML was NULL, as the column is there either way; otherwise the
        // score would be read from the wrong place.
        if (load.html) ++col;
        if (load.votes) c->Score = row.Int(col++);
        if (load.votes && load.voter != 0) c->MyVote = row.Int(col++);
        // Only top-level comments take the pin flag; a reply keeps its own value. This is the last
        // column, so `col` need not advance.
        if (load.pins && !c->ParentID) c->Pinned = row.Int(col) != 0;
      },
      loc);
  if (!ok) return std::unexpected(ok.error());
  return {};
}

// Returns the terms that follow ORDER BY, built from fixed texts only. They refer to `comments` by
// its own name, so the query must not alias it. With `pins` set or kBest chosen, the pin or score
// table has to exist, even if it is empty.
std::string CommentListOrder(CommentSort sort, bool pins) {
  std::string order = pins ? std::string(kPinnedFirst) : std::string();
  switch (sort) {
    case CommentSort::kNewest:
      order += kNewestFirst;
      break;
    case CommentSort::kOldest:
      order += kOldestFirst;
      break;
    case CommentSort::kBest:
      order += kBestFirst;
      break;
  }
  return order;
}

}  // namespace database

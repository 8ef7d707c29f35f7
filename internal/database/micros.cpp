#include "internal/database/micros.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "internal/database/micro_totals.h"
#include "internal/database/store.h"
#include "internal/models/time.h"

namespace database {
namespace {

using models::MicroPost;
using models::MicroPostLike;

constexpr std::string_view kNewestFirst = "created_at DESC";
constexpr std::string_view kPublic = "is_public = ?";
constexpr std::string_view kAndAuthor = " AND user_id = ?";
constexpr std::string_view kByID = "id = ?";
constexpr std::string_view kLikesOfMicro = "micro_post_id = ?";
constexpr std::string_view kLikeOfUser = "micro_post_id = ? AND user_id = ?";

// The public micro-posts are read through micro_posts_public (is_public, deleted_at,
// created_at, user_id): the feed's pages walk it newest first, its count, the year of the
// heatmap and the top authors read it alone. One author's are read through
// idx_micro_posts_user_id, which holds only theirs. The look-ups name their index: without
// statistics SQLite takes idx_micro_posts_deleted_at (every live row) or the public index for
// one author (every public row).
constexpr std::string_view kPublicIndex = "micro_posts_public";
constexpr std::string_view kAuthorIndex = "idx_micro_posts_user_id";

// Heatmap pieces; the optional conditions are spliced in between as fixed texts. The days
// are counted from the rows' creation times (kHeatmapTimesFrom): GROUP BY DATE(created_at)
// makes SQLite sort every row of the year and parse each time, three times the work of
// reading them. A time in the stored form gives its UTC day here exactly as DATE() does
// (models::StoredUtcDay); should any row hold another form (written by another tool), the
// grouped statement (kHeatmapGroupedFrom) gives the answer instead.
constexpr std::string_view kHeatmapTimesFrom = "SELECT created_at FROM micro_posts INDEXED BY ";
constexpr std::string_view kHeatmapGroupedFrom =
    "SELECT DATE(created_at) as date, COUNT(*) as count FROM micro_posts INDEXED BY ";
constexpr std::string_view kHeatmapWhere = " WHERE is_public = ?";
constexpr std::string_view kHeatmapByUser = " AND user_id = ?";
constexpr std::string_view kHeatmapByYear = " AND created_at >= ? AND created_at < ?";
constexpr std::string_view kHeatmapTimesTail = " AND deleted_at IS NULL";
constexpr std::string_view kHeatmapGroupedTail = " GROUP BY DATE(created_at)";

constexpr std::string_view kTopUsersSQL =
    "SELECT user_id, COUNT(*) as post_count FROM micro_posts INDEXED BY micro_posts_public "
    "WHERE is_public = ? AND deleted_at IS NULL GROUP BY user_id ORDER BY post_count DESC "
    "LIMIT 10";

constexpr std::string_view kFindMicroLikeSQL =
    "SELECT id FROM micro_post_likes WHERE micro_post_id = ? AND user_id = ? ORDER BY id LIMIT 1";
constexpr std::string_view kInsertMicroLikeSQL =
    "INSERT INTO micro_post_likes (created_at,micro_post_id,user_id) VALUES (?,?,?)";
constexpr std::string_view kDeleteMicroLikeSQL = "DELETE FROM micro_post_likes WHERE id = ?";

// Followed by one '?' per listed micro-post and kLikeCountsTail.
constexpr std::string_view kLikeCountsHead =
    "SELECT micro_post_id, COUNT(*) FROM micro_post_likes WHERE micro_post_id IN (";
constexpr std::string_view kLikeCountsTail = ") GROUP BY micro_post_id";

Where publicMicros(const std::string& user_id) {
  Where where{std::string(kPublic), {true}, std::string(kPublicIndex)};
  if (!user_id.empty()) {
    where.clause += kAndAuthor;
    where.args.emplace_back(user_id);
    where.index = kAuthorIndex;
  }
  return where;
}

}  // namespace

utils::Result<MicroPost> FindMicro(Session& session, uint64_t id, std::source_location loc) {
  return FirstByID<MicroPost>(session, id, loc);
}

utils::Result<void> CreateMicro(Session& session, MicroPost& post, std::source_location loc) {
  return Create(session, post, loc);
}

utils::Result<int64_t> UpdateMicro(Session& session, const MicroPost& post,
                                   std::source_location loc) {
  const Columns columns = {{"content", post.Content},
                           {"images", post.Images},
                           {"tags", post.Tags},
                           {"is_public", post.IsPublic}};
  return Updates<MicroPost>(session, {std::string(kByID), {post.ID}}, columns, loc);
}

utils::Result<int64_t> DeleteMicro(Session& session, uint64_t id, std::source_location loc) {
  return Delete<MicroPost>(session, id, loc);
}

utils::Result<void> LoadMicroAuthor(Session& session, MicroPost& post, std::source_location loc) {
  std::vector<MicroPost> one{std::move(post)};
  auto authors = LoadAuthors(session, one, loc);
  post = std::move(one.front());
  return authors;
}

utils::Result<void> ReloadMicro(Session& session, MicroPost& post, std::source_location loc) {
  auto fresh = FirstByID<MicroPost>(session, post.ID, loc);
  if (fresh) post = std::move(*fresh);
  auto authors = LoadMicroAuthor(session, post, loc);
  if (!fresh) return std::unexpected(fresh.error());
  return authors;
}

// The feed's exact total: a count over every public micro-post (or all of one author's),
// asked by every first page and the statistics: read from the author totals, else kept
// between requests.
utils::Result<int64_t> CountPublicMicros(Session& session, const std::string& user_id,
                                         std::source_location loc) {
  Where where = publicMicros(user_id);
  where.cached = true;
  where.stand_in = [&user_id](Session& s) { return MicroTotal(s, user_id); };
  return Count<MicroPost>(session, where, loc);
}

utils::Result<std::vector<MicroPost>> FindPublicMicros(Session& session, const std::string& user_id,
                                                       int64_t limit, int64_t offset,
                                                       std::source_location loc) {
  const FindOptions options{std::string(kNewestFirst), limit, offset};
  auto posts = Find<MicroPost>(session, publicMicros(user_id), options, loc);
  if (posts) (void)LoadAuthors(session, *posts, loc);
  return posts;
}

utils::Result<int64_t> CountMicroLikes(Session& session, uint64_t micro_post_id,
                                       std::source_location loc) {
  return Count<MicroPostLike>(session, {std::string(kLikesOfMicro), {micro_post_id}}, loc);
}

utils::Result<LikeCounts> CountMicroLikes(Session& session, const std::vector<MicroPost>& posts,
                                          std::source_location loc) {
  LikeCounts counts;
  if (posts.empty()) return counts;
  std::string sql(kLikeCountsHead);
  Args args;
  for (size_t i = 0; i < posts.size(); ++i) {
    sql += i == 0 ? "?" : ",?";
    args.emplace_back(posts[i].ID);
  }
  sql += kLikeCountsTail;
  auto ok = session.Query(
      sql, args, [&](const Row& row) { counts[row.Uint(0)] = row.Int(1); }, loc);
  if (!ok) return std::unexpected(ok.error());
  return counts;
}

utils::Result<MicroPostLike> FindMicroLike(Session& session, uint64_t micro_post_id,
                                           uint64_t user_id, std::source_location loc) {
  return First<MicroPostLike>(session, {std::string(kLikeOfUser), {micro_post_id, user_id}}, loc);
}

utils::Result<void> CreateMicroLike(Session& session, MicroPostLike& like,
                                    std::source_location loc) {
  return Create(session, like, loc);
}

utils::Result<int64_t> DeleteMicroLike(Session& session, uint64_t id, std::source_location loc) {
  return Delete<MicroPostLike>(session, id, loc);
}

// The look-up and the change share the transaction, and writers take turns on the writer
// lock, so every toggle sees the state the one before it left.
std::expected<bool, ToggleFailure> ToggleMicroLike(Session& session, uint64_t micro_post_id,
                                                   uint64_t user_id, bool was_liked,
                                                   std::source_location loc) {
  bool unliking = was_liked;
  auto done = session.Transaction(
      [&](Tx& tx) -> utils::Result<void> {
        std::optional<uint64_t> like_id;
        auto found = tx.Query(
            kFindMicroLikeSQL, {micro_post_id, user_id},
            [&](const Row& row) { like_id = row.Uint(0); }, loc);
        if (!found) return std::unexpected(found.error());
        unliking = like_id.has_value();
        auto changed =
            unliking ? tx.Exec(kDeleteMicroLikeSQL, {*like_id}, loc)
                     : tx.Exec(kInsertMicroLikeSQL, {models::Now(), micro_post_id, user_id}, loc);
        if (!changed) return std::unexpected(changed.error());
        return {};
      },
      loc);
  if (!done) return std::unexpected(ToggleFailure{unliking, done.error()});
  return !unliking;
}

utils::Result<std::vector<HeatmapEntry>> MicroHeatmap(Session& session, const std::string& user_id,
                                                      int64_t year, std::source_location loc) {
  std::string where(user_id.empty() ? kPublicIndex : kAuthorIndex);
  where += kHeatmapWhere;
  Args args{true};
  if (!user_id.empty()) {
    where += kHeatmapByUser;
    args.emplace_back(user_id);
  }
  if (year > 0) {
    where += kHeatmapByYear;
    args.emplace_back(models::StartOfYearUTC(year));
    args.emplace_back(models::StartOfYearUTC(year + 1));
  }
  where += kHeatmapTimesTail;
  const std::string times = std::string(kHeatmapTimesFrom) + where;

  // The day totals answer as the times statement would, logged as it with a row per post.
  const auto start = std::chrono::steady_clock::now();
  if (std::optional<MicroDays> kept = MicroDayTotals(session, user_id, year)) {
    session.LogAs(times, args, kept->posts, start, loc);
    return std::move(kept->days);
  }
  // Else a year of posts in, a few hundred days out: the counts are kept between requests.
  std::vector<HeatmapEntry> entries;
  auto counted = session.QueryCounted(
      times, args,
      [](const Row& row, std::string& key) {
        char day[10];
        if (!models::StoredUtcDay(row.TextView(0), day)) return false;
        key.assign(day, sizeof day);
        return true;
      },
      [&](std::string_view day, int64_t count) {
        entries.push_back({std::string(day), count});
      },
      loc);
  if (!counted) return std::unexpected(counted.error());
  if (*counted) return entries;

  auto ok = session.QueryCached(
      std::string(kHeatmapGroupedFrom) + where + std::string(kHeatmapGroupedTail), args,
      [&](const Row& row) {
        entries.push_back({row.Text(0), row.Int(1)});
      },
      loc);
  if (!ok) return std::unexpected(ok.error());
  return entries;
}

utils::Result<std::vector<TopAuthor>> TopMicroAuthors(Session& session, std::source_location loc) {
  // A grouping over every public micro-post, ten rows of answer: read from the author totals,
  // else kept between requests.
  std::vector<TopAuthor> top;
  const auto start = std::chrono::steady_clock::now();
  if (std::optional<std::vector<TopAuthor>> kept = MicroTopAuthors(session)) {
    top = std::move(*kept);
    session.LogAs(kTopUsersSQL, {true}, static_cast<int64_t>(top.size()), start, loc);
  } else if (auto ok = session.QueryCached(
                 kTopUsersSQL, {true},
                 [&](const Row& row) {
                   TopAuthor t;
                   t.UserID = row.Uint(0);
                   t.PostCount = row.Int(1);
                   top.push_back(std::move(t));
                 },
                 loc);
             !ok) {
    return std::unexpected(ok.error());
  }
  for (auto& t : top) {
    if (auto user = FirstByID<models::User>(session, t.UserID, loc)) {
      t.Username = std::move(user->Username);
      t.Nickname = std::move(user->Nickname);
      t.Avatar = std::move(user->Avatar);
    }
  }
  return top;
}

}  // namespace database

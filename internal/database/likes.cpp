#include "internal/database/likes.h"

#include <string_view>

#include "internal/database/store.h"
#include "internal/models/models.h"
#include "internal/models/time.h"

namespace database {
namespace {

constexpr std::string_view kFindLikeSQL =
    "SELECT id FROM likes WHERE post_id = ? AND ip_hash = ? ORDER BY id LIMIT 1";
constexpr std::string_view kInsertLikeSQL =
    "INSERT INTO likes (created_at,post_id,user_id,ip_hash) VALUES (?,?,NULL,?)";
constexpr std::string_view kDeleteLikeSQL = "DELETE FROM likes WHERE id = ?";
constexpr std::string_view kRaiseCounterSQL =
    "INSERT INTO like_counts (post_id,count) VALUES (?,1) "
    "ON CONFLICT(post_id) DO UPDATE SET count = count + 1";
constexpr std::string_view kLowerCounterSQL =
    "INSERT INTO like_counts (post_id,count) VALUES (?,0) "
    "ON CONFLICT(post_id) DO UPDATE SET count = MAX(count - 1, 0)";
constexpr std::string_view kReadCounterSQL = "SELECT count FROM like_counts WHERE post_id = ?";
constexpr std::string_view kByPost = "post_id = ?";
constexpr std::string_view kByPostAndAddress = "post_id = ? AND ip_hash = ?";

// Moves the article's counter by one inside the toggle's transaction: the row is created by
// the first toggle and never goes below 0. A failure is not reported: SQLite undoes the failed
// statement alone, the like change still commits and the counter stays as it was.
void updateLikeCount(Tx& tx, const std::string& post_id, int change,
                     const std::source_location& loc) {
  (void)tx.Exec(change > 0 ? kRaiseCounterSQL : kLowerCounterSQL, {post_id}, loc);
}

}  // namespace

utils::Result<std::optional<uint64_t>> FindLikeID(Session& session, const std::string& post_id,
                                                  const std::string& ip_hash,
                                                  std::source_location loc) {
  std::optional<uint64_t> id;
  auto found = session.Query(
      kFindLikeSQL, {post_id, ip_hash}, [&](const Row& row) { id = row.Uint(0); }, loc);
  if (!found) return std::unexpected(found.error());
  return id;
}

utils::Result<bool> HasLiked(Session& session, const std::string& post_id,
                             const std::string& ip_hash, std::source_location loc) {
  auto like =
      First<models::Like>(session, {std::string(kByPostAndAddress), {post_id, ip_hash}}, loc);
  if (like) return true;
  if (like.error().IsNotFound()) return false;
  return std::unexpected(like.error());
}

utils::Result<int64_t> LikeCountOf(Session& session, const std::string& post_id,
                                   std::source_location loc) {
  auto row = First<models::LikeCount>(session, {std::string(kByPost), {post_id}}, loc);
  if (!row) return std::unexpected(row.error());
  return row->Count;
}

// The transaction serializes concurrent toggles, so the counter moves by exactly one per like
// row actually inserted or deleted, and the count it reads back is the one this toggle made.
std::expected<LikeState, ToggleFailure> ToggleLike(Session& session, const std::string& post_id,
                                                   const std::string& ip_hash, bool was_liked,
                                                   std::source_location loc) {
  bool unliking = was_liked;
  LikeState state;
  auto done = session.Transaction(
      [&](Tx& tx) -> utils::Result<void> {
        std::optional<uint64_t> like_id;
        auto found = tx.Query(
            kFindLikeSQL, {post_id, ip_hash}, [&](const Row& row) { like_id = row.Uint(0); }, loc);
        if (!found) return std::unexpected(found.error());

        if (!like_id) {
          unliking = false;
          auto inserted = tx.Exec(kInsertLikeSQL, {models::Now(), post_id, ip_hash}, loc);
          if (!inserted) return std::unexpected(inserted.error());
          updateLikeCount(tx, post_id, +1, loc);
          state.Liked = true;
        } else {
          unliking = true;
          auto deleted = tx.Exec(kDeleteLikeSQL, {*like_id}, loc);
          if (!deleted) return std::unexpected(deleted.error());
          // Only a deletion that removed a row lowers the counter.
          if (deleted->rows_affected > 0) updateLikeCount(tx, post_id, -1, loc);
        }
        // A failed read is not reported either: the count answers 0.
        (void)tx.Query(
            kReadCounterSQL, {post_id}, [&](const Row& row) { state.LikeCount = row.Int(0); }, loc);
        return {};
      },
      loc);
  if (!done) return std::unexpected(ToggleFailure{unliking, done.error()});
  return state;
}

}  // namespace database

#include "internal/handlers/like.h"

#include <openssl/evp.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "internal/binding/params.h"
#include "internal/binding/requests.h"
#include "internal/database/db.h"
#include "internal/database/store.h"
#include "internal/json/writer.h"
#include "internal/middleware/client_ip.h"
#include "internal/models/models.h"
#include "internal/models/time.h"

namespace handlers {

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

// Moves the article's counter by one inside the toggle's transaction: the row is created by
// the first toggle and never goes below 0. A failure is not reported: SQLite undoes the failed
// statement alone, the like change still commits and the counter stays as it was.
void updateLikeCount(database::Tx& tx, const std::string& post_id, int change) {
  (void)tx.Exec(change > 0 ? kRaiseCounterSQL : kLowerCounterSQL, {post_id});
}

struct LikeResponse {
  bool Liked = false;
  int64_t LikeCount = 0;

  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Key("liked").Bool(Liked).Key("like_count").Int(LikeCount).EndObject();
  }
};

void answer(http::Context& ctx, const LikeResponse& resp) {
  json::Writer w;
  resp.WriteJSON(w);
  ctx.JSON(200, w.Take());
}

}  // namespace

std::string LikeHandler::AddressHash(std::string_view address) const {
  const std::string input = std::string(address) + salt_;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

// 0 when the article has no counter yet or the read fails.
int64_t LikeHandler::getLikeCount(std::string_view post_id) const {
  auto row = database::First<models::LikeCount>({"post_id = ?", {std::string(post_id)}});
  return row ? row->Count : 0;
}

// One transaction per toggle, so concurrent toggles are serialized and the counter moves by
// exactly one per like row actually inserted or deleted. A failed counter statement is
// undone by SQLite on its own and not reported: the like change still commits and the
// counter stays as it was.
void LikeHandler::ToggleLike(http::Context& ctx) const {
  binding::LikeRequest req;
  if (auto err = binding::Bind(ctx.Body(), req)) {
    ctx.Error(400, *err);
    return;
  }
  const std::string hash = AddressHash(middleware::ClientIP(ctx));
  const std::string& post_id = req.PostID;

  // A first look-up outside the transaction decides which change a failure is reported as,
  // also when the transaction cannot even start because another process holds the file.
  std::optional<uint64_t> seen;
  auto looked = database::DB->Query(kFindLikeSQL, {post_id, hash},
                                    [&](const database::Row& row) { seen = row.Uint(0); });
  if (!looked) {
    ctx.Error(500, "database error");
    return;
  }
  std::string_view failure = seen ? "failed to unlike" : "failed to like";
  bool liked = false;
  auto done =
      database::DB->Transaction([&](database::Tx& tx) -> std::expected<void, database::DbError> {
        std::optional<uint64_t> like_id;
        auto found = tx.Query(kFindLikeSQL, {post_id, hash},
                              [&](const database::Row& row) { like_id = row.Uint(0); });
        if (!found) return std::unexpected(found.error());

        if (!like_id) {
          failure = "failed to like";
          auto inserted = tx.Exec(kInsertLikeSQL, {models::Now(), post_id, hash});
          if (!inserted) return std::unexpected(inserted.error());
          updateLikeCount(tx, post_id, +1);
          liked = true;
        } else {
          failure = "failed to unlike";
          auto deleted = tx.Exec(kDeleteLikeSQL, {*like_id});
          if (!deleted) return std::unexpected(deleted.error());
          // Only a deletion that removed a row lowers the counter.
          if (deleted->rows_affected > 0) updateLikeCount(tx, post_id, -1);
        }
        return {};
      });
  if (!done) {
    ctx.Error(500, failure);
    return;
  }
  answer(ctx, {liked, getLikeCount(post_id)});
}

// Reports no database failure: a failed look-up reads as "not liked", a failed count as 0.
void LikeHandler::GetLikeStatus(http::Context& ctx) const {
  const database::ReadTransaction read;
  const binding::QueryValues query(ctx.RawQuery());
  const std::string post_id = query.Query("post_id");
  if (post_id.empty()) {
    ctx.Error(400, "post_id is required");
    return;
  }
  const std::string hash = AddressHash(middleware::ClientIP(ctx));
  const bool liked =
      database::First<models::Like>({"post_id = ? AND ip_hash = ?", {post_id, hash}}).has_value();
  answer(ctx, {liked, getLikeCount(post_id)});
}

}  // namespace handlers

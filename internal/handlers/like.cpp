#include "internal/handlers/like.h"

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/binding/params.h"
#include "internal/binding/requests.h"
#include "internal/database/db.h"
#include "internal/database/likes.h"
#include "internal/json/writer.h"
#include "internal/middleware/client_ip.h"

namespace handlers {

namespace {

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

// A digest that cannot be made is a fault of the process, not of the request: 500 with an
// empty body, as the panic guard answers, and the reason in the request log's error lines.
void failHashing(http::Context& ctx, const utils::Error& error) {
  ctx.Errors().push_back(error.message);
  ctx.AbortWithStatus(500);
}

}  // namespace

utils::Result<std::string> LikeHandler::AddressHash(std::string_view address) const {
  const std::string input = std::string(address) + salt_;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    return std::unexpected(utils::Error{utils::Error::Code::Other, "SHA-256 digest failed"});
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
int64_t LikeHandler::getLikeCount(database::Session& session, std::string_view post_id) const {
  return database::LikeCountOf(session, std::string(post_id)).value_or(0);
}

// A failed counter statement is not reported: the like change still commits, the counter
// stays as it was and a count that cannot be read answers 0.
void LikeHandler::ToggleLike(http::Context& ctx) const {
  database::Session session(db_);
  auto bound = binding::Bind<binding::LikeRequest>(ctx.Body());
  if (!bound) {
    ctx.Error(400, bound.error().message);
    return;
  }
  binding::LikeRequest& req = *bound;
  const auto hashed = AddressHash(middleware::ClientIP(ctx));
  if (!hashed) {
    failHashing(ctx, hashed.error());
    return;
  }
  const std::string& hash = *hashed;
  const std::string& post_id = req.PostID;

  // A first look-up outside the transaction decides which change a failure is reported as,
  // also when the transaction cannot even start because another process holds the file.
  auto seen = database::FindLikeID(session, post_id, hash);
  if (!seen) {
    ctx.Error(500, "database error");
    return;
  }
  auto toggled = database::ToggleLike(session, post_id, hash, seen->has_value());
  if (!toggled) {
    ctx.Error(500, toggled.error().unliking ? "failed to unlike" : "failed to like");
    return;
  }
  // Both halves of the answer come from the toggle's own transaction: a count read after the
  // commit could already include later toggles of other visitors.
  answer(ctx, {toggled->Liked, toggled->LikeCount});
}

// Reports no database failure: a failed look-up reads as "not liked", a failed count as 0.
void LikeHandler::GetLikeStatus(http::Context& ctx) const {
  database::Session session(db_);
  const database::ReadTransaction read(session);
  const binding::QueryValues query(ctx.RawQuery());
  const std::string post_id = query.Query("post_id");
  if (post_id.empty()) {
    ctx.Error(400, "post_id is required");
    return;
  }
  const auto hashed = AddressHash(middleware::ClientIP(ctx));
  if (!hashed) {
    failHashing(ctx, hashed.error());
    return;
  }
  // A failed look-up reads as "not liked" (see above).
  const bool liked = database::HasLiked(session, post_id, *hashed).value_or(false);
  answer(ctx, {liked, getLikeCount(session, post_id)});
}

}  // namespace handlers

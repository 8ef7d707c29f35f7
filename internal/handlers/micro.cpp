#include "internal/handlers/micro.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/binding/params.h"
#include "internal/binding/requests.h"
#include "internal/database/comment_features.h"
#include "internal/database/db.h"
#include "internal/database/micros.h"
#include "internal/database/tokens.h"
#include "internal/database/users.h"
#include "internal/handlers/answers.h"
#include "internal/json/writer.h"
#include "internal/models/models.h"
#include "internal/models/time.h"
#include "internal/text/markdown.h"
#include "internal/text/text.h"

namespace handlers {

namespace {

constexpr int64_t kMaxMicroPageSize = 50;

// JSON text of a list of strings with the answer escaping.
std::string mustMarshal(const std::vector<std::string>& values) {
  json::Writer w;
  w.BeginArray();
  for (const auto& v : values) w.String(v);
  w.EndArray();
  return w.Take();
}

// Stored form of an image or tag list: "[]" when there is nothing to store.
std::string listText(const std::vector<std::string>& values) {
  return values.empty() ? std::string("[]") : mustMarshal(values);
}

// Answers to anyone but the author carry the author's "email" as the empty text.
void writeMicroResponse(json::Writer& w, const models::MicroPost& post, int64_t like_count,
                        models::Audience audience) {
  w.BeginObject();
  post.WriteFields(w, audience);
  // The feed and single read are public routes: no caller's like is reported.
  w.Key("like_count").Int(like_count).Key("is_liked").Bool(false);
  w.EndObject();
}

// A non-public micro-post is visible to its author and to administrators only.
bool canSee(const models::MicroPost& post, const http::Principal& caller) {
  return post.IsPublic || (caller.ID != 0 && post.UserID == caller.ID) || caller.IsAdmin();
}

// The caller's role as stored now; "" for a deleted account, a token issued before the
// account's token epoch, or a failed look-up.
std::string storedRole(database::Session& session, const http::Principal& caller) {
  auto account = database::FindLiveAccount(session, caller.ID);
  if (!account || !*account) return "";
  const database::LiveAccount& found = **account;
  if (found.TokensNotBefore && utils::IssuedBefore(caller.IssuedAt, *found.TokensNotBefore)) {
    return "";
  }
  return found.Role;
}

int64_t currentLocalYear() { return models::YearOf(models::Now()); }

std::optional<uint32_t> pathID(const http::Context& ctx) {
  return binding::ParsePathID(ctx.Param("id"));
}

// The micro-post by id among those not deleted; answers 404/500 itself when it fails.
std::optional<models::MicroPost> loadMicro(http::Context& ctx, database::Session& session,
                                           uint64_t id) {
  auto post = database::FindMicro(session, id);
  if (!post) {
    AnswerLookupFailure(ctx, post.error(), 404, "not found");
    return std::nullopt;
  }
  return std::move(*post);
}

// MICRO_AUTHORS=admin: the answer to an account that is not an administrator.
constexpr std::string_view kAdminsPublish = "only the administrator may publish micro-posts";
// IMAGE_HOSTS: the answer to an image link to a host not in the list.
constexpr std::string_view kImageHost = "image links must point to an allowed host";

bool allowedImages(const config::ImageConfig& images, const std::vector<std::string>& links) {
  return std::ranges::all_of(links, [&](const std::string& link) { return images.Allows(link); });
}

}  // namespace

// With COMMENT_FORMAT=markdown: a failed write is not reported, the post is shown as text.
void MicroHandler::storeRendered(database::Session& session, models::MicroPost& post) const {
  if (!micros_.Markdown) return;
  std::string html = text::RenderMarkdown(post.Content);
  if (database::StoreMicroHTML(session, post.ID, html)) post.ContentHTML = std::move(html);
}

// A failed read leaves the post as text.
void MicroHandler::loadRendered(database::Session& session, models::MicroPost& post) const {
  if (!micros_.Markdown) return;
  std::vector<models::MicroPost> one{post};
  if (database::LoadMicroHTML(session, one)) post.ContentHTML = std::move(one.front().ContentHTML);
}

void MicroHandler::CreateMicro(http::Context& ctx) const {
  database::Session session(db_);
  const uint64_t user_id = CallerOf(ctx).ID;
  if (user_id == 0) {
    ctx.Error(401, "请登录后再发布");
    return;
  }
  if (micros_.AdminsOnly && !CallerOf(ctx).IsAdmin()) {
    ctx.Error(403, kAdminsPublish);
    return;
  }
  auto bound = binding::Bind<binding::CreateMicroRequest>(ctx.Body());
  if (!bound) {
    ctx.Error(400, bound.error().message);
    return;
  }
  binding::CreateMicroRequest& req = *bound;
  if (!allowedImages(images_, req.Images)) {
    ctx.Error(400, kImageHost);
    return;
  }

  models::MicroPost post;
  post.UserID = user_id;
  post.Content = std::move(req.Content);
  post.Images = listText(req.Images);
  post.Tags = listText(req.Tags);
  post.IsPublic = req.IsPublic;
  if (!database::CreateMicro(session, post)) {
    ctx.Error(500, "发布失败");
    return;
  }
  (void)database::ReloadMicro(session, post);
  storeRendered(session, post);

  json::Writer w;
  writeMicroResponse(w, post, 0, models::Audience::Owner);
  ctx.JSON(201, w.Take());
}

// The owner check comes before the body is read, so a stranger gets 403 whatever it sends.
// With MICRO_AUTHORS=admin an owner who is not an administrator may no longer change what was
// published before the setting, only delete it.
void MicroHandler::UpdateMicro(http::Context& ctx) const {
  database::Session session(db_);
  const uint64_t user_id = CallerOf(ctx).ID;
  const auto id = pathID(ctx);
  if (!id) {
    ctx.Error(400, "invalid id");
    return;
  }
  auto post = loadMicro(ctx, session, *id);
  if (!post) return;
  if (post->UserID != user_id) {
    ctx.Error(403, "无权修改");
    return;
  }
  if (micros_.AdminsOnly && !CallerOf(ctx).IsAdmin()) {
    ctx.Error(403, kAdminsPublish);
    return;
  }
  auto bound = binding::Bind<binding::UpdateMicroRequest>(ctx.Body());
  if (!bound) {
    ctx.Error(400, bound.error().message);
    return;
  }
  binding::UpdateMicroRequest& req = *bound;
  if (!allowedImages(images_, req.Images)) {
    ctx.Error(400, kImageHost);
    return;
  }

  post->Content = std::move(req.Content);
  post->Images = listText(req.Images);
  post->Tags = listText(req.Tags);
  post->IsPublic = req.IsPublic;
  auto updated = database::UpdateMicro(session, *post);
  if (!updated) {
    ctx.Error(500, "更新失败");
    return;
  }
  // Deleted between the look-up and the update: nothing was written, so nothing is confirmed.
  if (*updated == 0) {
    ctx.Error(404, "not found");
    return;
  }
  (void)database::ReloadMicro(session, *post);
  storeRendered(session, *post);

  json::Writer w;
  post->WriteJSON(w);
  ctx.JSON(200, w.Take());
}

void MicroHandler::DeleteMicro(http::Context& ctx) const {
  database::Session session(db_);
  const http::Principal& caller = CallerOf(ctx);
  const auto id = pathID(ctx);
  if (!id) {
    ctx.Error(400, "invalid id");
    return;
  }
  auto post = loadMicro(ctx, session, *id);
  if (!post) return;
  if (post->UserID != caller.ID && !caller.IsAdmin()) {
    ctx.Error(403, "无权删除");
    return;
  }
  if (!database::DeleteMicro(session, post->ID)) {
    ctx.Error(500, "删除失败");
    return;
  }
  ctx.JSON(200, json::MessageEnvelope("删除成功"));
}

void MicroHandler::GetMicros(http::Context& ctx) const {
  database::Session session(db_);
  const database::ReadTransaction read(session);
  const binding::QueryValues query(ctx.RawQuery());
  const binding::Pagination page = binding::ReadPagination(query, kMaxMicroPageSize);
  const std::string user_id = query.Query("user_id");
  if (micros_.Find && !user_id.empty()) {
    authorFeedWithPins(ctx, session, user_id, page);
    return;
  }

  auto total = database::CountPublicMicros(session, user_id);
  if (!total) {
    ctx.Error(500, "获取失败");
    return;
  }
  auto posts = database::FindPublicMicros(session, user_id, page.page_size, PageOffset(page));
  if (!posts) {
    ctx.Error(500, "获取失败");
    return;
  }
  if (micros_.Markdown && !database::LoadMicroHTML(session, *posts)) {
    ctx.Error(500, "获取失败");
    return;
  }
  // A failed count reads as 0 for every post.
  const auto likes = database::CountMicroLikes(session, *posts).value_or(database::LikeCounts{});

  binding::Pagination answered = page;
  answered.total = *total;
  AnswerList(ctx, answered, [&](json::Writer& w) {
    for (const auto& post : *posts) {
      const auto it = likes.find(post.ID);
      writeMicroResponse(w, post, it == likes.end() ? 0 : it->second, models::Audience::Public);
    }
  });
}

// The route is public; a valid bearer token only widens what the caller may see. An
// absent, malformed or rejected token reads as an anonymous caller, never as 401.
void MicroHandler::GetMicro(http::Context& ctx) const {
  database::Session session(db_);
  const database::ReadTransaction read(session);
  const auto id = pathID(ctx);
  if (!id) {
    ctx.Error(400, "invalid id");
    return;
  }
  auto post = loadMicro(ctx, session, *id);
  if (!post) return;

  if (!post->IsPublic) {
    http::Principal caller;
    if (auto header = ctx.Header("Authorization")) {
      if (auto token = text::BearerToken(*header)) {
        if (auto claims = jwt_.ParseToken(*token)) {
          caller = {claims->UserID, std::move(claims->Username), std::move(claims->Role),
                    claims->GetIssuedAt()};
        }
      }
    }
    // Only the administrator's right to see others' posts is read afresh from the account.
    if (caller.IsAdmin() && post->UserID != caller.ID) caller.Role = storedRole(session, caller);
    if (!canSee(*post, caller)) {
      ctx.Error(404, "not found");
      return;
    }
  }

  (void)database::LoadMicroAuthor(session, *post);
  loadRendered(session, *post);
  json::Writer w;
  // A public route: the author's own token changes nothing here. A failed count reads 0, as
  // in the list, rather than failing a post that was found.
  writeMicroResponse(w, *post, database::CountMicroLikes(session, post->ID).value_or(0),
                     models::Audience::Public);
  ctx.JSON(200, w.Take());
}

// The look-up and the change run in one transaction, so concurrent toggles of one user take
// turns instead of racing into the unique index. A first look-up outside it only names the
// change a failure is reported as: a failed removal still answers "liked" false, a failed
// addition 500.
void MicroHandler::ToggleLike(http::Context& ctx) const {
  database::Session session(db_);
  const http::Principal& caller = CallerOf(ctx);
  const uint64_t user_id = caller.ID;
  if (user_id == 0) {
    ctx.Error(401, "请登录后再点赞");
    return;
  }
  const auto id = pathID(ctx);
  if (!id) {
    ctx.Error(400, "invalid id");
    return;
  }
  auto post = loadMicro(ctx, session, *id);
  if (!post) return;
  if (!canSee(*post, caller)) {
    ctx.Error(404, "not found");
    return;
  }

  const bool seen = database::FindMicroLike(session, *id, user_id).has_value();
  auto liked = database::ToggleMicroLike(session, *id, user_id, seen);
  if (!liked && !liked.error().unliking) {
    ctx.Error(500, "点赞失败");
    return;
  }
  if (!liked || !*liked) {
    ctx.JSON(200, R"({"liked":false,"message":"取消点赞"})");
    return;
  }
  ctx.JSON(200, R"({"liked":true,"message":"点赞成功"})");
}

// Years are bounded by the stored text of January 1 at +00:00, compared as text.
void MicroHandler::GetHeatmap(http::Context& ctx) const {
  database::Session session(db_);
  const database::ReadTransaction read(session);
  const binding::QueryValues query(ctx.RawQuery());
  const std::string user_id = query.Query("user_id");
  const std::optional<std::string> year_text = query.Get("year");
  // Stored times carry four-digit years, so larger years are bounded as the year 9999.
  const int64_t year =
      std::min<int64_t>(year_text ? binding::ParseQueryInt(*year_text) : currentLocalYear(), 9999);

  auto entries = database::MicroHeatmap(session, user_id, year);
  if (!entries) {
    ctx.Error(500, "获取失败");
    return;
  }
  if (entries->empty()) {
    ctx.JSON(200, "null");
    return;
  }
  json::Writer w;
  w.BeginArray();
  for (const auto& e : *entries)
    w.BeginObject().Key("date").String(e.Date).Key("count").Int(e.Count).EndObject();
  w.EndArray();
  ctx.JSON(200, w.Take());
}

// Nothing here fails the request: failed counts read 0, a failed top query reads null.
void MicroHandler::GetStats(http::Context& ctx) const {
  database::Session session(db_);
  const database::ReadTransaction read(session);
  const binding::QueryValues query(ctx.RawQuery());

  const auto micros = database::CountPublicMicros(session, query.Query("user_id"));
  const auto users = database::CountUsers(session);
  const auto top = database::TopMicroAuthors(session).value_or(std::vector<database::TopAuthor>{});

  json::Writer w;
  w.BeginObject().Key("top_users");
  if (top.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& t : top) {
      w.BeginObject()
          .Key("user_id")
          .Uint(t.UserID)
          .Key("username")
          .String(t.Username)
          .Key("nickname")
          .String(t.Nickname)
          .Key("avatar")
          .String(t.Avatar)
          .Key("post_count")
          .Int(t.PostCount)
          .EndObject();
    }
    w.EndArray();
  }
  w.Key("total_micros").Int(micros ? *micros : 0);
  w.Key("total_users").Int(users ? *users : 0);
  w.EndObject();
  ctx.JSON(200, w.Take());
}

}  // namespace handlers

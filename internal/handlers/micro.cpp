#include "internal/handlers/micro.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/binding/params.h"
#include "internal/binding/requests.h"
#include "internal/database/db.h"
#include "internal/database/store.h"
#include "internal/json/writer.h"
#include "internal/middleware/auth.h"
#include "internal/models/models.h"
#include "internal/models/time.h"
#include "internal/text/text.h"

namespace handlers {

namespace {

constexpr int64_t kMaxMicroPageSize = 50;
constexpr std::string_view kAdminRole = "admin";

// Heatmap pieces; the optional conditions are spliced in between as fixed texts.
constexpr std::string_view kHeatmapSelect =
    "SELECT DATE(created_at) as date, COUNT(*) as count FROM micro_posts WHERE is_public = ?";
constexpr std::string_view kHeatmapByUser = " AND user_id = ?";
constexpr std::string_view kHeatmapByYear = " AND created_at >= ? AND created_at < ?";
constexpr std::string_view kHeatmapTail = " AND deleted_at IS NULL GROUP BY DATE(created_at)";

constexpr std::string_view kTopUsersSQL =
    "SELECT user_id, COUNT(*) as post_count FROM micro_posts WHERE is_public = ? AND "
    "deleted_at IS NULL GROUP BY user_id ORDER BY post_count DESC LIMIT 10";

// Followed by one '?' per listed micro-post and kLikeCountsTail.
constexpr std::string_view kLikeCountsHead =
    "SELECT micro_post_id, COUNT(*) FROM micro_post_likes WHERE micro_post_id IN (";
constexpr std::string_view kLikeCountsTail = ") GROUP BY micro_post_id";

struct HeatmapEntry {
  std::string Date;
  int64_t Count = 0;
};

struct TopUser {
  uint64_t UserID = 0;
  std::string Username;
  std::string Nickname;
  std::string Avatar;
  int64_t PostCount = 0;
};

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

void writeMicroResponse(json::Writer& w, const models::MicroPost& post, int64_t like_count) {
  w.BeginObject();
  post.WriteFields(w);
  // The feed and single read are public routes: no caller's like is reported.
  w.Key("like_count").Int(like_count).Key("is_liked").Bool(false);
  w.EndObject();
}

// Answers to anyone but the author carry the author's "email" as the empty text.
void hideEmail(models::MicroPost& post) { post.Author.Email.clear(); }

// Loads the author of one micro-post; a missing author leaves the zero User.
void loadAuthor(models::MicroPost& post) {
  std::vector<models::MicroPost> one{std::move(post)};
  database::LoadAuthors(one);
  post = std::move(one.front());
}

// The reload after a write; when it fails the record in memory is answered as it is.
void reloadWithAuthor(models::MicroPost& post) {
  if (auto fresh = database::FirstByID<models::MicroPost>(post.ID)) post = std::move(*fresh);
  loadAuthor(post);
}

int64_t countLikes(uint64_t micro_post_id) {
  auto n = database::Count<models::MicroPostLike>({"micro_post_id = ?", {micro_post_id}});
  return n ? *n : 0;
}

// Like counts of a whole page in one grouped query; a failure counts every post as 0.
std::unordered_map<uint64_t, int64_t> countLikes(const std::vector<models::MicroPost>& posts) {
  std::unordered_map<uint64_t, int64_t> counts;
  if (posts.empty()) return counts;
  std::string sql(kLikeCountsHead);
  database::Args args;
  for (size_t i = 0; i < posts.size(); ++i) {
    sql += i == 0 ? "?" : ",?";
    args.emplace_back(posts[i].ID);
  }
  sql += kLikeCountsTail;
  auto ok = database::DB->Query(
      sql, args, [&](const database::Row& row) { counts[row.Uint(0)] = row.Int(1); });
  if (!ok) counts.clear();
  return counts;
}

// Public micro-posts, optionally of one author. The author id is bound as text, so a value
// that does not read as a number selects nothing.
database::Where publicMicros(const std::string& user_id) {
  database::Where where{"is_public = ?", {true}};
  if (!user_id.empty()) {
    where.clause += " AND user_id = ?";
    where.args.emplace_back(user_id);
  }
  return where;
}

// A non-public micro-post is visible to its author and to administrators only.
bool canSee(const models::MicroPost& post, uint64_t caller_id, std::string_view role) {
  return post.IsPublic || (caller_id != 0 && post.UserID == caller_id) || role == kAdminRole;
}

// Days since 1970-01-01 of January 1 of `year` in the proleptic Gregorian calendar.
int64_t daysToJanuaryFirst(int64_t year) {
  const int64_t y = year - 1;  // March-based year holding January 1
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = 306;  // January 1 counted from March 1
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Calendar year of a day count since 1970-01-01.
int64_t yearOfDays(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  return yoe + era * 400 + (mp >= 10 ? 1 : 0);
}

int64_t currentLocalYear() {
  const models::Time now = models::Now();
  const int64_t local = now.unix_seconds + now.offset_seconds;
  int64_t days = local / 86400;
  if (local % 86400 < 0) --days;
  return yearOfDays(days);
}

models::Time startOfYearUTC(int64_t year) {
  return models::FromUnix(daysToJanuaryFirst(year) * 86400, 0, 0);
}

std::optional<uint32_t> pathID(const http::Context& ctx) {
  return binding::ParsePathID(ctx.Param("id"));
}

// The micro-post by id among those not deleted; answers 404/500 itself when it fails.
std::optional<models::MicroPost> loadMicro(http::Context& ctx, uint64_t id) {
  auto post = database::FirstByID<models::MicroPost>(id);
  if (!post) {
    if (post.error().IsNotFound())
      ctx.Error(404, "not found");
    else
      ctx.Error(500, "database error");
    return std::nullopt;
  }
  return std::move(*post);
}

}  // namespace

void MicroHandler::CreateMicro(http::Context& ctx) const {
  const auto [user_id, present] = middleware::GetUserID(ctx);
  if (!present || user_id == 0) {
    ctx.Error(401, "请登录后再发布");
    return;
  }
  binding::CreateMicroRequest req;
  if (auto err = binding::Bind(ctx.Body(), req)) {
    ctx.Error(400, *err);
    return;
  }

  models::MicroPost post;
  post.UserID = user_id;
  post.Content = std::move(req.Content);
  post.Images = listText(req.Images);
  post.Tags = listText(req.Tags);
  post.IsPublic = req.IsPublic;
  if (!database::Create(post)) {
    ctx.Error(500, "发布失败");
    return;
  }
  reloadWithAuthor(post);

  json::Writer w;
  writeMicroResponse(w, post, 0);
  ctx.JSON(201, w.Take());
}

// The owner check comes before the body is read, so a stranger gets 403 whatever it sends.
void MicroHandler::UpdateMicro(http::Context& ctx) const {
  const uint64_t user_id = middleware::GetUserID(ctx).first;
  const auto id = pathID(ctx);
  if (!id) {
    ctx.Error(400, "invalid id");
    return;
  }
  auto post = loadMicro(ctx, *id);
  if (!post) return;
  if (post->UserID != user_id) {
    ctx.Error(403, "无权修改");
    return;
  }
  binding::UpdateMicroRequest req;
  if (auto err = binding::Bind(ctx.Body(), req)) {
    ctx.Error(400, *err);
    return;
  }

  post->Content = std::move(req.Content);
  post->Images = listText(req.Images);
  post->Tags = listText(req.Tags);
  post->IsPublic = req.IsPublic;
  const database::Columns columns = {{"content", post->Content},
                                     {"images", post->Images},
                                     {"tags", post->Tags},
                                     {"is_public", post->IsPublic}};
  auto updated = database::Updates<models::MicroPost>({"id = ?", {post->ID}}, columns);
  if (!updated) {
    ctx.Error(500, "更新失败");
    return;
  }
  // Deleted between the look-up and the update: nothing was written, so nothing is confirmed.
  if (*updated == 0) {
    ctx.Error(404, "not found");
    return;
  }
  reloadWithAuthor(*post);

  json::Writer w;
  post->WriteJSON(w);
  ctx.JSON(200, w.Take());
}

void MicroHandler::DeleteMicro(http::Context& ctx) const {
  const uint64_t user_id = middleware::GetUserID(ctx).first;
  const std::string role = middleware::GetRole(ctx);
  const auto id = pathID(ctx);
  if (!id) {
    ctx.Error(400, "invalid id");
    return;
  }
  auto post = loadMicro(ctx, *id);
  if (!post) return;
  if (post->UserID != user_id && role != kAdminRole) {
    ctx.Error(403, "无权删除");
    return;
  }
  if (!database::Delete<models::MicroPost>(post->ID)) {
    ctx.Error(500, "删除失败");
    return;
  }
  ctx.JSON(200, json::MessageEnvelope("删除成功"));
}

void MicroHandler::GetMicros(http::Context& ctx) const {
  const database::ReadTransaction read;
  const binding::QueryValues query(ctx.RawQuery());
  const binding::Pagination page = binding::ReadPagination(query, kMaxMicroPageSize);
  const database::Where where = publicMicros(query.Query("user_id"));

  auto total = database::Count<models::MicroPost>(where);
  if (!total) {
    ctx.Error(500, "获取失败");
    return;
  }
  database::FindOptions options;
  options.order = "created_at DESC";
  options.limit = page.page_size;
  // Pages past any possible row simply come back empty.
  const int64_t max_page = std::numeric_limits<int64_t>::max() / page.page_size;
  options.offset = page.page - 1 > max_page ? std::numeric_limits<int64_t>::max()
                                            : (page.page - 1) * page.page_size;
  auto posts = database::Find<models::MicroPost>(where, options);
  if (!posts) {
    ctx.Error(500, "获取失败");
    return;
  }
  database::LoadAuthors(*posts);
  for (auto& post : *posts) hideEmail(post);
  const auto likes = countLikes(*posts);

  binding::Pagination answered = page;
  answered.total = *total;
  json::Writer w;
  w.BeginObject().Key("data").BeginArray();
  for (const auto& post : *posts) {
    const auto it = likes.find(post.ID);
    writeMicroResponse(w, post, it == likes.end() ? 0 : it->second);
  }
  w.EndArray();
  w.Key("pagination")
      .BeginObject()
      .Key("page")
      .Int(answered.page)
      .Key("page_size")
      .Int(answered.page_size)
      .Key("total")
      .Int(answered.total)
      .Key("total_page")
      .Int(answered.TotalPage())
      .EndObject();
  w.EndObject();
  ctx.JSON(200, w.Take());
}

// The route is public; a valid bearer token only widens what the caller may see. An
// absent, malformed or rejected token reads as an anonymous caller, never as 401.
void MicroHandler::GetMicro(http::Context& ctx) const {
  const database::ReadTransaction read;
  const auto id = pathID(ctx);
  if (!id) {
    ctx.Error(400, "invalid id");
    return;
  }
  auto post = loadMicro(ctx, *id);
  if (!post) return;

  if (!post->IsPublic) {
    uint64_t caller_id = 0;
    std::string role;
    if (auto header = ctx.Header("Authorization")) {
      if (auto token = text::BearerToken(*header)) {
        if (auto claims = jwt_.ParseToken(*token)) {
          caller_id = claims->UserID;
          role = claims->Role;
        }
      }
    }
    if (!canSee(*post, caller_id, role)) {
      ctx.Error(404, "not found");
      return;
    }
  }

  loadAuthor(*post);
  hideEmail(*post);  // a public route: the author's own token changes nothing here
  json::Writer w;
  writeMicroResponse(w, *post, countLikes(post->ID));
  ctx.JSON(200, w.Take());
}

// A failed look-up of the existing like reads as "not liked"; the unique index then
// decides, and a losing insert answers 500.
void MicroHandler::ToggleLike(http::Context& ctx) const {
  const auto [user_id, present] = middleware::GetUserID(ctx);
  if (!present || user_id == 0) {
    ctx.Error(401, "请登录后再点赞");
    return;
  }
  const auto id = pathID(ctx);
  if (!id) {
    ctx.Error(400, "invalid id");
    return;
  }
  auto post = loadMicro(ctx, *id);
  if (!post) return;
  if (!canSee(*post, user_id, middleware::GetRole(ctx))) {
    ctx.Error(404, "not found");
    return;
  }

  const uint64_t micro_id = *id;
  auto existing = database::First<models::MicroPostLike>(
      {"micro_post_id = ? AND user_id = ?", {micro_id, user_id}});
  if (existing) {
    (void)database::Delete<models::MicroPostLike>(existing->ID);
    ctx.JSON(200, R"({"liked":false,"message":"取消点赞"})");
    return;
  }
  models::MicroPostLike like;
  like.MicroPostID = micro_id;
  like.UserID = user_id;
  if (!database::Create(like)) {
    ctx.Error(500, "点赞失败");
    return;
  }
  ctx.JSON(200, R"({"liked":true,"message":"点赞成功"})");
}

// Years are bounded by the stored text of January 1 at +00:00, compared as text.
void MicroHandler::GetHeatmap(http::Context& ctx) const {
  const database::ReadTransaction read;
  const binding::QueryValues query(ctx.RawQuery());
  const std::string user_id = query.Query("user_id");
  const std::optional<std::string> year_text = query.Get("year");
  // Stored times carry four-digit years, so larger years are bounded as the year 9999.
  const int64_t year =
      std::min<int64_t>(year_text ? binding::ParseQueryInt(*year_text) : currentLocalYear(), 9999);

  std::string sql(kHeatmapSelect);
  database::Args args{true};
  if (!user_id.empty()) {
    sql += kHeatmapByUser;
    args.emplace_back(user_id);
  }
  if (year > 0) {
    sql += kHeatmapByYear;
    args.emplace_back(startOfYearUTC(year));
    args.emplace_back(startOfYearUTC(year + 1));
  }
  sql += kHeatmapTail;

  std::vector<HeatmapEntry> entries;
  auto ok = database::DB->Query(sql, args, [&](const database::Row& row) {
    entries.push_back({row.Text(0), row.Int(1)});
  });
  if (!ok) {
    ctx.Error(500, "获取失败");
    return;
  }
  if (entries.empty()) {
    ctx.JSON(200, "null");
    return;
  }
  json::Writer w;
  w.BeginArray();
  for (const auto& e : entries)
    w.BeginObject().Key("date").String(e.Date).Key("count").Int(e.Count).EndObject();
  w.EndArray();
  ctx.JSON(200, w.Take());
}

// Nothing here fails the request: failed counts read 0, a failed top query reads null.
void MicroHandler::GetStats(http::Context& ctx) const {
  const database::ReadTransaction read;
  const binding::QueryValues query(ctx.RawQuery());

  const auto micros = database::Count<models::MicroPost>(publicMicros(query.Query("user_id")));
  const auto users = database::Count<models::User>({});

  std::vector<TopUser> top;
  auto ok = database::DB->Query(kTopUsersSQL, {true}, [&](const database::Row& row) {
    TopUser t;
    t.UserID = row.Uint(0);
    t.PostCount = row.Int(1);
    top.push_back(std::move(t));
  });
  if (!ok) top.clear();
  for (auto& t : top) {
    if (auto user = database::FirstByID<models::User>(t.UserID)) {
      t.Username = std::move(user->Username);
      t.Nickname = std::move(user->Nickname);
      t.Avatar = std::move(user->Avatar);
    }
  }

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

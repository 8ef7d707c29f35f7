#include "internal/handlers/sitewide.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "internal/binding/params.h"
#include "internal/database/blocks.h"
#include "internal/database/db.h"
#include "internal/database/sitewide.h"
#include "internal/database/tokens.h"
#include "internal/json/reader.h"
#include "internal/json/writer.h"

namespace handlers {
namespace {

constexpr std::string_view kTooManyPosts = "at most 100 post_id values";
constexpr std::string_view kBadBlock =
    "body must be {\"blocked\": true|false, \"hide_comments\": true|false}";

// ASCII letters compared without case, as the request binder matches keys.
bool sameKey(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// {"blocked": bool, "hide_comments": bool}: "blocked" is required, "hide_comments" defaults to
// false; other keys are ignored, a repeated key counts as written last. Nothing when the body
// is anything else.
std::optional<database::BlockState> readBlock(std::string_view body) {
  auto doc = json::ParseFirst(body);
  if (!doc || doc->kind != json::Value::Kind::Object) return std::nullopt;
  std::optional<bool> blocked;
  bool hide = false;
  for (const auto& [key, value] : doc->members) {
    const bool is_blocked = sameKey(key, "blocked");
    if (!is_blocked && !sameKey(key, "hide_comments")) continue;
    if (value.kind != json::Value::Kind::Bool) return std::nullopt;
    if (is_blocked) {
      blocked = value.boolean;
    } else {
      hide = value.boolean;
    }
  }
  if (!blocked) return std::nullopt;
  return database::BlockState{*blocked, *blocked && hide};
}

}  // namespace

// One statement in one read transaction, so the counts of every id are of the same moment.
void SitewideHandler::GetPostSummary(http::Context& ctx) const {
  const binding::QueryValues query(ctx.RawQuery());
  const std::vector<std::string> ids = query.All("post_id");
  if (ids.empty()) {
    ctx.Error(400, "post_id is required");
    return;
  }
  for (const std::string& id : ids) {
    if (id.empty()) {
      ctx.Error(400, "post_id is required");
      return;
    }
  }
  if (ids.size() > kMaxSummaryPosts) {
    ctx.Error(400, kTooManyPosts);
    return;
  }
  database::Session session(db_);
  const database::ReadTransaction read(session);
  auto summaries = database::SummarizePosts(session, ids, hide_blocked_);
  if (!summaries) {
    ctx.Error(500, "database error");
    return;
  }
  json::Writer w;
  w.BeginObject().Key("data").BeginArray();
  for (const database::PostSummary& s : *summaries) {
    w.BeginObject();
    w.Key("post_id").String(s.post_id);
    w.Key("comment_count").Int(s.comments);
    w.Key("like_count").Int(s.likes);
    w.EndObject();
  }
  w.EndArray().EndObject();
  ctx.JSON(200, w.Take());
}

// limit absent, not a number or below 1 reads as 10; above 50 as 50.
void SitewideHandler::GetRecentComments(http::Context& ctx) const {
  const binding::QueryValues query(ctx.RawQuery());
  int64_t limit = binding::ParseQueryInt(query.Query("limit"));
  if (limit < 1) limit = kDefaultRecentComments;
  if (limit > kMaxRecentComments) limit = kMaxRecentComments;
  database::Session session(db_);
  const database::ReadTransaction read(session);
  auto comments = database::FindRecentComments(session, limit, hide_blocked_);
  if (!comments) {
    ctx.Error(500, "failed to get comments");
    return;
  }
  json::Writer w;
  w.BeginObject().Key("data").BeginArray();
  // Public forms only: no author's "email"; with PAGE_URL, the article's address last.
  for (const models::Comment& c : *comments) {
    if (!page_) {
      c.WriteJSON(w, models::Audience::Public);
      continue;
    }
    w.BeginObject();
    c.WriteFields(w, models::Audience::Public);
    w.Key("page_url").String(page_->Expand(c.PostID));
    w.EndObject();
  }
  w.EndArray().EndObject();
  ctx.JSON(200, w.Take());
}

// Administrators are not blocked: the blogger must not lock the blog's own accounts out.
void SitewideHandler::SetUserBlock(http::Context& ctx) const {
  const auto id = binding::ParsePathID(ctx.Param("id"));
  if (!id) {
    ctx.Error(400, "invalid user id");
    return;
  }
  const auto state = readBlock(ctx.Body());
  if (!state) {
    ctx.Error(400, kBadBlock);
    return;
  }
  database::Session session(db_);
  auto account = database::FindLiveAccount(session, *id);
  if (!account) {
    ctx.Error(500, "database error");
    return;
  }
  if (!*account) {
    ctx.Error(404, "user not found");
    return;
  }
  if ((*account)->Role == "admin" && state->blocked) {
    ctx.Error(400, "administrators cannot be blocked");
    return;
  }
  if (auto done = database::SetUserBlock(session, *id, *state); !done) {
    if (done.error().IsNotFound()) {
      ctx.Error(404, "user not found");
    } else {
      ctx.Error(500, "failed to update user");
    }
    return;
  }
  json::Writer w;
  w.BeginObject();
  w.Key("user_id").Uint(*id);
  w.Key("blocked").Bool(state->blocked);
  w.Key("hide_comments").Bool(state->hide_comments);
  w.EndObject();
  ctx.JSON(200, w.Take());
}

}  // namespace handlers

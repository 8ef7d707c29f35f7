#include "internal/handlers/comment.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/binding/params.h"
#include "internal/binding/requests.h"
#include "internal/database/db.h"
#include "internal/database/store.h"
#include "internal/json/writer.h"
#include "internal/middleware/auth.h"
#include "internal/models/models.h"

namespace handlers {

namespace {

constexpr int64_t kMaxCommentPageSize = 100;
constexpr std::string_view kAdminRole = "admin";
constexpr std::string_view kApproved = "approved";
// An article's approved top-level comments; replies are listed only under their parent.
constexpr std::string_view kTopLevelComments = "post_id = ? AND status = ? AND parent_id IS NULL";
constexpr std::string_view kNewestFirst = "comments.created_at DESC";

// Rows to skip for a page; pages past any possible row simply come back empty.
int64_t pageOffset(const binding::Pagination& page) {
  const int64_t max_page = std::numeric_limits<int64_t>::max() / page.page_size;
  return page.page - 1 > max_page ? std::numeric_limits<int64_t>::max()
                                  : (page.page - 1) * page.page_size;
}

// The list is public: no author's "email" is shown in it, replies' authors included.
void hideEmails(std::vector<models::Comment>& comments) {
  for (auto& comment : comments) {
    comment.Author.Email.clear();
    hideEmails(comment.Replies);
  }
}

}  // namespace

void CommentHandler::CreateComment(http::Context& ctx) const {
  binding::CreateCommentRequest req;
  if (auto err = binding::Bind(ctx.Body(), req)) {
    ctx.Error(400, *err);
    return;
  }
  const auto [user_id, present] = middleware::GetUserID(ctx);
  if (!present || user_id == 0) {
    ctx.Error(401, "请登录后再评论");
    return;
  }

  // The parent id is stored as sent, unchecked: it may name no comment, a reply, or a
  // comment of another article.
  models::Comment comment;
  comment.PostID = std::move(req.PostID);
  comment.UserID = user_id;
  comment.ParentID = req.ParentID;
  comment.Content = std::move(req.Content);
  comment.Status = kApproved;
  if (!database::Create(comment)) {
    ctx.Error(500, "failed to create comment");
    return;
  }

  // The reload is not reported: when it fails, the record as inserted is answered.
  if (auto fresh = database::FirstByID<models::Comment>(comment.ID)) {
    std::vector<models::Comment> one{std::move(*fresh)};
    database::LoadAuthors(one);
    comment = std::move(one.front());
  }

  json::Writer w;
  comment.WriteJSON(w);
  ctx.JSON(201, w.Take());
}

void CommentHandler::GetComments(http::Context& ctx) const {
  const database::ReadTransaction read;
  const binding::QueryValues query(ctx.RawQuery());
  const std::string post_id = query.Query("post_id");
  if (post_id.empty()) {
    ctx.Error(400, "post_id is required");
    return;
  }
  binding::Pagination page = binding::ReadPagination(query, kMaxCommentPageSize);
  const database::Where where{std::string(kTopLevelComments), {post_id, std::string(kApproved)}};

  auto total = database::Count<models::Comment>(where);
  if (!total) {
    ctx.Error(500, "failed to get comments");
    return;
  }
  database::FindOptions options;
  options.order = kNewestFirst;
  options.limit = page.page_size;
  options.offset = pageOffset(page);
  auto comments = database::Find<models::Comment>(where, options);
  if (!comments || !database::LoadReplies(*comments)) {
    ctx.Error(500, "failed to get comments");
    return;
  }
  database::LoadAuthors(*comments);
  hideEmails(*comments);
  page.total = *total;

  json::Writer w;
  w.BeginObject().Key("data").BeginArray();
  for (const auto& comment : *comments) comment.WriteJSON(w);
  w.EndArray();
  w.Key("pagination")
      .BeginObject()
      .Key("page")
      .Int(page.page)
      .Key("page_size")
      .Int(page.page_size)
      .Key("total")
      .Int(page.total)
      .Key("total_page")
      .Int(page.TotalPage())
      .EndObject();
  w.EndObject();
  ctx.JSON(200, w.Take());
}

// The author may always delete; anyone else needs the role "admin" exactly. Replies of a
// deleted comment stay stored but are no longer listed.
void CommentHandler::DeleteComment(http::Context& ctx) const {
  const uint64_t user_id = middleware::GetUserID(ctx).first;
  const std::string role = middleware::GetRole(ctx);
  const auto id = binding::ParsePathID(ctx.Param("id"));
  if (!id) {
    ctx.Error(400, "invalid comment id");
    return;
  }
  auto comment = database::FirstByID<models::Comment>(*id);
  if (!comment) {
    if (comment.error().IsNotFound())
      ctx.Error(404, "comment not found");
    else
      ctx.Error(500, "database error");
    return;
  }
  if (comment->UserID != user_id && role != kAdminRole) {
    ctx.Error(403, "permission denied");
    return;
  }
  if (!database::Delete<models::Comment>(comment->ID)) {
    ctx.Error(500, "failed to delete comment");
    return;
  }
  ctx.JSON(200, json::MessageEnvelope("comment deleted"));
}

}  // namespace handlers

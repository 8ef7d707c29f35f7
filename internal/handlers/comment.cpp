#include "internal/handlers/comment.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/binding/params.h"
#include "internal/binding/requests.h"
#include "internal/database/comments.h"
#include "internal/database/db.h"
#include "internal/handlers/answers.h"
#include "internal/json/writer.h"
#include "internal/middleware/auth.h"
#include "internal/models/models.h"

namespace handlers {

namespace {

constexpr int64_t kMaxCommentPageSize = 100;
constexpr std::string_view kAdminRole = "admin";
constexpr std::string_view kApproved = "approved";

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
  if (!database::CreateComment(comment)) {
    ctx.Error(500, "failed to create comment");
    return;
  }

  // The reload is not reported: when it fails, the record as inserted is answered.
  database::ReloadComment(comment);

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
  const std::string status(kApproved);

  auto total = database::CountTopLevelComments(post_id, status);
  if (!total) {
    ctx.Error(500, "failed to get comments");
    return;
  }
  auto comments = database::FindTopLevelComments(post_id, status, page.page_size, PageOffset(page));
  if (!comments) {
    ctx.Error(500, "failed to get comments");
    return;
  }
  page.total = *total;

  AnswerList(ctx, page, [&](json::Writer& w) {
    // The list is public: no author's "email" is shown in it, replies' authors included.
    for (const auto& comment : *comments) comment.WriteJSON(w, models::Audience::Public);
  });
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
  auto comment = database::FindComment(*id);
  if (!comment) {
    AnswerLookupFailure(ctx, comment.error(), 404, "comment not found");
    return;
  }
  if (comment->UserID != user_id && role != kAdminRole) {
    ctx.Error(403, "permission denied");
    return;
  }
  if (!database::DeleteComment(comment->ID)) {
    ctx.Error(500, "failed to delete comment");
    return;
  }
  ctx.JSON(200, json::MessageEnvelope("comment deleted"));
}

}  // namespace handlers

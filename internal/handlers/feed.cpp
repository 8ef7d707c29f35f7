#include "internal/handlers/feed.h"

#include <string>

#include "internal/binding/params.h"
#include "internal/database/comment_features.h"
#include "internal/database/db.h"
#include "internal/database/feeds.h"
#include "internal/database/micros.h"
#include "internal/feeds/atom.h"

namespace handlers {

void FeedHandler::GetMicrosFeed(http::Context& ctx) const {
  database::Session session(db_);
  const database::ReadTransaction read(session);
  const binding::QueryValues query(ctx.RawQuery());
  const std::string user_id = query.Query("user_id");
  auto posts = database::FindPublicMicros(session, user_id, feeds::kFeedEntries, 0);
  if (!posts || (markdown_ && !database::LoadMicroHTML(session, *posts))) {
    ctx.Error(500, "database error");
    return;
  }
  ctx.Data(200, feeds::kContentType, feeds::MicrosFeed(*posts, base_url_, user_id));
}

void FeedHandler::GetCommentsFeed(http::Context& ctx) const {
  database::Session session(db_);
  const database::ReadTransaction read(session);
  const binding::QueryValues query(ctx.RawQuery());
  const std::string post_id = query.Query("post_id");
  if (post_id.empty()) {
    ctx.Error(400, "post_id is required");
    return;
  }
  auto comments = database::FindFeedComments(session, post_id, feeds::kFeedEntries);
  if (!comments || (markdown_ && !database::LoadCommentHTML(session, *comments))) {
    ctx.Error(500, "database error");
    return;
  }
  ctx.Data(200, feeds::kContentType, feeds::CommentsFeed(*comments, base_url_, post_id));
}

}  // namespace handlers

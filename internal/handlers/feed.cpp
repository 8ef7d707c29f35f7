/*
 * Serves Atom feeds of public micro-posts and of comments, with support for conditional requests.
 * Both getters read their entries within a read transaction, add the rendered texts when Markdown
 * is on, and build the complete document before handing it to answer. There the document is
 * stamped with its validators and sent, or replaced by a 304, which therefore saves the transfer
 * but not the reading. The validators are kept in the handler and shared by its requests.
 */
#include "internal/handlers/feed.h"

#include <string>

#include "internal/binding/params.h"
#include "internal/database/comment_features.h"
#include "internal/database/db.h"
#include "internal/database/feeds.h"
#include "internal/database/micros.h"
#include "internal/database/sitewide.h"
#include "internal/feeds/atom.h"
#include "internal/models/time.h"

namespace handlers {

// The page and micro pointers refer into links_, so the result must not outlive this handler.
feeds::FeedLinks FeedHandler::feedLinks() const {
  feeds::FeedLinks links;
  links.site_name = links_.SiteName;
  if (links_.Page) links.page = &*links_.Page;
  if (links_.Micro) links.micro = &*links_.Micro;
  return links;
}

void FeedHandler::answer(http::Context& ctx, const std::string& key, std::string document) const {
  // The stamp is made from the document's text, so it has to be taken before the document is moved
  // into the response.
  const feeds::Versions::Stamp stamp = versions_.Of(key, document, models::Now().unix_seconds);
  ctx.SetHeader("ETag", stamp.etag);
  ctx.SetHeader("Last-Modified", feeds::HTTPDate(stamp.modified));
  if (feeds::NotModified(ctx.Header("If-None-Match"), ctx.Header("If-Modified-Since"), stamp)) {
    ctx.AbortWithStatus(304);
    return;
  }
  ctx.Data(200, feeds::kContentType, std::move(document));
}

void FeedHandler::GetMicrosFeed(http::Context& ctx) const {
  database::Session session(db_);
  const database::ReadTransaction read(session);
  const binding::QueryValues query(ctx.RawQuery());
  const std::string user_id = query.Query("user_id");
  auto posts = database::FindPublicMicros(session, user_id, feeds::kFeedEntries, 0);
  // The order matters: the rendered texts are loaded only after the list is known to have been
  // read, because *posts is invalid otherwise.
  if (!posts || (markdown_ && !database::LoadMicroHTML(session, *posts))) {
    ctx.Error(500, "database error");
    return;
  }
  answer(ctx, "micros?" + user_id, feeds::MicrosFeed(*posts, base_url_, user_id, feedLinks()));
}

void FeedHandler::GetCommentsFeed(http::Context& ctx) const {
  database::Session session(db_);
  const database::ReadTransaction read(session);
  const binding::QueryValues query(ctx.RawQuery());
  const std::string post_id = query.Query("post_id");
  // Only an empty post_id selects the site feed. Its key has no question mark, so it cannot equal
  // the key of an article's feed, whatever the post_id.
  if (post_id.empty() && site_feed_) {
    auto recent = database::FindRecentComments(session, feeds::kFeedEntries, hide_blocked_);
    if (!recent || (markdown_ && !database::LoadCommentHTML(session, *recent))) {
      ctx.Error(500, "database error");
      return;
    }
    answer(ctx, "site-comments", feeds::SiteCommentsFeed(*recent, base_url_, feedLinks()));
    return;
  }
  if (post_id.empty()) {
    ctx.Error(400, "post_id is required");
    return;
  }
  auto comments = database::FindFeedComments(session, post_id, feeds::kFeedEntries, hide_blocked_);
  if (!comments || (markdown_ && !database::LoadCommentHTML(session, *comments))) {
    ctx.Error(500, "database error");
    return;
  }
  answer(ctx, "comments?" + post_id,
         feeds::CommentsFeed(*comments, base_url_, post_id, feedLinks()));
}

}  // namespace handlers

#pragma once

#include <string>

#include "internal/database/session.h"
#include "internal/http/context.h"

namespace handlers {

// The Atom feeds. Holds the public base URL that the feeds' links and ids are made from and
// refers to the database handle, which must outlive it.
class FeedHandler {
 public:
  // With `markdown` (COMMENT_FORMAT=markdown) entries carry the rendered form.
  FeedHandler(database::Handle& db, std::string base_url, bool markdown = false)
      : db_(db), base_url_(std::move(base_url)), markdown_(markdown) {}

  // The newest public micro-posts, optionally of one author (?user_id=).
  void GetMicrosFeed(http::Context& ctx) const;
  // The newest approved comments of an article (?post_id=, required: 400 without it).
  void GetCommentsFeed(http::Context& ctx) const;

 private:
  database::Handle& db_;
  const std::string base_url_;
  const bool markdown_;
};

}  // namespace handlers

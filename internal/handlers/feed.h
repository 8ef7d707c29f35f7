#pragma once

#include <string>

#include "internal/database/session.h"
#include "internal/http/context.h"

namespace handlers {

// The Atom feeds. Holds the public base URL that the feeds' links and ids are made from and
// refers to the database handle, which must outlive it.
class FeedHandler {
 public:
  // `site_feed`: without post_id the comments feed is the whole site's (RECENT_COMMENTS);
  // `hide_blocked`: hidden accounts' comments are left out (USER_BLOCKING).
  FeedHandler(database::Handle& db, std::string base_url, bool site_feed = false,
              bool hide_blocked = false)
      : db_(db),
        base_url_(std::move(base_url)),
        site_feed_(site_feed),
        hide_blocked_(hide_blocked) {}

  // The newest public micro-posts, optionally of one author (?user_id=).
  void GetMicrosFeed(http::Context& ctx) const;
  // The newest approved comments of an article (?post_id=, required: 400 without it unless
  // the site feed is on, which then answers).
  void GetCommentsFeed(http::Context& ctx) const;

 private:
  database::Handle& db_;
  const std::string base_url_;
  const bool site_feed_;
  const bool hide_blocked_;
};

}  // namespace handlers

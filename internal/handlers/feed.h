#pragma once

#include <optional>
#include <string>

#include "internal/config/config.h"
#include "internal/database/session.h"
#include "internal/feeds/atom.h"
#include "internal/feeds/validators.h"
#include "internal/http/context.h"

namespace handlers {

// The Atom feeds. Holds the public base URL that the feeds' links and ids are made from, the
// links to the blog's pages, and the feeds' validators; refers to the database handle, which
// must outlive it. Every answer carries ETag and Last-Modified, and a request whose
// If-None-Match or If-Modified-Since still holds is answered 304 without a body.
class FeedHandler {
 public:
  // `links`: the blog's page addresses; `site_feed`: without post_id the comments feed is the
  // whole site's (RECENT_COMMENTS); `hide_blocked`: hidden accounts' comments are left out
  // (USER_BLOCKING); with `markdown` (COMMENT_FORMAT=markdown) entries carry the rendered form.
  FeedHandler(database::Handle& db, std::string base_url, config::LinkConfig links = {},
              bool site_feed = false, bool hide_blocked = false, bool markdown = false)
      : db_(db),
        base_url_(std::move(base_url)),
        links_(std::move(links)),
        site_feed_(site_feed),
        hide_blocked_(hide_blocked),
        markdown_(markdown) {}

  // The newest public micro-posts, optionally of one author (?user_id=).
  void GetMicrosFeed(http::Context& ctx) const;
  // The newest approved comments of an article (?post_id=, required: 400 without it unless
  // the site feed is on, which then answers).
  void GetCommentsFeed(http::Context& ctx) const;

 private:
  feeds::FeedLinks feedLinks() const;
  // The document, or 304, with the validators of `key` (the feed's own address).
  void answer(http::Context& ctx, const std::string& key, std::string document) const;

  database::Handle& db_;
  const std::string base_url_;
  const config::LinkConfig links_;
  mutable feeds::Versions versions_;
  const bool site_feed_;
  const bool hide_blocked_;
  const bool markdown_;
};

}  // namespace handlers

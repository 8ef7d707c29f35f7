#pragma once

#include <optional>

#include "internal/database/session.h"
#include "internal/http/context.h"
#include "internal/text/links.h"

namespace handlers {

// What a reader sees across articles, and the blocking of accounts. Each route exists only
// with its setting (POST_SUMMARY, RECENT_COMMENTS, USER_BLOCKING). Built once at start-up and
// only read afterwards, so one object serves every request thread; the database handle must
// outlive it.
class SitewideHandler {
 public:
  // `hide_blocked`: USER_BLOCKING is on, so hidden accounts' comments count and show nowhere.
  // `page`: PAGE_URL, so each recent comment carries its article's address as "page_url".
  SitewideHandler(database::Handle& db, bool hide_blocked,
                  std::optional<text::LinkTemplate> page = std::nullopt)
      : db_(db), hide_blocked_(hide_blocked), page_(std::move(page)) {}

  // GET /api/posts/summary?post_id=a&post_id=b…: for each id as asked, its listed comments
  // and its likes.
  void GetPostSummary(http::Context& ctx) const;
  // GET /api/comments/recent?limit=: the newest listed comments of the site.
  void GetRecentComments(http::Context& ctx) const;
  // PUT /api/admin/users/:id/block {"blocked": bool, "hide_comments": bool}.
  void SetUserBlock(http::Context& ctx) const;

 private:
  database::Handle& db_;
  const bool hide_blocked_;
  const std::optional<text::LinkTemplate> page_;
};

// At most this many post ids in one summary, and this many recent comments in one answer.
inline constexpr size_t kMaxSummaryPosts = 100;
inline constexpr int64_t kMaxRecentComments = 50;
inline constexpr int64_t kDefaultRecentComments = 10;

}  // namespace handlers

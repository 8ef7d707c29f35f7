#pragma once

// Atom 1.0 documents of the public micro-posts and of an article's comments. Pure functions of
// the records they are given; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "internal/models/models.h"
#include "internal/text/links.h"

namespace feeds {

inline constexpr std::string_view kContentType = "application/atom+xml; charset=utf-8";
inline constexpr size_t kFeedEntries = 50;

// `text` for XML character data and attribute values: & < > " ' escaped; characters that XML
// 1.0 does not allow (most controls, U+FFFE, U+FFFF) and bytes that are not UTF-8 dropped.
std::string EscapeXML(std::string_view text);

// "urn:uuid:" and the name-based (SHA-1, version 5) UUID of `name` in the URL namespace: the
// same name always gives the same id.
std::string NameURN(std::string_view name);

// `value` percent-encoded for a query component (unreserved characters kept).
std::string QueryEscape(std::string_view value);

// The blog's own pages the feeds link to; without them, titles and links are as before.
struct FeedLinks {
  std::string_view site_name;                 // SITE_NAME: begins the feed titles
  const text::LinkTemplate* page = nullptr;   // PAGE_URL: articles and their comments
  const text::LinkTemplate* micro = nullptr;  // MICRO_URL: the micro-posts' pages
};

// `base_url` is the public base URL of the API without a trailing slash. Entry ids are made
// from the base URL and the record id, the feed id from the feed's own URL, so the links
// never change them. With a page template, entries link to their pages (a comment to
// "#comment-<id>" on its article) and the feed to the page it follows (the article, or the
// home of the micro-posts' site).
std::string MicrosFeed(const std::vector<models::MicroPost>& posts, std::string_view base_url,
                       std::string_view user_id, const FeedLinks& links = {});
std::string CommentsFeed(const std::vector<models::Comment>& comments, std::string_view base_url,
                         std::string_view post_id, const FeedLinks& links = {});
// The newest comments of every article: each entry's title names its article.
std::string SiteCommentsFeed(const std::vector<models::Comment>& comments,
                             std::string_view base_url, const FeedLinks& links = {});

}  // namespace feeds

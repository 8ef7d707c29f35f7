#pragma once

#include <string>

#include "internal/http/context.h"

namespace handlers {

// The Atom feeds. Holds the public base URL that the feeds' links and ids are made from.
class FeedHandler {
 public:
  explicit FeedHandler(std::string base_url) : base_url_(std::move(base_url)) {}

  // The newest public micro-posts, optionally of one author (?user_id=).
  void GetMicrosFeed(http::Context& ctx) const;
  // The newest approved comments of an article (?post_id=, required: 400 without it).
  void GetCommentsFeed(http::Context& ctx) const;

 private:
  const std::string base_url_;
};

}  // namespace handlers

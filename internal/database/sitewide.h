#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <vector>

#include "internal/database/session.h"
#include "internal/models/models.h"

// Reads across articles: the counts of many articles at once (POST_SUMMARY) and the newest
// comments of the whole site (RECENT_COMMENTS). A comment counts and appears here exactly when
// an article's public list shows it: approved and not deleted, top level or a reply under an
// approved top-level comment of the same article, and, with `hide_blocked`, by no account
// whose comments are hidden (blocks.h), its parent neither.
// Each function runs its statements on the Session it is given and keeps no state of its own:
// any thread may call it with the session it is using.
namespace database {

struct PostSummary {
  std::string post_id;
  int64_t comments = 0;  // top-level comments and the replies listed under them
  int64_t likes = 0;     // the article's like counter, 0 without one
};

// One entry per id in `post_ids`, in that order (a repeated id is answered again), in one
// statement.
utils::Result<std::vector<PostSummary>> SummarizePosts(
    Session& session, const std::vector<std::string>& post_ids, bool hide_blocked,
    std::source_location loc = std::source_location::current());

// The newest `limit` listed comments of the site, newest first, with their authors; no
// replies attached.
utils::Result<std::vector<models::Comment>> FindRecentComments(
    Session& session, int64_t limit, bool hide_blocked,
    std::source_location loc = std::source_location::current());

// The index the newest-first walk of FindRecentComments reads, created with RECENT_COMMENTS=on
// by the server's migration.
utils::Result<void> MigrateRecentIndex(Session& session,
                                       std::source_location loc = std::source_location::current());

// The index the counts of SummarizePosts read, created with POST_SUMMARY=on by the server's
// migration.
utils::Result<void> MigrateSummaryIndex(Session& session,
                                        std::source_location loc = std::source_location::current());

}  // namespace database

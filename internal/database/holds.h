#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <source_location>
#include <string>
#include <vector>

#include "internal/database/session.h"
#include "internal/models/models.h"

// Why a comment waits for approval, and the waiting comments its author may see again.
//
// A table of its own, created at start-up only when something can hold a comment
// (COMMENT_MODERATION or COMMENT_HOLD_LINKS), so that without them the file holds exactly the
// record tables:
//   comment_holds (comment_id, reason, created_at): one row per comment stored or edited into
//     "pending", with the reason it was held ("links": more links than the limit; "review":
//     the moderation setting). A comment that is no longer pending keeps its row; only
//     pending comments are ever shown with it.
namespace database {

inline constexpr std::string_view kHeldForLinks = "links";
inline constexpr std::string_view kHeldForReview = "review";

utils::Result<void> MigrateCommentHolds(Session& session,
                                        std::source_location loc = std::source_location::current());
// The same inside a transaction (the admin tool's import of a move).
utils::Result<void> EnsureCommentHolds(Tx& tx,
                                       std::source_location loc = std::source_location::current());

// Records (or replaces) why the comment waits.
utils::Result<void> RecordHold(Session& session, uint64_t comment_id, const std::string& reason,
                               std::source_location loc = std::source_location::current());

// The author's pending comments of one article, top-level ones and replies alike, newest
// first, each with its author; no replies attached.
utils::Result<std::vector<models::Comment>> FindOwnPendingComments(
    Session& session, const std::string& post_id, uint64_t user_id,
    std::source_location loc = std::source_location::current());

// The recorded reasons of these comments, by id; a comment without a row is missing.
utils::Result<std::map<uint64_t, std::string>> HoldReasons(
    Session& session, const std::vector<uint64_t>& ids,
    std::source_location loc = std::source_location::current());

}  // namespace database

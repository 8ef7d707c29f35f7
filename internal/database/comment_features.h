#pragma once

#include <cstdint>
#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/pins.h"
#include "internal/database/session.h"
#include "internal/models/models.h"

// What the reader features of the comment section keep beside the comments table, each in
// tables of its own that exist only once its setting has been on: the rendered Markdown
// (comment_html), the votes with a kept tally per comment (comment_votes, comment_scores) and
// the pins (comment_pins). Loaders fill the fields of a page of comments and of its replies
// with one statement each.
// Each function runs its statements on the Session it is given (see session.h) and keeps no
// state of its own: any thread may call it with the session it is using.
namespace database {

// Create the tables of a feature when missing; run at start-up only when it is switched on.
// The same tables inside a transaction (the admin tool's import of a move): the votes with
// their tallies, the pins. The rendered forms are never moved.
utils::Result<void> EnsureCommentVotes(Tx& tx,
                                       std::source_location loc = std::source_location::current());
utils::Result<void> EnsureCommentPins(Tx& tx,
                                      std::source_location loc = std::source_location::current());
utils::Result<void> migrateCommentHTML(Session& session,
                                       std::source_location loc = std::source_location::current());
utils::Result<void> migrateCommentVotes(Session& session,
                                        std::source_location loc = std::source_location::current());
utils::Result<void> migrateCommentPins(Session& session,
                                       std::source_location loc = std::source_location::current());

// ---- Rendered Markdown ----

// Keeps (or replaces, after an edit) the comment's rendered form.
utils::Result<void> StoreCommentHTML(Session& session, uint64_t comment_id, const std::string& html,
                                     std::source_location loc = std::source_location::current());
// Sets ContentHTML of each comment and reply that has a rendered form.
utils::Result<void> LoadCommentHTML(Session& session, std::vector<models::Comment>& comments,
                                    std::source_location loc = std::source_location::current());

// The same for micro-posts (micro_post_html, made with comment_html).
utils::Result<void> StoreMicroHTML(Session& session, uint64_t micro_post_id,
                                   const std::string& html,
                                   std::source_location loc = std::source_location::current());
utils::Result<void> LoadMicroHTML(Session& session, std::vector<models::MicroPost>& posts,
                                  std::source_location loc = std::source_location::current());

// ---- Votes ----

struct VoteTally {
  int64_t score = 0;  // up-votes less down-votes
  int64_t vote = 0;   // the voter's vote after the change
};
// Sets the account's vote on the comment (1, -1, or 0 to take it back) and moves the kept
// tally by the difference in the same transaction, so concurrent votes never lose a count;
// the tally read back is the one this vote made. The lower-bound rank that `best` sorts by is
// recomputed from the new tally in that transaction too.
utils::Result<VoteTally> CastCommentVote(
    Session& session, uint64_t comment_id, uint64_t user_id, int64_t value,
    std::source_location loc = std::source_location::current());
// The lower bound of the 95 % Wilson interval of the share of up-votes: a comment with few
// votes ranks below one with many at the same share. 0 without votes.
double WilsonLowerBound(int64_t ups, int64_t downs);

// ---- Pins ----

inline constexpr int64_t kMaxPinsPerArticle = 3;
// Pins or unpins a top-level comment of `post_id`; pinning an already pinned one or unpinning
// one that is not changes nothing. A pin beyond kMaxPinsPerArticle on the article is refused
// (kTooMany); the count and the insert share one transaction.
utils::Result<PinOutcome> SetCommentPin(Session& session, uint64_t comment_id,
                                        const std::string& post_id, bool pinned,
                                        std::source_location loc = std::source_location::current());

// ---- All of a list's at once ----

// What LoadCommentFeatures fills: ContentHTML with `html`, Score (and MyVote when `voter` is
// not 0) with `votes`, Pinned on top-level comments with `pins`. The tables of each feature
// asked for must exist.
struct FeatureLoad {
  bool html = false;
  bool votes = false;
  bool pins = false;
  uint64_t voter = 0;
};
// One statement for the page and its replies, whose rows may come from the result cache
// while nothing was committed since they were read (reads of an unchanged thread cost one
// cache look-up).
utils::Result<void> LoadCommentFeatures(Session& session, std::vector<models::Comment>& comments,
                                        const FeatureLoad& load,
                                        std::source_location loc = std::source_location::current());

// ---- The public list's order ----

enum class CommentSort { kNewest, kOldest, kBest };
// The ORDER BY of an article's top-level comments: pinned ones first when `pins` (the pin
// table must exist), then by `sort`; `kBest` needs the vote tables.
std::string CommentListOrder(CommentSort sort, bool pins);

}  // namespace database

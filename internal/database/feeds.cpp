/*
 * Answers one article's feed with a single limited read and then fills in the authors on the same
 * session.
 */
#include "internal/database/feeds.h"

#include <string_view>

#include "internal/database/store.h"

namespace database {
namespace {

constexpr std::string_view kApprovedOfPost = "post_id = ? AND status = ?";
// The id settles ties between equal times, so the limit cuts at the same comment each time.
constexpr std::string_view kNewestFirst = "comments.created_at DESC, comments.id DESC";
constexpr std::string_view kApproved = "approved";

}  // namespace

std::expected<std::vector<models::Comment>, DbError> FindFeedComments(Session& session,
                                                                      const std::string& post_id,
                                                                      int64_t limit,
                                                                      std::source_location loc) {
  const Where where{std::string(kApprovedOfPost), {post_id, std::string(kApproved)}};
  auto comments =
      Find<models::Comment>(session, where, {std::string(kNewestFirst), limit, -1}, loc);
  // A failed read skips this step and returns its error unchanged.
  if (comments) LoadAuthors(session, *comments, loc);
  return comments;
}

}  // namespace database

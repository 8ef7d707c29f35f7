#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/database/session.h"
#include "internal/database/toggle.h"
#include "internal/models/models.h"

// Micro-posts, their likes by signed-in users, and the feed, heatmap and statistics reads.
// Each function runs its statements on the Session it is given (see session.h) and keeps no
// state of its own: any thread may call it with the session it is using.
namespace database {

// The micro-post by id among those not deleted; NotFound when none.
utils::Result<models::MicroPost> FindMicro(
    Session& session, uint64_t id, std::source_location loc = std::source_location::current());
utils::Result<void> CreateMicro(Session& session, models::MicroPost& post,
                                std::source_location loc = std::source_location::current());
// Writes the post's content, images, tags and visibility. Returns the rows changed: 0 when the
// post was deleted in the meantime.
utils::Result<int64_t> UpdateMicro(Session& session, const models::MicroPost& post,
                                   std::source_location loc = std::source_location::current());
utils::Result<int64_t> DeleteMicro(Session& session, uint64_t id,
                                   std::source_location loc = std::source_location::current());
// Rereads the post after a write, with its author; when the read fails the post in memory is
// kept as it is, and the failure is returned.
utils::Result<void> ReloadMicro(Session& session, models::MicroPost& post,
                                std::source_location loc = std::source_location::current());
// Loads the author of one micro-post; a missing author leaves the zero User, a failed read
// too (and is returned).
utils::Result<void> LoadMicroAuthor(Session& session, models::MicroPost& post,
                                    std::source_location loc = std::source_location::current());

// Public micro-posts, optionally of one author (`user_id` "" for all). The author id is bound
// as text, so a value that does not read as a number selects nothing.
utils::Result<int64_t> CountPublicMicros(
    Session& session, const std::string& user_id,
    std::source_location loc = std::source_location::current());
// One page of them, newest first, with their authors.
utils::Result<std::vector<models::MicroPost>> FindPublicMicros(
    Session& session, const std::string& user_id, int64_t limit, int64_t offset,
    std::source_location loc = std::source_location::current());

utils::Result<int64_t> CountMicroLikes(Session& session, uint64_t micro_post_id,
                                       std::source_location loc = std::source_location::current());
// Like counts of a whole page in one grouped query; posts without likes are absent.
using LikeCounts = std::unordered_map<uint64_t, int64_t>;
utils::Result<LikeCounts> CountMicroLikes(
    Session& session, const std::vector<models::MicroPost>& posts,
    std::source_location loc = std::source_location::current());
utils::Result<models::MicroPostLike> FindMicroLike(
    Session& session, uint64_t micro_post_id, uint64_t user_id,
    std::source_location loc = std::source_location::current());
utils::Result<void> CreateMicroLike(Session& session, models::MicroPostLike& like,
                                    std::source_location loc = std::source_location::current());
utils::Result<int64_t> DeleteMicroLike(Session& session, uint64_t id,
                                       std::source_location loc = std::source_location::current());

// Removes the user's like of the micro-post when there is one, else adds it, in one
// transaction. `was_liked` is what a look-up before the call found; a transaction that cannot
// start is reported as the change that look-up implies. Returns whether the like exists now.
[[nodiscard]] std::expected<bool, ToggleFailure> ToggleMicroLike(
    Session& session, uint64_t micro_post_id, uint64_t user_id, bool was_liked,
    std::source_location loc = std::source_location::current());

struct HeatmapEntry {
  std::string Date;  // UTC calendar day, YYYY-MM-DD
  int64_t Count = 0;
};

// Public micro-posts per day, optionally of one author and of one year (`year` <= 0: all
// years). Years are bounded by the stored text of January 1 at +00:00, compared as text.
utils::Result<std::vector<HeatmapEntry>> MicroHeatmap(
    Session& session, const std::string& user_id, int64_t year,
    std::source_location loc = std::source_location::current());

struct TopAuthor {
  uint64_t UserID = 0;
  std::string Username;
  std::string Nickname;
  std::string Avatar;
  int64_t PostCount = 0;
};

// The ten authors with the most public micro-posts, most first, each with a look-up of its
// user; an author whose look-up fails keeps empty texts.
utils::Result<std::vector<TopAuthor>> TopMicroAuthors(
    Session& session, std::source_location loc = std::source_location::current());

}  // namespace database

#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <string>

#include "internal/database/session.h"
#include "internal/database/toggle.h"

// Article likes, one row per article and hashed client address, and the per-article counter
// that every toggle moves.
// Each function runs its statements on the Session it is given (see session.h) and keeps no
// state of its own: any thread may call it with the session it is using.
namespace database {

// The id of the like of `ip_hash` on the article, if there is one.
utils::Result<std::optional<uint64_t>> FindLikeID(
    Session& session, const std::string& post_id, const std::string& ip_hash,
    std::source_location loc = std::source_location::current());

// Whether the address has liked the article, read through the like record.
utils::Result<bool> HasLiked(Session& session, const std::string& post_id,
                             const std::string& ip_hash,
                             std::source_location loc = std::source_location::current());

// The article's counter; NotFound when no toggle has created it yet.
utils::Result<int64_t> LikeCountOf(Session& session, const std::string& post_id,
                                   std::source_location loc = std::source_location::current());

// The outcome of a toggle, both read inside its transaction.
struct LikeState {
  bool Liked = false;     // the address's like exists now
  int64_t LikeCount = 0;  // the article's counter after the change; 0 when it cannot be read
};

// Adds the like when the address has none, else removes it, and moves the counter by one, all
// in one transaction. `was_liked` is what a look-up before the call found; a transaction that
// cannot start is reported as the change that look-up implies.
[[nodiscard]] std::expected<LikeState, ToggleFailure> ToggleLike(
    Session& session, const std::string& post_id, const std::string& ip_hash, bool was_liked,
    std::source_location loc = std::source_location::current());

}  // namespace database

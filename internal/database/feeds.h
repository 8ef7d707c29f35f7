#pragma once

#include <cstdint>
#include <expected>
#include <source_location>
#include <string>
#include <vector>

#include "internal/database/session.h"
#include "internal/models/models.h"

// The reads of the Atom feeds.
// Each function runs its statements on the Session it is given (see session.h) and keeps no
// state of its own: any thread may call it with the session it is using.
namespace database {

// The newest `limit` approved comments of an article, with their authors: its top-level
// comments and the replies the public list shows under them (see feeds.cpp). With
// `hide_blocked`, none by an account whose comments are hidden, nor under one (blocks.h).
[[nodiscard]] std::expected<std::vector<models::Comment>, DbError> FindFeedComments(
    Session& session, const std::string& post_id, int64_t limit, bool hide_blocked = false,
    std::source_location loc = std::source_location::current());

}  // namespace database

#pragma once

#include <cstdint>
#include <expected>
#include <source_location>
#include <string>
#include <vector>

#include "internal/database/db.h"
#include "internal/models/models.h"

// Article comments and their replies.
namespace database {

// The comment by id among those not deleted; NotFound when none.
std::expected<models::Comment, DbError> FindComment(
    uint64_t id, std::source_location loc = std::source_location::current());
std::expected<void, DbError> CreateComment(
    models::Comment& comment, std::source_location loc = std::source_location::current());
// Rereads the comment after its insert, with its author; when the read fails the comment in
// memory is kept as it is.
void ReloadComment(models::Comment& comment,
                   std::source_location loc = std::source_location::current());
std::expected<int64_t, DbError> DeleteComment(
    uint64_t id, std::source_location loc = std::source_location::current());

// An article's comments with `status` that reply to none; replies are listed only under
// their parent.
std::expected<int64_t, DbError> CountTopLevelComments(
    const std::string& post_id, const std::string& status,
    std::source_location loc = std::source_location::current());
// One page of them, newest first, with their replies and the authors of both.
std::expected<std::vector<models::Comment>, DbError> FindTopLevelComments(
    const std::string& post_id, const std::string& status, int64_t limit, int64_t offset,
    std::source_location loc = std::source_location::current());

}  // namespace database

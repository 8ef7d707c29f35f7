#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <vector>

#include "internal/database/pins.h"
#include "internal/database/session.h"
#include "internal/models/models.h"

// Finding micro-posts (MICRO_FIND=on): a tag table and a full-text index of the public, live
// posts, and the posts their authors pinned. Triggers on micro_posts keep all three in step
// inside the writing statement's own transaction, so the writes themselves are unchanged.
namespace database {

// The pins' table inside a transaction (the admin tool's import of a move); the tags, their
// counts and the text index are made again from the posts at the next start with MICRO_FIND.
utils::Result<void> EnsureMicroPins(Tx& tx,
                                    std::source_location loc = std::source_location::current());

// Creates the tables, index and triggers when they are missing and fills them from the
// posts already stored, in one transaction. Once they exist the triggers keep them, whether
// or not the setting is on.
utils::Result<void> MigrateMicroFind(Session& session,
                                     std::source_location loc = std::source_location::current());

// How the tag folds for matching: surrounding spaces removed and ASCII letters in lower
// case, exactly as the triggers fold the stored tags (SQLite's trim and lower).
std::string FoldTag(std::string_view tag);

struct MicroSearch {
  std::string tag;      // folded; "" for any
  std::string match;    // FTS5 query text built by FtsQuery; "" for none
  std::string user_id;  // bound as text, as the feed binds it; "" for every author
  bool by_relevance = false;
};

struct SearchPage {
  int64_t total = 0;  // matching public posts on all pages
  std::vector<models::MicroPost> posts;
};

// One page of the matching public posts (with their authors) in the order asked: newest
// first, or by bm25 with the newest first among equals; and how many match in all.
utils::Result<SearchPage> FindMicroSearch(
    Session& session, const MicroSearch& search, int64_t limit, int64_t offset,
    std::source_location loc = std::source_location::current());

struct TagCount {
  std::string Tag;  // the spelling of the newest post carrying it
  int64_t Count = 0;
};

// The tags of public posts, most used first, at most `limit`.
utils::Result<std::vector<TagCount>> MicroTags(
    Session& session, const std::string& user_id, int64_t limit,
    std::source_location loc = std::source_location::current());

// At most this many pinned posts per author.
inline constexpr int64_t kMaxPinsPerAuthor = 3;

// Pins or unpins the post of `author`; pinning a post already pinned changes nothing.
utils::Result<PinOutcome> SetMicroPin(Session& session, uint64_t post_id, uint64_t author,
                                      bool pinned,
                                      std::source_location loc = std::source_location::current());

// The author's pinned public posts, newest first, with their authors.
utils::Result<std::vector<models::MicroPost>> PinnedMicros(
    Session& session, const std::string& user_id,
    std::source_location loc = std::source_location::current());

// One slice of the author's public posts newest first, leaving out `skip` (the pinned ones).
utils::Result<std::vector<models::MicroPost>> FindAuthorMicrosExcept(
    Session& session, const std::string& user_id, const std::vector<uint64_t>& skip, int64_t limit,
    int64_t offset, std::source_location loc = std::source_location::current());

}  // namespace database

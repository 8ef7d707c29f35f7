#pragma once

// The listed micro-posts counted per author and per day in tables of their own, kept by
// SQLite triggers on micro_posts, so that the feed's totals, the heatmap and the top authors
// are read from a few rows whoever wrote last (this server, the admin tool, sqlite3).

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "internal/database/micros.h"
#include "internal/database/session.h"
#include "internal/utils/result.h"

namespace database {

// Creates the tables and their triggers and fills them from micro_posts, in one write
// transaction, unless all of them are there: on a new file, on a file of an older server,
// and after a migration rebuilt micro_posts (which drops its triggers).
utils::Result<void> MigrateMicroTotals(Session& session,
                                       std::source_location loc = std::source_location::current());

// The look-ups below run inside the session's read transaction without a log entry of their
// own; nothing (std::nullopt) when they cannot answer exactly, and the caller runs its own
// statement instead.

// The public, undeleted micro-posts, of one author when `user_id` is not empty.
std::optional<int64_t> MicroTotal(Session& session, const std::string& user_id);

// The heatmap's days and counts, ascending by day, and the number of micro-posts counted;
// `year` 0 for every year. Nothing while a counted micro-post has a creation time in a form
// other than the stored one (the grouped statement decides those days).
struct MicroDays {
  std::vector<HeatmapEntry> days;
  int64_t posts = 0;
};
std::optional<MicroDays> MicroDayTotals(Session& session, const std::string& user_id, int64_t year);

// The ten authors with the most public micro-posts: id and count, in the order of the
// grouping statement over micro_posts.
std::optional<std::vector<TopAuthor>> MicroTopAuthors(Session& session);

}  // namespace database

#include "internal/database/micro_find.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "internal/database/store.h"
#include "internal/models/time.h"

namespace database {
namespace {

using models::MicroPost;

// A post is findable while it is public and not deleted; only such posts have rows in the
// tag table and the text index, so a private post can never be found.
#define MICRO_FIND_LIVE(row) row ".is_public = 1 AND " row ".deleted_at IS NULL"

// The tags of one row, folded as FoldTag folds: text elements of a JSON array, blanks left
// out, a repeated tag once. Text that is not JSON gives no tags rather than failing the write.
#define MICRO_FIND_TAGS_OF(row)                                                    \
  "INSERT OR IGNORE INTO micro_find_tags (post_id,folded,tag,user_id,created_at) " \
  "SELECT " row ".id, lower(trim(j.value)), j.value, " row ".user_id, " row        \
  ".created_at "                                                                   \
  "FROM json_each(CASE WHEN json_valid(" row ".tags) THEN " row                    \
  ".tags ELSE '[]' END) AS j "                                                     \
  "WHERE " MICRO_FIND_LIVE(row) " AND j.type = 'text' AND trim(j.value) <> ''"

constexpr std::array<std::string_view, 12> kObjects = {
    "micro_find_tags",         "micro_find_tags_by_tag",  "micro_find_tags_by_user",
    "micro_find_text",         "micro_find_pins",         "micro_find_pins_by_user",
    "micro_find_after_insert", "micro_find_after_update", "micro_find_after_delete",
    "micro_find_tag_counts",   "micro_find_tag_added",    "micro_find_tag_removed"};

constexpr std::string_view kCountObjects =
    "SELECT count(*) FROM sqlite_master WHERE name IN ('micro_find_tags','micro_find_tags_by_tag',"
    "'micro_find_tags_by_user','micro_find_text','micro_find_pins','micro_find_pins_by_user',"
    "'micro_find_after_insert','micro_find_after_update','micro_find_after_delete',"
    "'micro_find_tag_counts','micro_find_tag_added','micro_find_tag_removed')";

// Dropped before a rebuild: the triggers go with micro_posts whenever the schema migration
// rebuilds that table, and then the rest no longer matches the posts.
constexpr std::array<std::string_view, 6> kDrop = {
    "DROP TRIGGER IF EXISTS micro_find_after_insert",
    "DROP TRIGGER IF EXISTS micro_find_after_update",
    "DROP TRIGGER IF EXISTS micro_find_after_delete",
    "DROP TABLE IF EXISTS micro_find_tags",
    "DROP TABLE IF EXISTS micro_find_text",
    "DROP TABLE IF EXISTS micro_find_tag_counts",
};

constexpr std::array<std::string_view, 15> kCreate = {
    "CREATE TABLE micro_find_tags (post_id integer NOT NULL, folded text NOT NULL, tag text NOT "
    "NULL, user_id integer NOT NULL, created_at datetime, PRIMARY KEY (post_id, folded)) WITHOUT "
    "ROWID",
    "CREATE INDEX micro_find_tags_by_tag ON micro_find_tags (folded, created_at)",
    "CREATE INDEX micro_find_tags_by_user ON micro_find_tags (user_id, folded, created_at)",
    // The tag list's counts, kept by the tag table's own triggers: counting them from the tag
    // table takes seconds at a million posts, and every write would start that count again.
    // The spelling is the one written last.
    "CREATE TABLE micro_find_tag_counts (folded text PRIMARY KEY, tag text NOT NULL, count "
    "integer NOT NULL) WITHOUT ROWID",
    "CREATE TRIGGER micro_find_tag_added AFTER INSERT ON micro_find_tags BEGIN "
    "INSERT INTO micro_find_tag_counts (folded, tag, count) VALUES (NEW.folded, NEW.tag, 1) "
    "ON CONFLICT (folded) DO UPDATE SET count = count + 1, tag = excluded.tag; END",
    "CREATE TRIGGER micro_find_tag_removed AFTER DELETE ON micro_find_tags BEGIN "
    "UPDATE micro_find_tag_counts SET count = count - 1 WHERE folded = OLD.folded; "
    "DELETE FROM micro_find_tag_counts WHERE folded = OLD.folded AND count <= 0; END",
    // External content: the index keeps only its terms and reads no text back (snippets are
    // built from micro_posts.content by the handler).
    "CREATE VIRTUAL TABLE micro_find_text USING fts5(content, content='micro_posts', "
    "content_rowid='id', prefix='2 3')",
    "CREATE TABLE IF NOT EXISTS micro_find_pins (post_id integer PRIMARY KEY, user_id integer "
    "NOT NULL, pinned_at datetime)",
    "CREATE INDEX IF NOT EXISTS micro_find_pins_by_user ON micro_find_pins (user_id)",
    "CREATE TRIGGER micro_find_after_insert AFTER INSERT ON micro_posts WHEN " MICRO_FIND_LIVE(
        "NEW") " BEGIN " MICRO_FIND_TAGS_OF("NEW") "; "
                   "INSERT INTO micro_find_text (rowid, content) VALUES (NEW.id, NEW.content); END",
    // The old row leaves the index with the text it was indexed with, then the new row goes in.
    "CREATE TRIGGER micro_find_after_update AFTER UPDATE OF content, tags, is_public, deleted_at, "
    "user_id, created_at ON micro_posts BEGIN "
    "DELETE FROM micro_find_tags WHERE post_id = OLD.id; "
    "INSERT INTO micro_find_text (micro_find_text, rowid, content) SELECT 'delete', OLD.id, "
    "OLD.content WHERE " MICRO_FIND_LIVE("OLD") "; " MICRO_FIND_TAGS_OF("NEW") "; "
    "INSERT INTO micro_find_text (rowid, content) SELECT NEW.id, NEW.content WHERE "
    MICRO_FIND_LIVE("NEW") "; "
    "DELETE FROM micro_find_pins WHERE post_id = OLD.id AND NEW.deleted_at IS NOT NULL; END",
    "CREATE TRIGGER micro_find_after_delete AFTER DELETE ON micro_posts BEGIN "
    "DELETE FROM micro_find_tags WHERE post_id = OLD.id; "
    "INSERT INTO micro_find_text (micro_find_text, rowid, content) SELECT 'delete', OLD.id, "
    "OLD.content WHERE " MICRO_FIND_LIVE("OLD") "; "
    "DELETE FROM micro_find_pins WHERE post_id = OLD.id; END",
    // The posts stored before.
    "INSERT OR IGNORE INTO micro_find_tags (post_id,folded,tag,user_id,created_at) "
    "SELECT p.id, lower(trim(j.value)), j.value, p.user_id, p.created_at FROM micro_posts AS p, "
    "json_each(CASE WHEN json_valid(p.tags) THEN p.tags ELSE '[]' END) AS j WHERE " MICRO_FIND_LIVE(
        "p") " AND j.type = 'text' AND trim(j.value) <> ''",
    "INSERT INTO micro_find_text (rowid, content) SELECT id, content FROM micro_posts WHERE "
    "is_public = 1 AND deleted_at IS NULL",
    "DELETE FROM micro_find_pins WHERE post_id NOT IN (SELECT id FROM micro_posts WHERE "
    "deleted_at IS NULL)",
};

#undef MICRO_FIND_TAGS_OF
#undef MICRO_FIND_LIVE

// A page of ids, then the posts: the look-ups read only the tag and text indexes.
constexpr std::string_view kTagIDs = "SELECT post_id FROM micro_find_tags WHERE folded = ?";
constexpr std::string_view kTagCount = "SELECT count(*) FROM micro_find_tags WHERE folded = ?";
constexpr std::string_view kTagAuthor = " AND user_id = ?";
constexpr std::string_view kTagOrder = " ORDER BY created_at DESC, post_id DESC LIMIT ? OFFSET ?";

// Text searches walk the index's matches in its own rowid order (newest first: ids grow with
// publication), or by rank, once: the total is the number of rows and the page is kept out of
// them. Narrowing joins each match to its post or tag row, the index as the outer loop (CROSS
// JOIN fixes the order): with micro_posts outer, SQLite walks the posts' time index and
// probes the index once per post, and a rowid IN (...) set is probed per match the same way.
constexpr std::string_view kTextSelect = "SELECT f.rowid FROM micro_find_text AS f";
constexpr std::string_view kTextAuthorJoin = " CROSS JOIN micro_posts AS p ON p.id = f.rowid";
constexpr std::string_view kTextTagJoin =
    " CROSS JOIN micro_find_tags AS t ON t.post_id = f.rowid AND t.folded = ?";
constexpr std::string_view kTextMatch = " WHERE micro_find_text MATCH ?";
constexpr std::string_view kTextAuthor = " AND p.user_id = ?";
constexpr std::string_view kTextNewest = " ORDER BY f.rowid DESC";
constexpr std::string_view kTextRelevance = " ORDER BY f.rank, f.rowid DESC";

constexpr std::string_view kTagsAll =
    "SELECT tag, count FROM micro_find_tag_counts ORDER BY count DESC, folded LIMIT ?";
constexpr std::string_view kTagsOfAuthor =
    "SELECT tag, count(*) AS n, max(created_at) FROM micro_find_tags WHERE user_id = ? GROUP BY "
    "folded ORDER BY n DESC, folded LIMIT ?";

constexpr std::string_view kCountPins =
    "SELECT count(*) FROM micro_find_pins WHERE user_id = ? AND post_id <> ?";
constexpr std::string_view kIsPinned = "SELECT count(*) FROM micro_find_pins WHERE post_id = ?";
constexpr std::string_view kPin =
    "INSERT OR IGNORE INTO micro_find_pins (post_id, user_id, pinned_at) VALUES (?,?,?)";
constexpr std::string_view kUnpin = "DELETE FROM micro_find_pins WHERE post_id = ?";

Args tagArgs(const MicroSearch& search) {
  Args args{search.tag};
  if (!search.user_id.empty()) args.emplace_back(search.user_id);
  return args;
}

std::string tagSql(const MicroSearch& search, bool count) {
  std::string sql(count ? kTagCount : kTagIDs);
  if (!search.user_id.empty()) sql += kTagAuthor;
  if (!count) sql += kTagOrder;
  return sql;
}

std::string textSql(const MicroSearch& search) {
  std::string sql(kTextSelect);
  if (!search.user_id.empty()) sql += kTextAuthorJoin;
  if (!search.tag.empty()) sql += kTextTagJoin;
  sql += kTextMatch;
  if (!search.user_id.empty()) sql += kTextAuthor;
  sql += search.by_relevance ? kTextRelevance : kTextNewest;
  return sql;
}

Args textArgs(const MicroSearch& search) {
  Args args;
  if (!search.tag.empty()) args.emplace_back(search.tag);
  args.emplace_back(search.match);
  if (!search.user_id.empty()) args.emplace_back(search.user_id);
  return args;
}

// The posts of `ids` in that order, with their authors; one that went meanwhile is left out.
utils::Result<std::vector<MicroPost>> postsInOrder(Session& session,
                                                   const std::vector<uint64_t>& ids,
                                                   std::source_location loc) {
  std::vector<MicroPost> out;
  if (ids.empty()) return out;
  std::string clause = "id IN (";
  Args args;
  for (size_t i = 0; i < ids.size(); ++i) {
    clause += i == 0 ? "?" : ",?";
    args.emplace_back(ids[i]);
  }
  clause += ")";
  auto found = Find<MicroPost>(session, Where{clause, std::move(args)}, {}, loc);
  if (!found) return std::unexpected(found.error());
  out.reserve(found->size());
  for (uint64_t id : ids) {
    auto it = std::ranges::find_if(*found, [&](const MicroPost& p) { return p.ID == id; });
    // Public only, even should a row of the tag table or the index ever be stale. (Asked in
    // the statement, "is_public = ?" makes SQLite read the public index instead of the keys.)
    if (it != found->end() && it->IsPublic) out.push_back(std::move(*it));
  }
  (void)LoadAuthors(session, out, loc);
  return out;
}

}  // namespace

std::string FoldTag(std::string_view tag) {
  const size_t first = tag.find_first_not_of(' ');
  if (first == std::string_view::npos) return "";
  tag = tag.substr(first, tag.find_last_not_of(' ') - first + 1);
  std::string out(tag);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

utils::Result<void> EnsureMicroPins(Tx& tx, std::source_location loc) {
  for (std::string_view sql :
       {"CREATE TABLE IF NOT EXISTS micro_find_pins (post_id integer PRIMARY KEY, user_id integer "
        "NOT NULL, pinned_at datetime)",
        "CREATE INDEX IF NOT EXISTS micro_find_pins_by_user ON micro_find_pins (user_id)"}) {
    if (auto ok = tx.Exec(sql, {}, loc); !ok) return std::unexpected(ok.error());
  }
  return {};
}

utils::Result<void> MigrateMicroFind(Session& session, std::source_location loc) {
  int64_t present = 0;
  auto n = session.Query(
      kCountObjects, {}, [&](const Row& r) { present = r.Int(0); }, loc);
  if (!n) return std::unexpected(n.error());
  if (present == static_cast<int64_t>(kObjects.size())) return {};
  return session.Transaction(
      [&](Tx& tx) -> utils::Result<void> {
        for (std::string_view sql : kDrop) {
          if (auto ok = tx.Exec(sql, {}, loc); !ok) return std::unexpected(ok.error());
        }
        for (std::string_view sql : kCreate) {
          if (auto ok = tx.Exec(sql, {}, loc); !ok) return std::unexpected(ok.error());
        }
        return {};
      },
      loc);
}

utils::Result<SearchPage> FindMicroSearch(Session& session, const MicroSearch& search,
                                          int64_t limit, int64_t offset, std::source_location loc) {
  SearchPage found;
  std::vector<uint64_t> ids;
  if (search.match.empty()) {
    auto n = session.Query(
        tagSql(search, true), tagArgs(search), [&](const Row& r) { found.total = r.Int(0); }, loc);
    if (!n) return std::unexpected(n.error());
    Args args = tagArgs(search);
    args.emplace_back(limit);
    args.emplace_back(offset);
    n = session.Query(
        tagSql(search, false), args, [&](const Row& r) { ids.push_back(r.Uint(0)); }, loc);
    if (!n) return std::unexpected(n.error());
  } else {
    auto n = session.Query(
        textSql(search), textArgs(search),
        [&](const Row& r) {
          if (found.total >= offset && found.total - offset < limit) ids.push_back(r.Uint(0));
          ++found.total;
        },
        loc);
    if (!n) return std::unexpected(n.error());
  }
  auto posts = postsInOrder(session, ids, loc);
  if (!posts) return std::unexpected(posts.error());
  found.posts = std::move(*posts);
  return found;
}

utils::Result<std::vector<TagCount>> MicroTags(Session& session, const std::string& user_id,
                                               int64_t limit, std::source_location loc) {
  std::vector<TagCount> tags;
  Args args;
  if (!user_id.empty()) args.emplace_back(user_id);
  args.emplace_back(limit);
  // One author's: a grouping over that author's tag rows with a small answer, kept between
  // requests.
  auto ok = session.QueryCached(
      user_id.empty() ? kTagsAll : kTagsOfAuthor, args,
      [&](const Row& r) {
        tags.push_back({r.Text(0), r.Int(1)});
      },
      loc);
  if (!ok) return std::unexpected(ok.error());
  return tags;
}

utils::Result<PinOutcome> SetMicroPin(Session& session, uint64_t post_id, uint64_t author,
                                      bool pinned, std::source_location loc) {
  PinOutcome outcome = PinOutcome::kDone;
  auto done = session.Transaction(
      [&](Tx& tx) -> utils::Result<void> {
        if (!pinned) {
          auto gone = tx.Exec(kUnpin, {post_id}, loc);
          if (!gone) return std::unexpected(gone.error());
          return {};
        }
        int64_t already = 0;
        auto n = tx.Query(
            kIsPinned, {post_id}, [&](const Row& r) { already = r.Int(0); }, loc);
        if (!n) return std::unexpected(n.error());
        if (already > 0) return {};
        int64_t others = 0;
        n = tx.Query(
            kCountPins, {author, post_id}, [&](const Row& r) { others = r.Int(0); }, loc);
        if (!n) return std::unexpected(n.error());
        if (others >= kMaxPinsPerAuthor) {
          outcome = PinOutcome::kTooMany;
          return {};
        }
        auto added = tx.Exec(kPin, {post_id, author, models::Now()}, loc);
        if (!added) return std::unexpected(added.error());
        return {};
      },
      loc);
  if (!done) return std::unexpected(done.error());
  return outcome;
}

utils::Result<std::vector<MicroPost>> PinnedMicros(Session& session, const std::string& user_id,
                                                   std::source_location loc) {
  const Where where{
      "is_public = ? AND user_id = ? AND id IN (SELECT post_id FROM micro_find_pins WHERE "
      "user_id = ?)",
      {true, user_id, user_id}};
  auto posts = Find<MicroPost>(session, where, {"created_at DESC", kMaxPinsPerAuthor, -1}, loc);
  if (posts) (void)LoadAuthors(session, *posts, loc);
  return posts;
}

utils::Result<std::vector<MicroPost>> FindAuthorMicrosExcept(Session& session,
                                                             const std::string& user_id,
                                                             const std::vector<uint64_t>& skip,
                                                             int64_t limit, int64_t offset,
                                                             std::source_location loc) {
  Where where{"is_public = ? AND user_id = ?", {true, user_id}, "idx_micro_posts_user_id"};
  if (!skip.empty()) {
    where.clause += " AND id NOT IN (";
    for (size_t i = 0; i < skip.size(); ++i) {
      where.clause += i == 0 ? "?" : ",?";
      where.args.emplace_back(skip[i]);
    }
    where.clause += ")";
  }
  auto posts = Find<MicroPost>(session, where, {"created_at DESC", limit, offset}, loc);
  if (posts) (void)LoadAuthors(session, *posts, loc);
  return posts;
}

}  // namespace database

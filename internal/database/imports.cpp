/*
 * Stages an export in TEMP tables, then feeds it back in batches so that a caller can create the
 * comments and hang the replies. BeginStaging comes first, then StageThread and StageComment, then
 * the checks that may skip or hold comments, then OrderStaged. ForEachStagedComment hands out the
 * comments in that order, MarkCreated ties each to its local id, and ForEachCreatedReply with
 * FindStagedNode gives what SetImportedParent needs once the parents exist. The staging state
 * lives in the connection's TEMP tables, so these steps must share one connection, while
 * import_sources is an ordinary table that outlasts the import.
 */
#include "internal/database/imports.h"

#include <string_view>

#include "internal/database/store.h"

namespace database {
namespace {

// The table itself has no key; only the unique index below stops one source id from being recorded
// twice, so the two belong together.
constexpr std::string_view kCreateSourcesSQL =
    "CREATE TABLE IF NOT EXISTS `import_sources` (`source` text NOT NULL,`kind` text NOT "
    "NULL,`source_id` text NOT NULL,`local_id` integer NOT NULL,`created_at` datetime)";
constexpr std::string_view kCreateSourcesIndexSQL =
    "CREATE UNIQUE INDEX IF NOT EXISTS `idx_import_sources` ON "
    "`import_sources`(`source`,`kind`,`source_id`)";
// sqlite_master lists the main database's objects only, so the TEMP staging tables never show up
// in these checks.
constexpr std::string_view kSourcesExistSQL =
    "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='import_sources'";
constexpr std::string_view kSourcesIndexExistsSQL =
    "SELECT count(*) FROM sqlite_master WHERE type='index' AND name='idx_import_sources'";
constexpr std::string_view kFindImportedSQL =
    "SELECT local_id FROM import_sources WHERE source = ? AND kind = ? AND source_id = ?";
constexpr std::string_view kRecordImportedSQL =
    "INSERT INTO import_sources (source,kind,source_id,local_id,created_at) VALUES (?,?,?,?,?)";

constexpr std::string_view kUsernameTakenSQL = "SELECT 1 FROM users WHERE username = ? LIMIT 1";
constexpr std::string_view kSetParentSQL = "UPDATE comments SET parent_id = ? WHERE id = ?";

// The temp. prefix keeps the drops away from a table of the same name in the main database.
constexpr const char* kDropStagingSQL[] = {
    "DROP TABLE IF EXISTS temp.import_threads",
    "DROP TABLE IF EXISTS temp.import_staged",
    "DROP TABLE IF EXISTS temp.import_created",
    "DROP TABLE IF EXISTS temp.import_order",
};
// The primary keys on the export's ids are what make a repeated thread or comment fail. The time
// is kept as text for reading back and also as seconds and nanoseconds, so that sorting compares
// numbers and not text.
constexpr const char* kCreateStagingSQL[] = {
    "CREATE TEMP TABLE import_threads (id text PRIMARY KEY, post_id text NOT NULL, link text NOT "
    "NULL, line integer NOT NULL)",
    "CREATE TEMP TABLE import_staged (id text PRIMARY KEY, thread_id text NOT NULL, parent_id "
    "text NOT NULL, line integer NOT NULL, skipped text NOT NULL, content text NOT NULL, status "
    "text NOT NULL, created_at text NOT NULL, created_unix integer NOT NULL, created_nanos "
    "integer NOT NULL, author_email text NOT NULL, author_name text NOT NULL, author_username "
    "text NOT NULL)",
    "CREATE TEMP TABLE import_created (local_id integer PRIMARY KEY, id text NOT NULL UNIQUE, "
    "fresh integer NOT NULL)",
    "CREATE TEMP TABLE import_order (seq integer PRIMARY KEY, id text NOT NULL)",
};
constexpr std::string_view kStageThreadSQL =
    "INSERT INTO temp.import_threads (id,post_id,link,line) VALUES (?,?,?,?)";
constexpr std::string_view kStageCommentSQL =
    "INSERT INTO temp.import_staged (id,thread_id,parent_id,line,skipped,content,status,"
    "created_at,created_unix,created_nanos,author_email,author_name,author_username) VALUES "
    "(?,?,?,?,?,?,?,?,?,?,?,?,?)";
// The LEFT JOIN keeps comments whose thread was never staged. The last column tells the two cases
// apart: 0 when the thread is missing, 1 when it is there but has an empty post id.
constexpr std::string_view kUnplacedSQL =
    "SELECT s.id, s.thread_id, s.line, t.id IS NOT NULL FROM temp.import_staged s LEFT JOIN "
    "temp.import_threads t ON t.id = s.thread_id WHERE s.skipped = '' AND (t.id IS NULL OR "
    "t.post_id = '') ORDER BY s.line LIMIT 1";
constexpr std::string_view kAllUnplacedSQL =
    "SELECT s.id, s.thread_id, s.line, t.id IS NOT NULL FROM temp.import_staged s LEFT JOIN "
    "temp.import_threads t ON t.id = s.thread_id WHERE s.skipped = '' AND (t.id IS NULL OR "
    "t.post_id = '') ORDER BY s.line";
// The second parameter is the drop_parent flag: when true the parent id is emptied, otherwise it
// is written back unchanged.
constexpr std::string_view kSkipStagedSQL =
    "UPDATE temp.import_staged SET skipped = ?, parent_id = CASE WHEN ? THEN '' ELSE parent_id "
    "END WHERE id = ?";
constexpr std::string_view kHoldThreadSQL =
    "UPDATE temp.import_staged SET status = 'pending' WHERE thread_id = ? AND skipped = '' AND "
    "status = 'approved'";
constexpr std::string_view kOrderStagedSQL =
    "INSERT INTO temp.import_order (id) SELECT s.id FROM temp.import_staged s JOIN "
    "temp.import_threads t ON t.id = s.thread_id WHERE s.skipped = '' ORDER BY s.created_unix, "
    "s.created_nanos, s.line";
constexpr std::string_view kStagedRepliesSQL =
    "SELECT id, parent_id, line FROM temp.import_staged WHERE skipped = '' AND parent_id != '' "
    "ORDER BY line";
// Paging goes by seq and not by an offset, so a batch resumes exactly after the last position
// taken. The query does not look at `skipped` again: a comment skipped after OrderStaged would
// still be handed out.
constexpr std::string_view kStagedCommentsSQL =
    "SELECT s.id, s.thread_id, s.parent_id, s.line, s.content, s.status, s.created_at, "
    "s.author_email, s.author_name, s.author_username, t.post_id, o.seq FROM temp.import_order o "
    "JOIN temp.import_staged s ON s.id = o.id JOIN temp.import_threads t ON t.id = s.thread_id "
    "WHERE o.seq > ? ORDER BY o.seq LIMIT ?";
constexpr std::string_view kMarkCreatedSQL =
    "INSERT INTO temp.import_created (id,local_id,fresh) VALUES (?,?,?)";
constexpr std::string_view kTopLevelSQL = "SELECT parent_id IS NULL FROM comments WHERE id = ?";
// Takes the parent id from the staged row as it is now, so a comment whose parent SkipStaged
// dropped is not listed.
constexpr std::string_view kCreatedRepliesSQL =
    "SELECT c.id, c.local_id, s.parent_id, s.line, c.fresh FROM temp.import_created c JOIN "
    "temp.import_staged s ON s.id = c.id WHERE s.parent_id != '' AND c.local_id > ? ORDER BY "
    "c.local_id LIMIT ?";
// The LEFT JOIN still finds a comment that was not marked as created; its local_id is then NULL.
constexpr std::string_view kStagedNodeSQL =
    "SELECT s.parent_id, s.skipped = '', c.local_id FROM temp.import_staged s LEFT JOIN "
    "temp.import_created c ON c.id = s.id WHERE s.id = ?";
// The inner join drops threads with nothing to import. Grouping is by thread id, so two threads
// with the same post id give two summaries.
constexpr std::string_view kStagedThreadsSQL =
    "SELECT t.post_id, t.link, count(*) FROM temp.import_threads t JOIN temp.import_staged s ON "
    "s.thread_id = t.id AND s.skipped = '' GROUP BY t.id ORDER BY t.post_id, t.line";

// Stops at the first failure; what ran before it stays part of the caller's transaction.
utils::Result<void> execAll(Tx& tx, std::initializer_list<std::string_view> statements,
                            const std::source_location& loc) {
  for (std::string_view sql : statements) {
    if (auto ok = tx.Exec(sql, {}, loc); !ok) return std::unexpected(ok.error());
  }
  return {};
}

}  // namespace

utils::Result<void> EnsureImportSources(Tx& tx, std::source_location loc) {
  return execAll(tx, {kCreateSourcesSQL, kCreateSourcesIndexSQL}, loc);
}

utils::Result<void> MigrateImportSources(Session& session, std::source_location loc) {
  int64_t tables = 0;
  auto n = session.Query(
      kSourcesExistSQL, {}, [&](const Row& r) { tables = r.Int(0); }, loc);
  if (!n) return std::unexpected(n.error());
  // Without the table there has been no import, and the migration leaves the database as it is.
  if (tables == 0) return {};
  int64_t indexes = 0;
  n = session.Query(
      kSourcesIndexExistsSQL, {}, [&](const Row& r) { indexes = r.Int(0); }, loc);
  if (!n) return std::unexpected(n.error());
  if (indexes > 0) return {};
  // A unique index cannot be built over rows that already repeat a key; that error goes back to
  // the caller.
  auto done = session.Exec(kCreateSourcesIndexSQL, {}, loc);
  if (!done) return std::unexpected(done.error());
  return {};
}

utils::Result<bool> ImportSourcesExist(Tx& tx, std::source_location loc) {
  int64_t tables = 0;
  auto n = tx.Query(
      kSourcesExistSQL, {}, [&](const Row& r) { tables = r.Int(0); }, loc);
  if (!n) return std::unexpected(n.error());
  return tables > 0;
}

utils::Result<std::optional<uint64_t>> FindImported(Tx& tx, const std::string& source,
                                                    const std::string& kind,
                                                    const std::string& source_id,
                                                    std::source_location loc) {
  // Stays empty when no row matches, so "never imported" is a successful result and distinct from
  // a failed query.
  std::optional<uint64_t> id;
  auto n = tx.Query(
      kFindImportedSQL, {source, kind, source_id}, [&](const Row& r) { id = r.Uint(0); }, loc);
  if (!n) return std::unexpected(n.error());
  return id;
}

utils::Result<void> RecordImported(Tx& tx, const std::string& source, const std::string& kind,
                                   const std::string& source_id, uint64_t local_id,
                                   std::source_location loc) {
  // A plain INSERT: recording the same source, kind and id again breaks the unique index and
  // returns an error instead of replacing the local id. Look the key up with FindImported first.
  auto ok = tx.Exec(kRecordImportedSQL, {source, kind, source_id, local_id, models::Now()}, loc);
  if (!ok) return std::unexpected(ok.error());
  return {};
}

utils::Result<bool> UsernameTaken(Tx& tx, const std::string& username, std::source_location loc) {
  // No callback is needed, since the row count alone answers the question; LIMIT 1 makes it 0 or
  // 1.
  auto n = tx.Query(kUsernameTakenSQL, {username}, {}, loc);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

utils::Result<void> CreateImportedUser(Tx& tx, models::User& user, std::source_location loc) {
  return Create(tx, user, loc);
}

utils::Result<void> CreateImportedComment(Tx& tx, models::Comment& comment,
                                          std::source_location loc) {
  return Create(tx, comment, loc);
}

utils::Result<bool> IsTopLevel(Tx& tx, uint64_t comment_id, std::source_location loc) {
  // The callback does not run for an unknown id, so a missing comment counts as not top-level.
  bool top = false;
  auto n = tx.Query(
      kTopLevelSQL, {comment_id}, [&](const Row& r) { top = r.Bool(0); }, loc);
  if (!n) return std::unexpected(n.error());
  return top;
}

utils::Result<void> SetImportedParent(Tx& tx, uint64_t comment_id, uint64_t parent_id,
                                      std::source_location loc) {
  // The statement takes the parent first and the comment second, the reverse of this function's
  // arguments. Swapping them would hang the parent under its reply.
  auto ok = tx.Exec(kSetParentSQL, {parent_id, comment_id}, loc);
  if (!ok) return std::unexpected(ok.error());
  return {};
}

utils::Result<void> BeginStaging(Tx& tx, std::source_location loc) {
  // Clears what an earlier import left on this connection; the CREATE statements have no IF NOT
  // EXISTS and would fail on a leftover table.
  if (auto ok = EndStaging(tx, loc); !ok) return ok;
  for (const char* sql : kCreateStagingSQL) {
    if (auto ok = tx.Exec(sql, {}, loc); !ok) return std::unexpected(ok.error());
  }
  return {};
}

utils::Result<void> EndStaging(Tx& tx, std::source_location loc) {
  for (const char* sql : kDropStagingSQL) {
    if (auto ok = tx.Exec(sql, {}, loc); !ok) return std::unexpected(ok.error());
  }
  return {};
}

utils::Result<void> StageThread(Tx& tx, const StagedThread& thread, std::source_location loc) {
  auto ok = tx.Exec(kStageThreadSQL, {thread.id, thread.post_id, thread.link, thread.line}, loc);
  if (!ok) return std::unexpected(ok.error());
  return {};
}

utils::Result<void> StageComment(Tx& tx, const StagedComment& c, std::source_location loc) {
  // The values follow the column list of kStageCommentSQL. created_at is bound once whole and once
  // split into the two numbers that OrderStaged sorts by.
  auto ok = tx.Exec(kStageCommentSQL,
                    {c.id, c.thread_id, c.parent_id, c.line, c.skipped, c.content, c.status,
                     c.created_at, c.created_at.unix_seconds, int64_t{c.created_at.nanos},
                     c.author_email, c.author_name, c.author_username},
                    loc);
  if (!ok) return std::unexpected(ok.error());
  return {};
}

utils::Result<std::optional<Unplaced>> FindUnplacedComment(Tx& tx, std::source_location loc) {
  std::optional<Unplaced> found;
  auto n = tx.Query(
      kUnplacedSQL, {},
      [&](const Row& r) {
        found = Unplaced{r.Text(0), r.Text(1), r.Int(2), r.Bool(3)};
      },
      loc);
  if (!n) return std::unexpected(n.error());
  return found;
}

utils::Result<void> ForEachUnplacedComment(Tx& tx, const std::function<void(const Unplaced&)>& fn,
                                           std::source_location loc) {
  auto n = tx.Query(
      kAllUnplacedSQL, {},
      [&](const Row& r) {
        fn(Unplaced{r.Text(0), r.Text(1), r.Int(2), r.Bool(3)});
      },
      loc);
  if (!n) return std::unexpected(n.error());
  return {};
}

utils::Result<void> SkipStaged(Tx& tx, const std::string& id, const std::string& reason,
                               bool drop_parent, std::source_location loc) {
  auto ok = tx.Exec(kSkipStagedSQL, {reason, drop_parent, id}, loc);
  if (!ok) return std::unexpected(ok.error());
  return {};
}

utils::Result<int64_t> HoldStagedThread(Tx& tx, const std::string& thread_id,
                                        std::source_location loc) {
  // Spam and already pending comments are untouched and uncounted: a thread with three approved,
  // one pending and one spam comment returns 3.
  auto ok = tx.Exec(kHoldThreadSQL, {thread_id}, loc);
  if (!ok) return std::unexpected(ok.error());
  return ok->rows_affected;
}

utils::Result<void> OrderStaged(Tx& tx, std::source_location loc) {
  // Call this once per staging. The ids in import_order are not unique, so a second run would
  // append every comment again under new numbers.
  auto ok = tx.Exec(kOrderStagedSQL, {}, loc);
  if (!ok) return std::unexpected(ok.error());
  return {};
}

utils::Result<void> ForEachStagedReply(
    Tx& tx, const std::function<utils::Result<void>(const ReplyLink&)>& fn,
    std::source_location loc) {
  // The row callback returns nothing and so cannot end the query. The first error is kept here and
  // the remaining rows are passed over.
  std::optional<DbError> failed;
  auto n = tx.Query(
      kStagedRepliesSQL, {},
      [&](const Row& r) {
        if (failed) return;
        if (auto ok = fn(ReplyLink{r.Text(0), r.Text(1), r.Int(2)}); !ok) failed = ok.error();
      },
      loc);
  // Checked before the query's own result, so that the caller gets the error `fn` reported.
  if (failed) return std::unexpected(*failed);
  if (!n) return std::unexpected(n.error());
  return {};
}

utils::Result<int64_t> ForEachStagedComment(
    Tx& tx, int64_t after, int64_t limit,
    const std::function<utils::Result<bool>(const StagedComment&, const std::string&)>& fn,
    std::source_location loc) {
  std::optional<DbError> failed;
  bool stopped = false;
  int64_t last = after;
  auto n = tx.Query(
      kStagedCommentsSQL, {after, limit},
      [&](const Row& r) {
        if (failed || stopped) return;
        StagedComment c;
        // Columns are read by position and must match the SELECT list of kStagedCommentsSQL.
        // `skipped` is not read and keeps its empty default.
        c.id = r.Text(0);
        c.thread_id = r.Text(1);
        c.parent_id = r.Text(2);
        c.line = r.Int(3);
        c.content = r.Text(4);
        c.status = r.Text(5);
        c.created_at = r.TimeAt(6);
        c.author_email = r.Text(7);
        c.author_name = r.Text(8);
        c.author_username = r.Text(9);
        auto more = fn(c, r.Text(10));
        if (!more) {
          failed = more.error();
          return;
        }
        // The position moves on before the stop is noted, so the comment on which `fn` returns
        // false counts as taken. With after = 0 and limit = 3, true for seq 1 and false for seq 2
        // pass over seq 3 and return 2; the next batch starts at 3.
        last = r.Int(11);
        stopped = !*more;
      },
      loc);
  if (failed) return std::unexpected(*failed);
  if (!n) return std::unexpected(n.error());
  return last;
}

utils::Result<void> MarkCreated(Tx& tx, const std::string& id, uint64_t local_id, bool fresh,
                                std::source_location loc) {
  // Both columns are unique, so marking the same staged comment twice, or giving one local id to
  // two of them, fails.
  auto ok = tx.Exec(kMarkCreatedSQL, {id, local_id, fresh}, loc);
  if (!ok) return std::unexpected(ok.error());
  return {};
}

utils::Result<uint64_t> ForEachCreatedReply(
    Tx& tx, uint64_t after, int64_t limit,
    const std::function<utils::Result<bool>(const CreatedReply&)>& fn, std::source_location loc) {
  std::optional<DbError> failed;
  bool stopped = false;
  uint64_t last = after;
  auto n = tx.Query(
      kCreatedRepliesSQL, {after, limit},
      [&](const Row& r) {
        if (failed || stopped) return;
        const CreatedReply reply{r.Text(0), r.Uint(1), r.Text(2), r.Int(3), r.Bool(4)};
        auto more = fn(reply);
        if (!more) {
          failed = more.error();
          return;
        }
        // The local id is the position here. Gaps do no harm: after 10, with replies at 11 and 15,
        // a limit of 1 returns 11, and the next call finds 15.
        last = reply.local_id;
        stopped = !*more;
      },
      loc);
  if (failed) return std::unexpected(*failed);
  if (!n) return std::unexpected(n.error());
  return last;
}

utils::Result<std::optional<StagedNode>> FindStagedNode(Tx& tx, const std::string& id,
                                                        std::source_location loc) {
  std::optional<StagedNode> node;
  auto n = tx.Query(
      kStagedNodeSQL, {id},
      [&](const Row& r) {
        node = StagedNode{r.Text(0), r.Bool(1), std::nullopt};
        // A NULL must stay an empty optional: read as a number it would pass for a local id, and a
        // caller could take the comment for one already created.
        if (!r.IsNull(2)) node->created = r.Uint(2);
      },
      loc);
  if (!n) return std::unexpected(n.error());
  return node;
}

utils::Result<void> ForEachStagedThread(Tx& tx, const std::function<void(const ThreadSummary&)>& fn,
                                        std::source_location loc) {
  // `fn` returns nothing and cannot stop the walk, so the only error that can come back is the
  // query's.
  auto n = tx.Query(
      kStagedThreadsSQL, {},
      [&](const Row& r) {
        fn(ThreadSummary{r.Text(0), r.Text(1), r.Int(2)});
      },
      loc);
  if (!n) return std::unexpected(n.error());
  return {};
}

}  // namespace database

#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <source_location>
#include <string>

#include "internal/database/session.h"
#include "internal/models/models.h"
#include "internal/models/time.h"

// Imports of comments exported from other blog engines. The export is staged first, in a
// transaction that writes only TEMP tables (Session::TempTransaction, on a pinned
// connection), then written in short transactions (`Tx`), so that the server's writes go on
// between them.
//
// `import_sources` remembers where each created account and comment came from (the export's
// source, a kind, the id the export gave it), so importing the same file again creates
// nothing. The staging tables are TEMP tables of the import's connection: the export is
// parsed into them first, then turned into accounts and comments in time order.
// Each function runs on the Tx (or Session) it is given and keeps no state of its own.
namespace database {

// Creates `import_sources` and its unique index when missing (the admin tool, in the
// import's first writing transaction).
utils::Result<void> EnsureImportSources(Tx& tx,
                                        std::source_location loc = std::source_location::current());
// The migration's step: completes an `import_sources` table that an import created (its
// index), and creates nothing on a database that never had an import. Reads only when the
// table is up to date.
utils::Result<void> MigrateImportSources(
    Session& session, std::source_location loc = std::source_location::current());

// True when the database has `import_sources` (a dry run reads it only then).
utils::Result<bool> ImportSourcesExist(Tx& tx,
                                       std::source_location loc = std::source_location::current());
// The local id recorded for (source, kind, source id), if any.
utils::Result<std::optional<uint64_t>> FindImported(
    Tx& tx, const std::string& source, const std::string& kind, const std::string& source_id,
    std::source_location loc = std::source_location::current());
utils::Result<void> RecordImported(Tx& tx, const std::string& source, const std::string& kind,
                                   const std::string& source_id, uint64_t local_id,
                                   std::source_location loc = std::source_location::current());

// True when an account, deleted or not, holds the user name.
utils::Result<bool> UsernameTaken(Tx& tx, const std::string& username,
                                  std::source_location loc = std::source_location::current());

// Inserts as Create does; the times the record holds are kept.
utils::Result<void> CreateImportedUser(Tx& tx, models::User& user,
                                       std::source_location loc = std::source_location::current());
utils::Result<void> CreateImportedComment(
    Tx& tx, models::Comment& comment, std::source_location loc = std::source_location::current());
// True when the comment exists and has no parent.
utils::Result<bool> IsTopLevel(Tx& tx, uint64_t comment_id,
                               std::source_location loc = std::source_location::current());
// Hangs an imported comment under `parent_id`; its times stay the original ones.
utils::Result<void> SetImportedParent(Tx& tx, uint64_t comment_id, uint64_t parent_id,
                                      std::source_location loc = std::source_location::current());

// --- staging ---

struct StagedThread {
  std::string id;       // the export's id of the thread (unique in the file)
  std::string post_id;  // by the chosen rule; "" when the thread gives none
  std::string link;
  int64_t line = 0;
};

struct StagedComment {
  std::string id;  // the export's id of the comment (unique in the file)
  std::string thread_id;
  std::string parent_id;  // "" for a top-level comment
  int64_t line = 0;
  // Why it is not imported ("deleted", "pingback", "empty", "too long", "future"); "" when
  // it is. A skipped comment stays in the tree, so that its replies find their ancestors.
  std::string skipped;
  std::string content;
  std::string status;  // "approved", "pending" or "spam"
  models::Time created_at;
  std::string author_email;
  std::string author_name;
  std::string author_username;
};

// Creates the empty staging tables (dropping earlier ones of this connection).
utils::Result<void> BeginStaging(Tx& tx,
                                 std::source_location loc = std::source_location::current());
utils::Result<void> EndStaging(Tx& tx, std::source_location loc = std::source_location::current());
// A second thread or comment with the same id fails with DbError::Code::Constraint.
utils::Result<void> StageThread(Tx& tx, const StagedThread& thread,
                                std::source_location loc = std::source_location::current());
utils::Result<void> StageComment(Tx& tx, const StagedComment& comment,
                                 std::source_location loc = std::source_location::current());

// The first comment to import whose thread is missing from the file or has no post id.
struct Unplaced {
  std::string comment_id;
  std::string thread_id;
  int64_t line = 0;
  bool thread_known = false;
};
utils::Result<std::optional<Unplaced>> FindUnplacedComment(
    Tx& tx, std::source_location loc = std::source_location::current());

// Every such comment, by line.
utils::Result<void> ForEachUnplacedComment(
    Tx& tx, const std::function<void(const Unplaced&)>& fn,
    std::source_location loc = std::source_location::current());
// Takes a staged comment out of the import for `reason`; it stays in the tree for its
// replies, at the top of it when `drop_parent` (which breaks a loop of parents).
utils::Result<void> SkipStaged(Tx& tx, const std::string& id, const std::string& reason,
                               bool drop_parent,
                               std::source_location loc = std::source_location::current());
// Makes the approved comments of a thread pending; returns how many.
utils::Result<int64_t> HoldStagedThread(Tx& tx, const std::string& thread_id,
                                        std::source_location loc = std::source_location::current());

// Numbers the comments to import oldest first (file order among equal times), for
// ForEachStagedComment; after the last staged comment.
utils::Result<void> OrderStaged(Tx& tx, std::source_location loc = std::source_location::current());

// Each comment to import that names a parent (for the check of the file's parent ids before
// anything is written), in file order.
struct ReplyLink {
  std::string id;
  std::string parent_id;
  int64_t line = 0;
};
utils::Result<void> ForEachStagedReply(
    Tx& tx, const std::function<utils::Result<void>(const ReplyLink&)>& fn,
    std::source_location loc = std::source_location::current());

// The comments to import in the order of OrderStaged, with the post id of their thread: at
// most `limit` of them, from the first after position `after` (0 for the start). `fn` runs
// once per comment and may write through `tx`; it returns false to take no more. Returns
// the position of the last comment `fn` took (`after` when none), the start of the next
// batch. After the first failure of `fn` it is not called again and that failure is
// returned.
utils::Result<int64_t> ForEachStagedComment(
    Tx& tx, int64_t after, int64_t limit,
    const std::function<utils::Result<bool>(const StagedComment&, const std::string&)>& fn,
    std::source_location loc = std::source_location::current());

// Notes that a staged comment was created in this import as `local_id` (`fresh`), or is one
// an earlier import created that still waits to be hung under its parent (an import that
// stopped between writing a reply and hanging it): both are hung.
utils::Result<void> MarkCreated(Tx& tx, const std::string& id, uint64_t local_id, bool fresh,
                                std::source_location loc = std::source_location::current());
// The comments created in this import that name a parent: their id, local id, parent id and
// line, by local id, at most `limit` of them with a local id above `after`; `fn` and the
// result as for ForEachStagedComment (the result is the last local id taken).
struct CreatedReply {
  std::string id;
  uint64_t local_id = 0;
  std::string parent_id;
  int64_t line = 0;
  bool fresh = true;  // as MarkCreated was told
};
utils::Result<uint64_t> ForEachCreatedReply(
    Tx& tx, uint64_t after, int64_t limit,
    const std::function<utils::Result<bool>(const CreatedReply&)>& fn,
    std::source_location loc = std::source_location::current());

// A staged comment by id: its parent id, whether it is imported and its local id when this
// import created it (MarkCreated). Nothing when the file does not hold it.
struct StagedNode {
  std::string parent_id;
  bool imported = false;
  std::optional<uint64_t> created;
};
utils::Result<std::optional<StagedNode>> FindStagedNode(
    Tx& tx, const std::string& id, std::source_location loc = std::source_location::current());

// Each thread that has comments to import: its post id, link and number of such comments,
// by post id.
struct ThreadSummary {
  std::string post_id;
  std::string link;
  int64_t comments = 0;
};
utils::Result<void> ForEachStagedThread(Tx& tx, const std::function<void(const ThreadSummary&)>& fn,
                                        std::source_location loc = std::source_location::current());

}  // namespace database

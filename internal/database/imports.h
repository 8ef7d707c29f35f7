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

// Imports of comments exported from other blog engines. Everything but the two table
// functions runs inside the one transaction of an import (`Tx`), so an import is written
// whole or not at all.
//
// `import_sources` remembers where each created account and comment came from (the export's
// source, a kind, the id the export gave it), so importing the same file again creates
// nothing. The staging tables are TEMP tables of the import's connection: the export is
// parsed into them first, then turned into accounts and comments in time order.
// Each function runs on the Tx (or Session) it is given and keeps no state of its own.
namespace database {

// Creates `import_sources` and its unique index when missing (the admin tool, in the
// import's transaction).
utils::Result<void> EnsureImportSources(Tx& tx,
                                        std::source_location loc = std::source_location::current());
// The migration's step: completes an `import_sources` table that an import created (its
// index), and creates nothing on a database that never had an import. Reads only when the
// table is up to date.
utils::Result<void> MigrateImportSources(
    Session& session, std::source_location loc = std::source_location::current());

// The local id recorded for (source, kind, source id), if any.
utils::Result<std::optional<uint64_t>> FindImported(
    Tx& tx, const std::string& source, const std::string& kind, const std::string& source_id,
    std::source_location loc = std::source_location::current());
utils::Result<void> RecordImported(Tx& tx, const std::string& source, const std::string& kind,
                                   const std::string& source_id, uint64_t local_id,
                                   std::source_location loc = std::source_location::current());

// The account that holds the e-mail address, deleted or not (the unique index counts both).
struct EmailOwner {
  uint64_t id = 0;
  bool has_password = false;
  bool deleted = false;
};
utils::Result<std::optional<EmailOwner>> FindEmailOwner(
    Tx& tx, const std::string& email, std::source_location loc = std::source_location::current());
// True when an account, deleted or not, holds the user name.
utils::Result<bool> UsernameTaken(Tx& tx, const std::string& username,
                                  std::source_location loc = std::source_location::current());

// Inserts as Create does; the times the record holds are kept.
utils::Result<void> CreateImportedUser(Tx& tx, models::User& user,
                                       std::source_location loc = std::source_location::current());
utils::Result<void> CreateImportedComment(
    Tx& tx, models::Comment& comment, std::source_location loc = std::source_location::current());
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

// The comments to import, oldest first (file order among equal times), with the post id of
// their thread. `fn` runs once per comment and may write through `tx`; after its first
// failure it is not called again and that failure is returned.
utils::Result<void> ForEachStagedComment(
    Tx& tx, const std::function<utils::Result<void>(const StagedComment&, const std::string&)>& fn,
    std::source_location loc = std::source_location::current());

// Notes that a staged comment was created in this import as `local_id`.
utils::Result<void> MarkCreated(Tx& tx, const std::string& id, uint64_t local_id,
                                std::source_location loc = std::source_location::current());
// The comments created in this import that name a parent: their id, local id, parent id and
// line, as for ForEachStagedComment.
struct CreatedReply {
  std::string id;
  uint64_t local_id = 0;
  std::string parent_id;
  int64_t line = 0;
};
utils::Result<void> ForEachCreatedReply(
    Tx& tx, const std::function<utils::Result<void>(const CreatedReply&)>& fn,
    std::source_location loc = std::source_location::current());

// A staged comment by id: its parent id and whether it is imported. Nothing when the file
// does not hold it.
struct StagedNode {
  std::string parent_id;
  bool imported = false;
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

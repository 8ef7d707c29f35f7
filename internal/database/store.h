#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "internal/database/session.h"
#include "internal/models/models.h"

// Record-level operations with the data-access rules applied: soft delete
// ("deleted_at IS NULL") on every read, count, update and delete of User, Comment and
// MicroPost; automatic created_at/updated_at; empty role/status written as the default.
// Each function runs its statements on the Session it is given (see session.h) and keeps no
// state of its own: any thread may call it with the session it is using.
namespace database {

struct Where {
  Where(std::string c = {}, Args a = {}, std::string i = {})
      : clause(std::move(c)), args(std::move(a)), index(std::move(i)) {}

  std::string clause;  // SQL condition with '?' placeholders; "" selects all
  Args args;
  // When set, the statement reads the table through this index ("INDEXED BY"): for look-ups
  // whose best index the planner cannot tell without statistics, or misjudges with them.
  std::string index;
  // When set, a Count may be answered from the connection's kept results
  // (Handle::QueryCached): for counts over many rows that are asked again and again.
  bool cached = false;
  // When set, a Count first asks it: an answer it gives (from a look-up without a log entry
  // of its own) is the count, logged as the count statement; nothing, and the count runs.
  std::function<std::optional<int64_t>(Session&)> stand_in;
};

struct FindOptions {
  std::string order;   // e.g. "created_at DESC"; "" for none
  int64_t limit = -1;  // -1: no limit
  int64_t offset = -1;
};

using Columns = std::vector<std::pair<std::string, Arg>>;

// First matching row by primary key; DbError::NotFound when none.
template <class T>
utils::Result<T> First(Session& session, const Where& where,
                       std::source_location loc = std::source_location::current());
template <class T>
utils::Result<T> FirstByID(Session& session, uint64_t id,
                           std::source_location loc = std::source_location::current());
template <class T>
utils::Result<std::vector<T>> Find(Session& session, const Where& where,
                                   const FindOptions& options = {},
                                   std::source_location loc = std::source_location::current());
template <class T>
utils::Result<int64_t> Count(Session& session, const Where& where,
                             std::source_location loc = std::source_location::current());
// Inserts and fills the id, zero times and text defaults into `record`.
template <class T>
utils::Result<void> Create(Session& session, T& record,
                           std::source_location loc = std::source_location::current());
// As Create, inside a transaction the caller holds.
template <class T>
utils::Result<void> Create(Tx& tx, T& record,
                           std::source_location loc = std::source_location::current());
// Writes only `columns` (plus updated_at where the table has it). Returns rows affected.
template <class T>
utils::Result<int64_t> Updates(Session& session, const Where& where, const Columns& columns,
                               std::source_location loc = std::source_location::current());
// Removes the row, or sets deleted_at for the soft-deleted types. Returns rows affected.
template <class T>
utils::Result<int64_t> Delete(Session& session, uint64_t id,
                              std::source_location loc = std::source_location::current());

// Relations: one extra query each; a missing or deleted author leaves the zero User, and so
// does a failed read, which is returned (callers that answer without authors drop it).
utils::Result<void> LoadAuthors(Session& session, std::vector<models::Comment>& comments,
                                std::source_location loc = std::source_location::current());
utils::Result<void> LoadAuthors(Session& session, std::vector<models::MicroPost>& posts,
                                std::source_location loc = std::source_location::current());
// At most this many replies are attached to one comment: the newest ones.
inline constexpr int64_t kMaxRepliesPerComment = 100;

struct ReplyOptions {
  std::string status;  // only replies with this status; "" for every status
  // Leaves out replies of accounts whose comments are hidden (blocks.h).
  bool hide_blocked = false;
};

// Attaches the non-deleted comments whose parent_id is each comment's id: the newest
// kMaxRepliesPerComment of them, oldest (lowest id) first, with their authors. Fails when the
// replies query fails.
utils::Result<void> LoadReplies(Session& session, std::vector<models::Comment>& comments,
                                const ReplyOptions& options = {},
                                std::source_location loc = std::source_location::current());

}  // namespace database

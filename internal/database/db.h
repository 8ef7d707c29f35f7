#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/models/time.h"
#include "internal/utils/result.h"

namespace database {

// How long a connection waits for another's lock before a statement fails with "database is
// locked"; the server's connections and the admin tool's alike.
inline constexpr int kBusyTimeoutMs = 5000;

class Handle;

// Text bound like a std::string but shown as "***" in the statement log (password hashes).
struct Redacted {
  std::string value;
};

// A value bound to a '?' placeholder. nullptr binds NULL; a Time binds its stored text;
// a bool binds 1 or 0; a double binds a real.
using Arg = std::variant<std::nullptr_t, int64_t, uint64_t, bool, std::string, models::Time,
                         Redacted, double>;
using Args = std::vector<Arg>;

inline constexpr std::string_view kRecordNotFound = utils::kRecordNotFound;

// The library's error: NotFound, Constraint, Damaged or Other here, with SQLite's text.
using DbError = utils::Error;

class KeptResult;

// One result row; columns by index in the order the statement selects them.
class Row {
 public:
  explicit Row(void* stmt) : stmt_(stmt) {}
  // Row `row` of the rows a connection's result cache kept; it reads exactly as the
  // statement's row did.
  static Row Kept(const KeptResult* result, int64_t row) {
    Row r(nullptr);
    r.kept_ = result;
    r.row_ = row;
    return r;
  }
  bool IsNull(int col) const;
  int64_t Int(int col) const;
  uint64_t Uint(int col) const;
  bool Bool(int col) const;
  std::string Text(int col) const;
  // The text without a copy, valid until the next row; empty for NULL.
  std::string_view TextView(int col) const;
  models::Time TimeAt(int col) const;  // parsed stored text; NULL or unparsable: zero time
  std::optional<uint64_t> OptUint(int col) const;
  std::optional<models::Time> OptTime(int col) const;

  // For readers of rows whose columns they do not know beforehand (the admin tool's export):
  // the number of columns, a column's name, the kind of value it holds in this row. Rows of
  // Query only: a kept row of QueryCached has no statement to ask (asserted in debug builds).
  enum class Kind { Null, Integer, Real, Text, Blob };
  int ColumnCount() const;
  std::string ColumnName(int col) const;
  Kind KindAt(int col) const;
  double Real(int col) const;

 private:
  void* stmt_;                        // sqlite3_stmt*, or nullptr for a kept row
  const KeptResult* kept_ = nullptr;  // the kept rows, for a kept row
  int64_t row_ = 0;
};

using RowFunc = std::function<void(const Row&)>;
// For Session::QueryCounted: writes a row's group into `key`, or returns false when it
// cannot tell it; and receives each group's count.
using GroupFunc = std::function<bool(const Row&, std::string& key)>;
using GroupCountFunc = std::function<void(std::string_view key, int64_t count)>;

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

class Connection;

// Statements run on one connection held for the length of a transaction (Session::Transaction).
// Valid only inside the function it is given to, on that function's thread.
class Tx {
 public:
  utils::Result<int64_t> Query(std::string_view sql, const Args& args, const RowFunc& on_row,
                               std::source_location loc = std::source_location::current());
  utils::Result<ExecResult> Exec(std::string_view sql, const Args& args,
                                 std::source_location loc = std::source_location::current());

 private:
  friend class Session;
  explicit Tx(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

// The shared database: a pool of connections, every statement logged. Its statements run
// through a Session (session.h), which a request or a tool makes from it.
//
// Ownership and threads: the handle is owned by whoever opened it (the server's main keeps
// its one handle for the life of the process; a tool or a test owns its own). It is safe to
// share between threads without further locking, and must outlive every Session, Tx and
// ReadTransaction made on it.
class Handle {
 public:
  ~Handle();

  // Runs SQLite's quick integrity check outside the statement log. Returns the first problem
  // it reports, nothing when the file is sound.
  utils::Result<std::optional<std::string>> QuickCheck();

  // Closes the idle connections; connections in use close when their statement ends.
  // Every later statement fails with "database is closed".
  utils::Result<void> Close();
  // Statements that take longer are logged as slow (200 ms unless changed).
  void SetSlowThreshold(std::chrono::nanoseconds threshold);
  // Switches the statement log on or off (on unless changed); off, nothing at all is written
  // (SQL_LOG=off, and the admin tool's bulk commands, which print their own summary).
  void SetStatementLog(bool on);
  // Writes an error message entry to the statement log.
  void LogError(std::string_view message,
                std::source_location loc = std::source_location::current());

  struct Impl;
  explicit Handle(std::unique_ptr<Impl> impl);
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Sets up a pool on `path` and opens its first connection, checking it with
// "select sqlite_version()". Only that first connection creates a missing file; later ones
// fail on it. The handle is returned even when that fails; `error` then holds SQLite's
// reason (with the path and the OS error for file errors).
struct OpenResult {
  std::unique_ptr<Handle> handle;
  std::optional<DbError> error;
};
OpenResult Open(const std::string& path);

// For tools that work on a database file that must exist already: as Open, but no connection
// ever creates the file, a file this process may only read is opened read-only (its writes
// fail with "attempt to write a readonly database") where Open refuses it, and a failed
// opening is left to the caller to report.
OpenResult OpenExisting(const std::string& path);

}  // namespace database

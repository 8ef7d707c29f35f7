#include "internal/database/connection.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <variant>

#include "internal/database/statement_log.h"
#include "internal/utils/logging.h"

namespace database {

namespace {

// Run on every new connection, in order, after its busy handler is set; none of them is logged.
// The page cache of 8 MiB (SQLite's default is 2 MiB) holds what one article's comment list
// reads on a file of a million comments: at 2 or 4 MiB the list took four to six times as
// long as on a file with that article alone, at 6 MiB and more 1.4 times. Pages are taken as
// they are read, so a small file costs no more; a large one at most 8 MiB per kept
// connection (one per CPU, at least two).
constexpr const char* kConnectionSetup[] = {
    "PRAGMA locking_mode = NORMAL;",
    "PRAGMA synchronous = NORMAL;",
    "PRAGMA cache_size = -8192;",
};

// The operating system's reason why `path` cannot be opened for reading and writing, judged
// from the file (or, when it does not exist, its directory); `fallback` when nothing fails.
int openErrno(const std::string& path, bool create, int fallback) {
  if (::access(path.c_str(), F_OK) != 0) {
    const int missing = errno;
    if (!create || missing != ENOENT) return missing;
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    const char* dir = parent.empty() ? "." : parent.c_str();
    if (::access(dir, W_OK | X_OK) != 0) return errno;
    return missing;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return EISDIR;
  if (::access(path.c_str(), R_OK | W_OK) != 0) return errno;
  return fallback;
}

}  // namespace

DbError errorFrom(sqlite3* db, int rc) {
  DbError err;
  switch (rc & 0xff) {
    case SQLITE_CONSTRAINT:
      err.code = DbError::Code::Constraint;
      break;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      err.code = DbError::Code::Damaged;
      break;
    default:
      err.code = DbError::Code::Other;
  }
  err.message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return err;
}

// Failures after which a connection is not trusted again: the file turned read-only, was
// replaced or removed, or reads back damaged. A fresh connection sees the file as it is now.
bool isFileFault(int rc) {
  switch (rc & 0xff) {
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_CANTOPEN:
      return true;
    default:
      return false;
  }
}

DbError otherError(std::string_view message) {
  return DbError{DbError::Code::Other, std::string(message)};
}

int bindArg(sqlite3_stmt* stmt, int index, const Arg& arg) {
  struct Visitor {
    sqlite3_stmt* stmt;
    int index;
    int operator()(std::nullptr_t) const { return sqlite3_bind_null(stmt, index); }
    int operator()(int64_t v) const { return sqlite3_bind_int64(stmt, index, v); }
    int operator()(uint64_t v) const {
      return sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(v));
    }
    int operator()(bool v) const { return sqlite3_bind_int(stmt, index, v ? 1 : 0); }
    int operator()(const std::string& v) const {
      return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    int operator()(const models::Time& v) const {
      char text[models::kMaxTimeText];
      return sqlite3_bind_text64(stmt, index, text, models::FormatStoredTo(v, text),
                                 SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    int operator()(const Redacted& v) const {
      return sqlite3_bind_text64(stmt, index, v.value.data(), v.value.size(), SQLITE_STATIC,
                                 SQLITE_UTF8);
    }
    int operator()(double v) const { return sqlite3_bind_double(stmt, index, v); }
  };
  return std::visit(Visitor{stmt, index}, arg);
}

utils::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path, bool create,
                                                            Handle::Impl* owner,
                                                            bool read_only_ok) {
  sqlite3* raw = nullptr;
  // No per-call mutex: the pool gives a connection to one thread at a time (see Impl).
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  SqlitePtr db(raw);
  if (rc != SQLITE_OK) {
    DbError err = errorFrom(db.get(), rc);
    const int sys = db ? sqlite3_system_errno(db.get()) : 0;
    if ((rc & 0xff) == SQLITE_CANTOPEN) {
      err.message += " " + path;
      const int reason = openErrno(path, create, sys);
      if (reason != 0) err.message += ": " + utils::LowerFirst(std::strerror(reason));
    } else if (sys != 0) {
      err.message += ": " + utils::LowerFirst(std::strerror(sys));
    }
    return std::unexpected(err);
  }
  if (!read_only_ok && sqlite3_db_readonly(db.get(), "main") == 1) {
    const int reason = openErrno(path, create, EACCES);
    return std::unexpected(otherError(fmt::format("{} {}: {}", sqlite3_errstr(SQLITE_CANTOPEN),
                                                  path, utils::LowerFirst(std::strerror(reason)))));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  // The busy handler goes in before the set-up: a set-up pragma reads the schema, so it waits
  // for the shared lock like any reader. Under SQLite's own timeout handler, which sleeps up
  // to 100 ms between tries, a connection opened beside a stream of commits could miss every
  // unlocked moment for the whole timeout and fail with "database is locked".
  auto conn = std::make_unique<Connection>(std::move(db), owner);
  conn->SetBusyBudget(kBusyTimeout);
  for (const char* pragma : kConnectionSetup) {
    const int prc = sqlite3_exec(conn->get(), pragma, nullptr, nullptr, nullptr);
    conn->EndWait();
    if (prc != SQLITE_OK) return std::unexpected(errorFrom(conn->get(), prc));
  }
  return conn;
}

// Logs a statement that failed before it could run.
DbError failEarly(const Handle::Impl& impl, std::chrono::steady_clock::time_point start,
                  std::string_view sql, const Args& args, DbError err,
                  const std::source_location& loc) {
  logStatement(impl, std::chrono::steady_clock::now() - start, slowThreshold(impl), std::nullopt,
               sql, args, &err, loc);
  return err;
}

// With `keep`, the rows are copied into it as they are read.
utils::Result<Outcome> run(Connection& conn, std::string_view sql, const Args& args,
                           const RowFunc* on_row, Mode mode, const std::source_location& loc,
                           KeptResult* keep, bool logged) {
  const Connection::InUse in_use(conn);
  const Handle::Impl& impl = *conn.owner();
  const auto start = std::chrono::steady_clock::now();
  // Preparing can wait for the lock too (to read the schema); the count ends on every path.
  struct EndWaitOnExit {
    Connection& c;
    ~EndWaitOnExit() { c.EndWait(); }
  } end_wait{conn};
  const auto fail = [&](DbError err) {
    return logged ? failEarly(impl, start, sql, args, std::move(err), loc) : err;
  };
  auto prepared = conn.Prepare(sql);
  if (!prepared) return std::unexpected(fail(prepared.error()));
  sqlite3_stmt* stmt = (*prepared)->get();

  const int want = sqlite3_bind_parameter_count(stmt);
  if (static_cast<size_t>(want) != args.size()) {
    return std::unexpected(fail(otherError(
        fmt::format("wrong number of arguments: expected {}, got {}", want, args.size()))));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (const int rc = bindArg(stmt, static_cast<int>(i + 1), args[i]); rc != SQLITE_OK) {
      return std::unexpected(fail(conn.Fail(rc)));
    }
  }

  Outcome out;
  std::optional<DbError> error;
  // sqlite3_changes keeps the count of the last data change, so schema statements would
  // report a stale number; only count when this statement changed something.
  const sqlite3_int64 total_before = sqlite3_total_changes64(conn.get());
  for (;;) {
    const int rc = sqlite3_step(stmt);
    conn.EndWait();
    if (rc == SQLITE_ROW) {
      ++out.rows;
      if (keep != nullptr) keep->Add(stmt);
      if (on_row != nullptr && *on_row) (*on_row)(Row(stmt));
      continue;
    }
    if (rc != SQLITE_DONE) error = conn.Fail(rc);
    break;
  }
  // A writing statement outside a transaction committed on its own: counted like a COMMIT.
  if (!sqlite3_stmt_readonly(stmt) && sqlite3_get_autocommit(conn.get())) noteCommit(conn.owner());
  if (!error && mode == Mode::Exec) {
    out.exec.rows_affected =
        sqlite3_total_changes64(conn.get()) != total_before ? sqlite3_changes64(conn.get()) : 0;
    out.exec.last_insert_id = sqlite3_last_insert_rowid(conn.get());
    out.rows = out.exec.rows_affected;
  }
  if (!error && mode == Mode::QueryFirst && out.rows == 0) error = DbError::NotFound();
  prepared->reset();  // reset and unbind before the next statement on this connection

  if (logged) {
    logStatement(impl, std::chrono::steady_clock::now() - start, slowThreshold(impl), out.rows, sql,
                 args, error ? &*error : nullptr, loc);
  }
  if (error) return std::unexpected(*error);
  return out;
}

// ---- Row ----

namespace {
sqlite3_stmt* asStmt(void* p) { return static_cast<sqlite3_stmt*>(p); }
}  // namespace

bool Row::IsNull(int col) const {
  if (kept_ != nullptr) return kept_->IsNull(row_, col);
  return sqlite3_column_type(asStmt(stmt_), col) == SQLITE_NULL;
}
int64_t Row::Int(int col) const {
  if (kept_ != nullptr) return kept_->Int(row_, col);
  return sqlite3_column_int64(asStmt(stmt_), col);
}
uint64_t Row::Uint(int col) const { return static_cast<uint64_t>(Int(col)); }
bool Row::Bool(int col) const { return Int(col) != 0; }
std::string Row::Text(int col) const {
  if (kept_ != nullptr) return std::string(kept_->Text(row_, col).value_or(""));
  const auto* text = sqlite3_column_text(asStmt(stmt_), col);
  if (text == nullptr) return {};
  const int n = sqlite3_column_bytes(asStmt(stmt_), col);
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(n));
}
std::string_view Row::TextView(int col) const {
  if (kept_ != nullptr) return kept_->Text(row_, col).value_or("");
  const auto* text = sqlite3_column_text(asStmt(stmt_), col);
  if (text == nullptr) return {};
  const int n = sqlite3_column_bytes(asStmt(stmt_), col);
  return {reinterpret_cast<const char*>(text), static_cast<size_t>(n)};
}
// Parsed from SQLite's text of the value in place: no copy of it is made.
models::Time Row::TimeAt(int col) const {
  if (IsNull(col)) return models::Time{};
  if (kept_ != nullptr) return models::ParseStored(kept_->Text(row_, col).value_or(""));
  const auto* text = sqlite3_column_text(asStmt(stmt_), col);
  if (text == nullptr) return models::Time{};
  const int n = sqlite3_column_bytes(asStmt(stmt_), col);
  return models::ParseStored(
      std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(n)));
}
std::optional<uint64_t> Row::OptUint(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Uint(col);
}
std::optional<models::Time> Row::OptTime(int col) const {
  if (IsNull(col)) return std::nullopt;
  return TimeAt(col);
}
int Row::ColumnCount() const {
  assert(kept_ == nullptr);
  return sqlite3_column_count(asStmt(stmt_));
}
std::string Row::ColumnName(int col) const {
  assert(kept_ == nullptr);
  const char* name = sqlite3_column_name(asStmt(stmt_), col);
  return name != nullptr ? name : "";
}
Row::Kind Row::KindAt(int col) const {
  assert(kept_ == nullptr);
  switch (sqlite3_column_type(asStmt(stmt_), col)) {
    case SQLITE_NULL:
      return Kind::Null;
    case SQLITE_INTEGER:
      return Kind::Integer;
    case SQLITE_FLOAT:
      return Kind::Real;
    case SQLITE_TEXT:
      return Kind::Text;
    default:
      return Kind::Blob;
  }
}
double Row::Real(int col) const {
  assert(kept_ == nullptr);
  return sqlite3_column_double(asStmt(stmt_), col);
}

// ---- Tx ----

utils::Result<int64_t> Tx::Query(std::string_view sql, const Args& args, const RowFunc& on_row,
                                 std::source_location loc) {
  auto out = run(*conn_, sql, args, &on_row, Mode::Query, loc);
  if (!out) return std::unexpected(out.error());
  return out->rows;
}

utils::Result<ExecResult> Tx::Exec(std::string_view sql, const Args& args,
                                   std::source_location loc) {
  auto out = run(*conn_, sql, args, nullptr, Mode::Exec, loc);
  if (!out) return std::unexpected(out.error());
  return out->exec;
}

}  // namespace database

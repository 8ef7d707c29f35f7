#include "internal/database/db.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <iterator>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "internal/database/writer_queue.h"
#include "internal/utils/cpus.h"
#include "internal/utils/log_escape.h"
#include "internal/utils/logging.h"

namespace database {

Handle* DB = nullptr;

namespace {

using namespace std::chrono_literals;

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using SqlitePtr = std::unique_ptr<sqlite3, SqliteCloser>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Idle connections kept for reuse: one per core. Opening a connection costs a file open and a
// schema parse, so a pool of two made every concurrent reader beyond the second reopen.
const size_t kMaxIdleConnections = std::max<size_t>(2, utils::UsableCpus());
constexpr size_t kMaxCachedStatements = 128;
constexpr std::chrono::nanoseconds kSlowThreshold = 200ms;
constexpr std::string_view kClosedMessage = "database is closed";
constexpr std::string_view kNestedWriteMessage =
    "a write was started inside a transaction on the same thread";

// The busy timeout of every connection; a write also waits at most this long in total for
// the in-process writer lock and SQLite's locks together.
constexpr std::chrono::milliseconds kBusyTimeout{kBusyTimeoutMs};

// Run on every new connection, in order, after its busy timeout is set; none of them is logged.
constexpr const char* kConnectionSetup[] = {
    "PRAGMA locking_mode = NORMAL;",
    "PRAGMA synchronous = NORMAL;",
};

// Set while this thread holds the writer lock, so a write nested inside a transaction fails
// instead of waiting for itself.
thread_local bool t_in_write = false;

// The read transaction open on this thread, if any: its handle and its connection.
struct ActiveRead {
  Handle::Impl* impl = nullptr;
  Connection* conn = nullptr;
};
thread_local ActiveRead t_read;

// How long a writer of this process lets readers that found the file locked take their
// shared lock before it takes the file itself.
constexpr std::chrono::milliseconds kReaderHandOver = 10ms;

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

DbError otherError(std::string_view message) {
  return DbError{DbError::Code::Other, std::string(message)};
}

// ---- Statement log ----
//
// Each entry is formatted into a buffer of the writing thread, which keeps its capacity from
// entry to entry, and leaves in one write() before the statement returns. Bound text values
// are cut after kMaxLoggedChars characters, so one request cannot write megabytes of log.

constexpr size_t kMaxLoggedChars = 1000;
// A buffer grown beyond this by one large entry is given back after it.
constexpr size_t kKeptEntryCapacity = 64 * 1024;

thread_local std::string t_entry;

// Whether `impl` writes its statement log (SQL_LOG=off turns it off).
bool statementLogOn(const Handle::Impl& impl);

// `text` with control characters escaped as utils::EscapeControl writes them, and, when
// `quoted`, every double quote doubled.
void appendEscaped(std::string& out, std::string_view text, bool quoted) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7f) {
      if (quoted && c == '"') out += '"';
      out += c;
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      const char esc[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
      out.append(esc, 4);
    }
  }
}

// The byte length of the first `max_chars` UTF-8 characters of `text` (all of it when it
// has no more); a byte that does not continue a character counts as one.
size_t prefixOfChars(std::string_view text, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return i;
    ++chars;
  }
  return text.size();
}

void appendQuotedValue(std::string& out, std::string_view text) {
  const size_t kept = prefixOfChars(text, kMaxLoggedChars);
  out += '"';
  appendEscaped(out, text.substr(0, kept), true);
  if (kept < text.size())
    fmt::format_to(std::back_inserter(out), "…(+{} bytes)", text.size() - kept);
  out += '"';
}

void appendArg(std::string& out, const Arg& arg) {
  struct Visitor {
    std::string& out;
    void operator()(std::nullptr_t) const { out += "NULL"; }
    void operator()(int64_t v) const { fmt::format_to(std::back_inserter(out), "{}", v); }
    void operator()(uint64_t v) const { fmt::format_to(std::back_inserter(out), "{}", v); }
    void operator()(bool v) const { out += v ? "true" : "false"; }
    void operator()(const std::string& v) const { appendQuotedValue(out, v); }
    void operator()(const models::Time& v) const {
      char text[models::kMaxTimeText];
      out += '"';
      out.append(text, models::FormatLogTo(v, text));
      out += '"';
    }
    void operator()(const Redacted&) const { out += "\"***\""; }
    void operator()(double v) const { fmt::format_to(std::back_inserter(out), "{}", v); }
  };
  std::visit(Visitor{out}, arg);
}

// The statement with each '?' outside quotes replaced by its argument's log form.
void appendSql(std::string& out, std::string_view sql, const Args& args) {
  size_t next = 0;
  char quote = 0;
  size_t run = 0;  // start of the text not yet copied
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '?' && next < args.size()) {
      out.append(sql.substr(run, i - run));
      appendArg(out, args[next++]);
      run = i + 1;
    }
  }
  out.append(sql.substr(run));
}

void appendLocation(std::string& out, const std::source_location& loc) {
  out += loc.file_name();
  out += ':';
  fmt::format_to(std::back_inserter(out), "{}", loc.line());
}

// "\r\nYYYY/MM/DD HH:MM:SS " in the local zone; the text is made once per second.
void beginEntry(std::string& out) {
  static std::once_flag tz_once;
  std::call_once(tz_once, [] { tzset(); });
  thread_local time_t t_second = -1;
  thread_local char t_date[20];
  const time_t now = ::time(nullptr);
  if (now != t_second) {
    struct tm tm {};
    localtime_r(&now, &tm);
    if (std::strftime(t_date, sizeof t_date, "%Y/%m/%d %H:%M:%S", &tm) != 19) t_date[0] = '\0';
    t_second = now;
  }
  out.clear();
  out += "\r\n";
  out += t_date;
  out += ' ';
}

void endEntry(std::string& out) {
  out += '\n';
  utils::WriteStdout(out);
  if (out.capacity() > kKeptEntryCapacity) std::string().swap(out);
}

void logStatement(const Handle::Impl& impl, std::chrono::nanoseconds elapsed,
                  std::chrono::nanoseconds slow, const std::optional<int64_t>& rows,
                  std::string_view sql, const Args& args, const DbError* error,
                  const std::source_location& loc) {
  if (!statementLogOn(impl)) return;
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  std::string& out = t_entry;
  beginEntry(out);
  const auto it = std::back_inserter(out);
  const auto appendRows = [&] {
    if (rows) {
      fmt::format_to(it, "{}", *rows);
    } else {
      out += '-';
    }
  };
  if (error != nullptr) {
    out += "\x1b[31;1m";
    appendLocation(out, loc);
    out += " \x1b[35;1m";
    appendEscaped(out, error->message, false);
    fmt::format_to(it, "\n\x1b[0m\x1b[33m[{:.3f}ms] \x1b[34;1m[rows:", ms);
    appendRows();
    out += "]\x1b[0m ";
    appendSql(out, sql, args);
  } else if (elapsed > slow) {
    out += "\x1b[32m";
    appendLocation(out, loc);
    fmt::format_to(it,
                   " \x1b[33mSLOW SQL >= 200ms\n\x1b[0m\x1b[31;1m[{:.3f}ms] \x1b[33m[rows:", ms);
    appendRows();
    out += "]\x1b[35m ";
    appendSql(out, sql, args);
    out += "\x1b[0m";
  } else {
    out += "\x1b[32m";
    appendLocation(out, loc);
    fmt::format_to(it, "\n\x1b[0m\x1b[33m[{:.3f}ms] \x1b[34;1m[rows:", ms);
    appendRows();
    out += "]\x1b[0m ";
    appendSql(out, sql, args);
  }
  endEntry(out);
}

void logError(const Handle::Impl& impl, std::string_view message, const std::source_location& loc) {
  if (!statementLogOn(impl)) return;
  std::string& out = t_entry;
  beginEntry(out);
  out += "\x1b[35m";
  appendLocation(out, loc);
  out += "\n\x1b[0m\x1b[31m[error] \x1b[0m";
  appendEscaped(out, message, false);
  endEntry(out);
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

// A prepared statement borrowed from a connection's cache (or owned, when the cached one is
// busy); reset and unbound when released, so a reused statement never shows earlier values.
class Statement {
 public:
  Statement(sqlite3_stmt* stmt, StmtPtr owned) : stmt_(stmt), owned_(std::move(owned)) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
  StmtPtr owned_;
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// ---- Result cache ----
//
// A connection keeps the rows of its recent QueryCached statements (the feed's exact totals,
// the heatmap, the top authors: aggregates over many rows with small answers), keyed by the
// statement text and its bound values, and answers a repeated statement from them while the
// file is known to be unchanged. Why that is exact:
// - The file has a rollback journal: while a connection holds its shared lock (a request's
//   read transaction holds it from its first read to its end), no commit by anyone can
//   complete, so what it reads is stable.
// - PRAGMA data_version on the connection changes whenever any other connection, of this
//   process or another (the admin tool, sqlite3), committed since the connection last looked:
//   SQLite sees it in the file's change counter, as it does to drop its own page cache.
// - It does not change for the connection's own commits. Those are counted by the handle's
//   commit count (Impl::commits), raised once each commit of a write transaction on one of
//   its connections has ended (Connection::Control; a writing statement outside a
//   transaction in run()), never before: a count raised early would let a reader take the
//   new count with the old file, while one raised late only makes a reader keep new rows
//   under the old count, which the raise then discards. A rollback changes nothing.
// Every look-up reads the version, then the count, before its statement runs; within a read
// transaction the version read is what takes the shared lock. The cache is emptied when
// either differs from the pair its entries were read under, so a kept answer is the answer
// the statement gives on the file as it is at the look-up. Answers, stored data and log
// entries are the same as without the cache (only times differ), so it needs no setting.
// Only successful statements are kept, each of at most kMaxKeptBytes, at most
// kMaxKeptResults and kMaxKeptBytesPerConnection per connection, oldest out first: keys hold
// client-chosen values. Only these SELECTs use it, so schema changes (commits, counted) and
// attached files do not matter. The version read is not a statement-log entry (as BEGIN and
// COMMIT are not); a kept answer is logged as its statement, with its rows and the time the
// look-up took.

constexpr size_t kMaxKeptResults = 32;
// A day of the heatmap takes about 60 bytes: three years of days fit.
constexpr size_t kMaxKeptBytes = 96 * 1024;
constexpr size_t kMaxKeptBytesPerConnection = 256 * 1024;

}  // namespace

// The rows of one statement, each value kept as what the Row accessors can read of it: NULL
// or not, its integer form and its text form, each taken by SQLite's own conversions from
// a copy of the value when it was read. So a kept row reads exactly as the statement's did.
class KeptResult {
 public:
  // Copies the statement's current row; past kMaxKeptBytes the result is given up.
  void Add(sqlite3_stmt* stmt) {
    if (!complete_) return;
    const int columns = sqlite3_column_count(stmt);
    if (rows_ == 0) columns_ = columns;
    for (int i = 0; i < columns; ++i) {
      sqlite3_value* v = sqlite3_value_dup(sqlite3_column_value(stmt, i));
      if (v == nullptr) return giveUp();
      Value kept;
      kept.null = sqlite3_value_type(v) == SQLITE_NULL;
      kept.integer = sqlite3_value_int64(v);
      kept.offset = text_.size();
      if (const unsigned char* text = sqlite3_value_text(v); text != nullptr) {
        kept.has_text = true;
        text_.append(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_value_bytes(v)));
      }
      kept.size = text_.size() - kept.offset;
      sqlite3_value_free(v);
      values_.push_back(kept);
    }
    ++rows_;
    if (Bytes() > kMaxKeptBytes) giveUp();
  }
  bool Complete() const { return complete_; }
  int64_t Rows() const { return rows_; }
  size_t Bytes() const { return values_.size() * sizeof(Value) + text_.size(); }
  // Gives back what the vectors hold beyond the rows, before the result is kept.
  void Trim() {
    values_.shrink_to_fit();
    text_.shrink_to_fit();
  }
  void Replay(const RowFunc& on_row) const {
    if (!on_row) return;
    for (int64_t r = 0; r < rows_; ++r) on_row(Row::Kept(this, r));
  }

  // A column of a row; out of range reads as NULL, as a statement's column does.
  bool IsNull(int64_t row, int col) const {
    const Value* v = at(row, col);
    return v == nullptr || v->null;
  }
  int64_t Int(int64_t row, int col) const {
    const Value* v = at(row, col);
    return v == nullptr ? 0 : v->integer;
  }
  // Nothing where SQLite's text of the value is a null pointer (a NULL).
  std::optional<std::string_view> Text(int64_t row, int col) const {
    const Value* v = at(row, col);
    if (v == nullptr || !v->has_text) return std::nullopt;
    return std::string_view(text_).substr(v->offset, v->size);
  }

 private:
  struct Value {
    int64_t integer = 0;
    size_t offset = 0;  // of its text in text_
    size_t size = 0;
    bool null = false;
    bool has_text = false;
  };

  const Value* at(int64_t row, int col) const {
    if (col < 0 || col >= columns_ || row < 0 || row >= rows_) return nullptr;
    return &values_[static_cast<size_t>(row * columns_ + col)];
  }
  void giveUp() {
    values_ = {};
    text_ = {};
    complete_ = false;
  }

  std::vector<Value> values_;  // row after row
  std::string text_;           // the text forms, one after another
  int columns_ = 0;
  int64_t rows_ = 0;
  bool complete_ = true;
};

namespace {

// The statement text and its bound values, each value tagged with its kind and length.
std::string resultKey(std::string_view sql, const Args& args) {
  std::string key(sql);
  key += '\0';
  const auto appendInt = [&](char tag, uint64_t v) {
    key += tag;
    key.append(reinterpret_cast<const char*>(&v), sizeof v);
  };
  const auto appendText = [&](char tag, std::string_view text) {
    appendInt(tag, text.size());
    key.append(text);
  };
  for (const Arg& arg : args) {
    struct Visitor {
      const decltype(appendInt)& int_;
      const decltype(appendText)& text_;
      void operator()(std::nullptr_t) const { int_('n', 0); }
      void operator()(int64_t v) const { int_('i', static_cast<uint64_t>(v)); }
      void operator()(uint64_t v) const { int_('u', v); }
      void operator()(bool v) const { int_('b', v ? 1 : 0); }
      void operator()(const std::string& v) const { text_('s', v); }
      void operator()(const models::Time& v) const {
        char text[models::kMaxTimeText];
        text_('t', std::string_view(text, models::FormatStoredTo(v, text)));
      }
      void operator()(const Redacted& v) const { text_('r', v.value); }
      void operator()(double v) const {
        uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        int_('d', bits);
      }
    };
    std::visit(Visitor{appendInt, appendText}, arg);
  }
  return key;
}

// One connection's kept results, valid for one data version and commit count.
class ResultCache {
 public:
  // Empties the cache unless its entries were read under `version` and `commits`.
  void Check(int64_t version, uint64_t commits) {
    if (version == version_ && commits == commits_) return;
    entries_.clear();
    bytes_ = 0;
    version_ = version;
    commits_ = commits;
  }
  const KeptResult* Find(std::string_view key) const {
    for (const Entry& e : entries_) {
      if (e.key == key) return &e.result;
    }
    return nullptr;
  }
  void Keep(std::string key, KeptResult result) {
    const size_t bytes = result.Bytes() + key.size();
    while (!entries_.empty() &&
           (entries_.size() >= kMaxKeptResults || bytes_ + bytes > kMaxKeptBytesPerConnection)) {
      bytes_ -= entries_.front().bytes;
      entries_.pop_front();
    }
    entries_.push_back(Entry{std::move(key), std::move(result), bytes});
    bytes_ += bytes;
  }

 private:
  struct Entry {
    std::string key;
    KeptResult result;
    size_t bytes;
  };
  std::deque<Entry> entries_;  // oldest first
  size_t bytes_ = 0;
  int64_t version_ = -1;  // data_version never reads negative
  uint64_t commits_ = 0;
};

// Raises the commit count of `impl` (see "Result cache"); its current value.
void noteCommit(Handle::Impl* impl);
uint64_t commitCount(const Handle::Impl& impl);

// Counts the readers of `impl` that are waiting for SQLite's shared lock.
void readerWaiting(Handle::Impl* impl, int delta);
// A waiting reader's pause between tries; a writer handing over the file wakes it early.
void readerPause(Handle::Impl* impl, std::chrono::microseconds pause);

}  // namespace

class Connection {
 public:
  Connection(SqlitePtr db, Handle::Impl* owner) : db_(std::move(db)), owner_(owner) {
    busy_.owner = owner;
  }
  ~Connection() {
    cache_.clear();  // statements before the connection
    data_version_.reset();
  }

  // Opens `path` for reading and writing; with `create`, a missing file is created. A
  // connection that SQLite could only open read-only is closed and reported as an error,
  // which names the path and the operating system's reason, unless `read_only_ok`.
  static utils::Result<std::unique_ptr<Connection>> Open(const std::string& path, bool create,
                                                         Handle::Impl* owner,
                                                         bool read_only_ok = false) {
    sqlite3* raw = nullptr;
    // No per-call mutex: the pool gives a connection to one thread at a time (see Impl).
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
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
      return std::unexpected(
          otherError(fmt::format("{} {}: {}", sqlite3_errstr(SQLITE_CANTOPEN), path,
                                 utils::LowerFirst(std::strerror(reason)))));
    }
    sqlite3_extended_result_codes(db.get(), 1);
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    for (const char* pragma : kConnectionSetup) {
      if (const int prc = sqlite3_exec(db.get(), pragma, nullptr, nullptr, nullptr);
          prc != SQLITE_OK) {
        return std::unexpected(errorFrom(db.get(), prc));
      }
    }
    auto conn = std::make_unique<Connection>(std::move(db), owner);
    conn->SetBusyBudget(kBusyTimeout);
    return conn;
  }

  sqlite3* get() const { return db_.get(); }

  // Waits for SQLite's locks up to `budget` per lock, polling every millisecond. SQLite's own
  // timeout handler sleeps in steps growing to 100 ms, so under a steady stream of commits a
  // waiting reader kept waking into the next commit and ran out of time.
  void SetBusyBudget(std::chrono::milliseconds budget) {
    busy_.budget = budget;
    sqlite3_busy_handler(db_.get(), &Connection::busyWait, &busy_);
  }
  Handle::Impl* owner() const { return owner_; }

  // The error of a failed call on this connection; a file fault retires the connection.
  DbError Fail(int rc) {
    if (isFileFault(rc)) broken_ = true;
    return errorFrom(db_.get(), rc);
  }
  // True once a statement hit a file fault: the pool closes it instead of keeping it.
  bool broken() const { return broken_; }
  // True when the file at the path is no longer the one this connection has open (replaced
  // or removed since).
  bool FileMoved() {
    int moved = 0;
    return sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
           moved != 0;
  }

  utils::Result<std::unique_ptr<Statement>> Prepare(std::string_view sql) {
    if (auto it = cache_.find(sql); it != cache_.end() && !sqlite3_stmt_busy(it->second.get())) {
      return std::make_unique<Statement>(it->second.get(), nullptr);
    }
    const bool cacheable = cache_.find(sql) == cache_.end();
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                                      cacheable ? SQLITE_PREPARE_PERSISTENT : 0, &raw, nullptr);
    StmtPtr stmt(raw);
    if (rc != SQLITE_OK) return std::unexpected(Fail(rc));
    if (!stmt) return std::unexpected(otherError("empty statement"));
    if (!cacheable) return std::make_unique<Statement>(raw, std::move(stmt));
    if (cache_.size() >= kMaxCachedStatements) cache_.clear();
    cache_.emplace(std::string(sql), std::move(stmt));
    return std::make_unique<Statement>(raw, nullptr);
  }

  // This connection's PRAGMA data_version, outside the statement log. Nothing when the
  // pragma cannot be prepared; SQLite's error when reading it failed.
  utils::Result<std::optional<int64_t>> DataVersion() {
    if (!data_version_) {
      sqlite3_stmt* raw = nullptr;
      const int rc = sqlite3_prepare_v3(db_.get(), "PRAGMA data_version", -1,
                                        SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
      StmtPtr stmt(raw);
      if (rc != SQLITE_OK || !stmt) return std::optional<int64_t>();
      data_version_ = std::move(stmt);
    }
    const int rc = sqlite3_step(data_version_.get());
    EndWait();
    std::optional<int64_t> version;
    if (rc == SQLITE_ROW) version = sqlite3_column_int64(data_version_.get(), 0);
    sqlite3_reset(data_version_.get());
    if (!version) return std::unexpected(Fail(rc));
    return version;
  }
  ResultCache& Results() { return results_; }

  // The reading statement that waited in the busy handler has its lock (or gave up).
  void EndWait() {
    if (!busy_.counted) return;
    busy_.counted = false;
    readerWaiting(owner_, -1);
  }

  // Debug builds check that a connection is used only by the thread it was handed to.
  void Lend() {
#ifndef NDEBUG
    const std::thread::id none{};
    std::thread::id expected = none;
    const bool free = user_.compare_exchange_strong(expected, std::this_thread::get_id());
    assert(free && "connection handed out while another thread holds it");
    (void)free;
#endif
  }
  void Return() {
#ifndef NDEBUG
    const std::thread::id was = user_.exchange(std::thread::id{});
    assert(was == std::this_thread::get_id() && "connection returned by a thread not holding it");
    (void)was;
#endif
  }
  void AssertHeld() const {
#ifndef NDEBUG
    assert(user_.load() == std::this_thread::get_id() &&
           "connection used by a thread it was not handed to");
#endif
  }

  // BEGIN/COMMIT/ROLLBACK: part of the transaction, not statements of the application.
  // The commit of a write transaction is counted once it has ended, whatever its outcome.
  utils::Result<void> Control(const char* sql) {
    AssertHeld();
    const bool ends_write = std::string_view(sql) == "COMMIT" &&
                            sqlite3_txn_state(db_.get(), nullptr) == SQLITE_TXN_WRITE;
    const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr);
    if (ends_write) noteCommit(owner_);
    if (rc != SQLITE_OK) return std::unexpected(Fail(rc));
    return {};
  }

 private:
  struct BusyState {
    std::chrono::milliseconds budget{0};
    std::chrono::steady_clock::time_point start;
    Handle::Impl* owner = nullptr;
    bool counted = false;  // this reader is counted as waiting
  };

  static int busyWait(void* arg, int attempt) {
    auto* state = static_cast<BusyState*>(arg);
    const auto now = std::chrono::steady_clock::now();
    if (attempt == 0) {
      state->start = now;
      if (!t_in_write && !state->counted && state->owner != nullptr) {
        state->counted = true;
        readerWaiting(state->owner, 1);
      }
    }
    if (now - state->start >= state->budget) return 0;
    const auto pause =
        attempt < 10 ? std::chrono::microseconds(100) : std::chrono::microseconds(1000);
    if (state->counted) {
      readerPause(state->owner, pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
    return 1;
  }

  SqlitePtr db_;
  Handle::Impl* owner_;
#ifndef NDEBUG
  std::atomic<std::thread::id> user_{};
#endif
  bool broken_ = false;
  BusyState busy_;
  std::unordered_map<std::string, StmtPtr, StringHash, std::equal_to<>> cache_;
  StmtPtr data_version_;  // prepared on first use
  ResultCache results_;
};

class WriterTurn {
 public:
  WriterTurn(WriterQueue& queue, std::chrono::steady_clock::time_point deadline)
      : queue_(queue), held_(queue.LockUntil(deadline)) {}
  WriterTurn(const WriterTurn&) = delete;
  WriterTurn& operator=(const WriterTurn&) = delete;
  ~WriterTurn() {
    if (held_) queue_.Unlock();
  }

 private:
  WriterQueue& queue_;
  bool held_;
};

// The pool. A connection belongs to exactly one thread between acquire() and release(): the
// idle list hands each one out once, a request's read transaction keeps its connection on
// its own thread, and no statement outlives the lease it ran under. The connections are
// opened without SQLite's per-call mutex on the strength of this; debug builds check it
// (Connection::Lend/Return/AssertHeld).
struct Handle::Impl {
  explicit Impl(std::string p) : path(std::move(p)) {}

  // An idle connection whose file is still the one at the path, else a new connection.
  utils::Result<std::unique_ptr<Connection>> acquire() {
    auto conn = acquireUnchecked();
    if (conn) (*conn)->Lend();
    return conn;
  }

  utils::Result<std::unique_ptr<Connection>> acquireUnchecked() {
    for (;;) {
      std::unique_ptr<Connection> conn;
      {
        std::lock_guard lock(mu);
        if (closed) return std::unexpected(otherError(kClosedMessage));
        if (idle.empty()) break;
        conn = std::move(idle.back());
        idle.pop_back();
      }
      // Checked outside the lock: it costs a stat of the path. A stale one closes here.
      if (!conn->FileMoved()) return conn;
    }
    auto conn = Connection::Open(path, create.load(std::memory_order_relaxed), this, existing_only);
    reportOpen(conn ? nullptr : &conn.error());
    return conn;
  }

  // A connection with a file fault is closed rather than kept.
  void release(std::unique_ptr<Connection> conn) {
    conn->Return();
    if (conn->broken()) return;
    std::lock_guard lock(mu);
    if (!closed && idle.size() < kMaxIdleConnections) idle.push_back(std::move(conn));
  }

  // While serving, the first failed opening after a working one goes to standard error, so
  // an operator learns of a lost or unwritable file once rather than once per request.
  void reportOpen(const DbError* error) {
    // Start-up and the tools of OpenExisting report their own errors.
    if (create.load(std::memory_order_relaxed) || existing_only) return;
    if (error == nullptr) {
      open_failing.store(false, std::memory_order_relaxed);
    } else if (!open_failing.exchange(true, std::memory_order_relaxed)) {
      utils::LogStderr("database unavailable: " + utils::EscapeControl(error->message));
    }
  }

  std::string path;
  // Only the first connection may create the file; later ones report it missing instead.
  std::atomic<bool> create{true};
  std::atomic<bool> open_failing{false};
  // Set by OpenExisting before the handle is shared: never create, accept read-only files.
  bool existing_only = false;
  std::mutex mu;
  std::vector<std::unique_ptr<Connection>> idle;
  bool closed = false;
  WriterQueue writer;
  std::atomic<int> readers_waiting{0};
  std::mutex hand_over_mu;
  std::condition_variable hand_over;
  std::atomic<int64_t> slow_ns{kSlowThreshold.count()};
  std::atomic<bool> statement_log{true};
  // Commits of write transactions on this handle's connections that have ended (see
  // "Result cache"). Per handle: a connection's own commits are the ones its data_version
  // misses, and every connection belongs to one handle.
  std::atomic<uint64_t> commits{0};
};

namespace {
bool statementLogOn(const Handle::Impl& impl) {
  return impl.statement_log.load(std::memory_order_relaxed);
}
}  // namespace

namespace {

void noteCommit(Handle::Impl* impl) { impl->commits.fetch_add(1, std::memory_order_acq_rel); }

uint64_t commitCount(const Handle::Impl& impl) {
  return impl.commits.load(std::memory_order_acquire);
}

void readerWaiting(Handle::Impl* impl, int delta) {
  impl->readers_waiting.fetch_add(delta, std::memory_order_acq_rel);
}

// Called by a writer holding the writer lock, before it takes the file: readers of this
// process that found the file locked by the previous commit get in first, so that a stream
// of commits cannot keep them out until their busy timeout.
void readerPause(Handle::Impl* impl, std::chrono::microseconds pause) {
  std::unique_lock lock(impl->hand_over_mu);
  impl->hand_over.wait_for(lock, pause);
}

void letWaitingReadersIn(Handle::Impl& impl, std::chrono::steady_clock::time_point deadline) {
  if (impl.readers_waiting.load(std::memory_order_acquire) == 0) return;
  {
    std::lock_guard lock(impl.hand_over_mu);
    impl.hand_over.notify_all();
  }
  const auto until = std::min(deadline, std::chrono::steady_clock::now() + kReaderHandOver);
  while (impl.readers_waiting.load(std::memory_order_acquire) > 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

// A pooled connection for the length of one operation.
class ConnLease {
 public:
  ConnLease(Handle::Impl& impl, std::unique_ptr<Connection> conn)
      : impl_(impl), conn_(std::move(conn)) {}
  ConnLease(const ConnLease&) = delete;
  ConnLease& operator=(const ConnLease&) = delete;
  ~ConnLease() { impl_.release(std::move(conn_)); }
  Connection& operator*() const { return *conn_; }
  Connection* get() const { return conn_.get(); }

 private:
  Handle::Impl& impl_;
  std::unique_ptr<Connection> conn_;
};

// Limits SQLite's busy wait on a connection to what is left of a write's budget, and puts
// the full timeout back when the write is over.
class BusyBudget {
 public:
  BusyBudget(Connection& conn, std::chrono::steady_clock::time_point deadline) : conn_(conn) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    conn_.SetBusyBudget(std::max(left, std::chrono::milliseconds(0)));
  }
  BusyBudget(const BusyBudget&) = delete;
  BusyBudget& operator=(const BusyBudget&) = delete;
  ~BusyBudget() { conn_.SetBusyBudget(kBusyTimeout); }

 private:
  Connection& conn_;
};

// Marks this thread as holding the writer lock.
class WriterFlag {
 public:
  WriterFlag() { t_in_write = true; }
  WriterFlag(const WriterFlag&) = delete;
  WriterFlag& operator=(const WriterFlag&) = delete;
  ~WriterFlag() { t_in_write = false; }
};

// An open transaction on a connection; rolls back in its destructor unless committed.
class TxGuard {
 public:
  explicit TxGuard(Connection& conn) : conn_(conn) {}
  TxGuard(const TxGuard&) = delete;
  TxGuard& operator=(const TxGuard&) = delete;
  ~TxGuard() {
    if (begun_ && !committed_) (void)conn_.Control("ROLLBACK");
  }
  utils::Result<void> Begin() {
    // IMMEDIATE takes the write lock at once, through the busy handler: a deferred BEGIN
    // that reads first fails at once with "database is locked" when it later needs to write
    // while another process holds the file.
    auto ok = conn_.Control("BEGIN IMMEDIATE");
    begun_ = ok.has_value();
    return ok;
  }
  utils::Result<void> Commit() {
    auto ok = conn_.Control("COMMIT");
    committed_ = ok.has_value();
    return ok;
  }

 private:
  Connection& conn_;
  bool begun_ = false;
  bool committed_ = false;
};

enum class Mode { Query, QueryFirst, Exec };

struct Outcome {
  int64_t rows = 0;
  ExecResult exec;
};

std::chrono::nanoseconds slowThreshold(const Handle::Impl& impl) {
  return std::chrono::nanoseconds(impl.slow_ns.load(std::memory_order_relaxed));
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
                           KeptResult* keep = nullptr) {
  conn.AssertHeld();
  const Handle::Impl& impl = *conn.owner();
  const auto start = std::chrono::steady_clock::now();
  // Preparing can wait for the lock too (to read the schema); the count ends on every path.
  struct EndWaitOnExit {
    Connection& c;
    ~EndWaitOnExit() { c.EndWait(); }
  } end_wait{conn};
  auto prepared = conn.Prepare(sql);
  if (!prepared) return std::unexpected(failEarly(impl, start, sql, args, prepared.error(), loc));
  sqlite3_stmt* stmt = (*prepared)->get();

  const int want = sqlite3_bind_parameter_count(stmt);
  if (static_cast<size_t>(want) != args.size()) {
    return std::unexpected(
        failEarly(impl, start, sql, args,
                  otherError(fmt::format("wrong number of arguments: expected {}, got {}", want,
                                         args.size())),
                  loc));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (const int rc = bindArg(stmt, static_cast<int>(i + 1), args[i]); rc != SQLITE_OK) {
      return std::unexpected(failEarly(impl, start, sql, args, conn.Fail(rc), loc));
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

  logStatement(impl, std::chrono::steady_clock::now() - start, slowThreshold(impl), out.rows, sql,
               args, error ? &*error : nullptr, loc);
  if (error) return std::unexpected(*error);
  return out;
}

}  // namespace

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
models::Time Row::TimeAt(int col) const {
  if (IsNull(col)) return models::Time{};
  return models::ParseStored(Text(col));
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

// ---- Handle ----

Handle::Handle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Handle::~Handle() = default;

namespace {

// A Query answered from the connection's kept results when the file is unchanged since they
// were read, else run and kept (see "Result cache").
utils::Result<Outcome> runCached(Connection& conn, std::string_view sql, const Args& args,
                                 const RowFunc& on_row, const std::source_location& loc) {
  conn.AssertHeld();
  Handle::Impl& impl = *conn.owner();
  const auto start = std::chrono::steady_clock::now();
  auto version = conn.DataVersion();
  if (!version) {
    // The statement's first step would have failed the same way (the file is locked or
    // unreadable); logged as that failure.
    logStatement(impl, std::chrono::steady_clock::now() - start, slowThreshold(impl), 0, sql, args,
                 &version.error(), loc);
    return std::unexpected(version.error());
  }
  if (!*version) return run(conn, sql, args, &on_row, Mode::Query, loc);
  ResultCache& cache = conn.Results();
  cache.Check(**version, commitCount(impl));
  std::string key = resultKey(sql, args);
  if (const KeptResult* kept = cache.Find(key)) {
    kept->Replay(on_row);
    logStatement(impl, std::chrono::steady_clock::now() - start, slowThreshold(impl), kept->Rows(),
                 sql, args, nullptr, loc);
    Outcome out;
    out.rows = kept->Rows();
    return out;
  }
  KeptResult fill;
  auto out = run(conn, sql, args, &on_row, Mode::Query, loc, &fill);
  if (out && fill.Complete()) {
    fill.Trim();
    cache.Keep(std::move(key), std::move(fill));
  }
  return out;
}

utils::Result<int64_t> readStatement(Handle::Impl& impl, std::string_view sql, const Args& args,
                                     const RowFunc& on_row, Mode mode,
                                     const std::source_location& loc, bool cached = false) {
  const auto runOn = [&](Connection& conn) {
    return cached ? runCached(conn, sql, args, on_row, loc)
                  : run(conn, sql, args, &on_row, mode, loc);
  };
  if (t_read.impl == &impl) {
    auto out = runOn(*t_read.conn);
    if (!out) return std::unexpected(out.error());
    return out->rows;
  }
  const auto start = std::chrono::steady_clock::now();
  auto conn = impl.acquire();
  if (!conn) return std::unexpected(failEarly(impl, start, sql, args, conn.error(), loc));
  ConnLease lease(impl, std::move(*conn));
  auto out = runOn(*lease);
  if (!out) return std::unexpected(out.error());
  return out->rows;
}

}  // namespace

utils::Result<int64_t> Handle::Query(std::string_view sql, const Args& args, const RowFunc& on_row,
                                     std::source_location loc) {
  return readStatement(*impl_, sql, args, on_row, Mode::Query, loc);
}

utils::Result<int64_t> Handle::QueryCached(std::string_view sql, const Args& args,
                                           const RowFunc& on_row, std::source_location loc) {
  return readStatement(*impl_, sql, args, on_row, Mode::Query, loc, true);
}

utils::Result<int64_t> Handle::QueryFirst(std::string_view sql, const Args& args,
                                          const RowFunc& on_row, std::source_location loc) {
  return readStatement(*impl_, sql, args, on_row, Mode::QueryFirst, loc);
}

utils::Result<ExecResult> Handle::Exec(std::string_view sql, const Args& args,
                                       std::source_location loc) {
  ExecResult result;
  auto ok = Transaction(
      [&](Tx& tx) -> utils::Result<void> {
        auto out = tx.Exec(sql, args, loc);
        if (!out) return std::unexpected(out.error());
        result = *out;
        return {};
      },
      loc);
  if (!ok) return std::unexpected(ok.error());
  return result;
}

namespace {

// Ends a read transaction; a failed statement may already have ended it.
void finishRead(Connection& conn) {
  if (sqlite3_get_autocommit(conn.get())) return;
  if (!conn.Control("COMMIT")) (void)conn.Control("ROLLBACK");
}

// Ends the read transaction of this thread on `impl`, if one is open, before a write.
void endReadTransaction(Handle::Impl& impl) {
  if (t_read.impl != &impl) return;
  finishRead(*t_read.conn);
  t_read = {};
}

}  // namespace

namespace {

// With `bulk`, each lock wait gets the connection's full busy timeout; otherwise all waits of
// the transaction share one. With `commit` false a successful `fn` is rolled back.
utils::Result<void> runTransaction(Handle::Impl& impl,
                                   const std::function<utils::Result<void>(Tx&)>& fn, bool bulk,
                                   bool commit, const std::source_location& loc,
                                   Tx (*make_tx)(Connection*)) {
  endReadTransaction(impl);
  auto fail = [&](const DbError& err) -> utils::Result<void> {
    logError(impl, err.message, loc);
    return std::unexpected(err);
  };
  if (t_in_write) return fail(otherError(kNestedWriteMessage));
  // Writers queue here rather than in SQLite's busy handler. The wait counts against the
  // busy timeout, so while another process holds the database every write still gives up
  // after one timeout instead of after all the writes queued before it: once the budget is
  // spent the transaction runs without the lock and SQLite answers at once, "database is
  // locked" when the database is still held.
  const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
  const WriterTurn turn(impl.writer, deadline);
  letWaitingReadersIn(impl, deadline);
  WriterFlag flag;
  auto conn = impl.acquire();
  if (!conn) return fail(conn.error());
  ConnLease lease(impl, std::move(*conn));
  std::optional<BusyBudget> budget;
  if (!bulk) budget.emplace(*lease, deadline);
  TxGuard guard(*lease);  // destroyed (rolled back) before the lease returns the connection
  if (auto begun = guard.Begin(); !begun) return fail(begun.error());
  Tx tx = make_tx(lease.get());
  if (auto ok = fn(tx); !ok) return std::unexpected(ok.error());
  if (!commit) return {};  // the guard rolls back
  if (auto committed = guard.Commit(); !committed) return fail(committed.error());
  return {};
}

}  // namespace

Tx Handle::makeTx(Connection* conn) { return Tx(conn); }

utils::Result<void> Handle::Transaction(const std::function<utils::Result<void>(Tx&)>& fn,
                                        std::source_location loc) {
  return runTransaction(*impl_, fn, false, true, loc, &Handle::makeTx);
}

utils::Result<void> Handle::BulkTransaction(const std::function<utils::Result<void>(Tx&)>& fn,
                                            bool commit, std::source_location loc) {
  return runTransaction(*impl_, fn, true, commit, loc, &Handle::makeTx);
}

// ---- ReadTransaction ----

ReadTransaction::ReadTransaction(Handle* handle) {
  if (handle == nullptr || t_read.impl != nullptr) return;  // none, or one already open
  Handle::Impl& impl = handle->impl();
  auto conn = impl.acquire();
  if (!conn) return;  // the reads fail on their own, each with its log entry
  // Deferred: the first read takes the shared lock, and keeps it until the end.
  if (!(*conn)->Control("BEGIN")) {
    impl.release(std::move(*conn));
    return;
  }
  impl_ = &impl;
  conn_ = std::move(*conn);
  t_read = {impl_, conn_.get()};
}

ReadTransaction::~ReadTransaction() {
  if (!conn_) return;
  if (t_read.conn == conn_.get()) t_read = {};
  finishRead(*conn_);
  impl_->release(std::move(conn_));
}

utils::Result<void> Handle::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    idle.swap(impl_->idle);
  }
  idle.clear();
  return {};
}

void Handle::SetSlowThreshold(std::chrono::nanoseconds threshold) {
  impl_->slow_ns.store(threshold.count(), std::memory_order_relaxed);
}

void Handle::LogError(std::string_view message, std::source_location loc) {
  logError(*impl_, message, loc);
}

void Handle::SetStatementLog(bool on) { impl_->statement_log.store(on, std::memory_order_relaxed); }

namespace {

OpenResult openHandle(const std::string& path, bool existing) {
  // SQLite's memory statistics take a global mutex on every allocation, which serialized
  // concurrent readers; nothing here reads them.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  OpenResult result;
  result.handle = std::make_unique<Handle>(std::make_unique<Handle::Impl>(path));
  Handle::Impl& impl = result.handle->impl();
  if (existing) {
    impl.create.store(false, std::memory_order_relaxed);
    impl.existing_only = true;
  }
  auto conn = impl.acquire();
  if (!conn) {
    result.error = conn.error();
    return result;
  }
  // The file exists now: should it vanish while serving, no empty one is made in its place.
  impl.create.store(false, std::memory_order_relaxed);
  ConnLease lease(impl, std::move(*conn));
  // The version query proves the connection answers; it is not part of the statement log.
  if (const int rc =
          sqlite3_exec((*lease).get(), "select sqlite_version()", nullptr, nullptr, nullptr);
      rc != SQLITE_OK) {
    result.error = (*lease).Fail(rc);
  }
  return result;
}

}  // namespace

OpenResult Open(const std::string& path) { return openHandle(path, false); }

OpenResult OpenExisting(const std::string& path) { return openHandle(path, true); }

utils::Result<std::optional<std::string>> Handle::QuickCheck() {
  auto conn = impl_->acquire();
  if (!conn) return std::unexpected(conn.error());
  ConnLease lease(*impl_, std::move(*conn));
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2((*lease).get(), "PRAGMA quick_check", -1, &raw, nullptr);
  StmtPtr stmt(raw);
  // A file too damaged to be checked is reported as its first problem.
  if (rc != SQLITE_OK) return std::optional<std::string>((*lease).Fail(rc).message);
  rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) return std::optional<std::string>((*lease).Fail(rc).message);
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
  std::string_view report = text != nullptr ? text : "";
  if (report == "ok") return std::optional<std::string>();
  // One row may hold several problems, one a line, after a line naming the schema.
  if (report.starts_with("*** "))
    report.remove_prefix(std::min(report.size(), report.find('\n') + 1));
  return std::optional<std::string>(report.substr(0, report.find('\n')));
}

}  // namespace database

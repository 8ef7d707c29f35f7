#pragma once

// Private to the data layer: one SQLite connection of the pool, its prepared statements and
// kept results, and running one statement on it (connection.cpp). The pool that hands the
// connections out, one thread at a time, is Handle::Impl (pool.cpp).

#include <sqlite3.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "internal/database/db.h"
#include "internal/database/result_cache.h"

namespace database {

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using SqlitePtr = std::unique_ptr<sqlite3, SqliteCloser>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

constexpr size_t kMaxCachedStatements = 128;

// The busy timeout of every connection; a write also waits at most this long in total for
// the in-process writer lock and SQLite's locks together.
constexpr std::chrono::milliseconds kBusyTimeout{kBusyTimeoutMs};

DbError errorFrom(sqlite3* db, int rc);
// Failures after which a connection is not trusted again: the file turned read-only, was
// replaced or removed, or reads back damaged. A fresh connection sees the file as it is now.
bool isFileFault(int rc);
DbError otherError(std::string_view message);
int bindArg(sqlite3_stmt* stmt, int index, const Arg& arg);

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

// Raises the commit count of `impl` (see "Result cache"); its current value.
void noteCommit(Handle::Impl* impl);
uint64_t commitCount(const Handle::Impl& impl);

// Counts the readers of `impl` that are waiting for SQLite's shared lock.
void readerWaiting(Handle::Impl* impl, int delta);
// A waiting reader's pause between tries; a writer handing over the file wakes it early.
void readerPause(Handle::Impl* impl, std::chrono::microseconds pause);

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
                                                         bool read_only_ok = false);

  sqlite3* get() const { return db_.get(); }

  // Waits for SQLite's locks up to `budget` per lock, polling every millisecond. SQLite's own
  // timeout handler sleeps in steps growing to 100 ms, so under a steady stream of commits a
  // waiting reader kept waking into the next commit and ran out of time.
  void SetBusyBudget(std::chrono::milliseconds budget) {
    busy_.budget = budget;
    sqlite3_busy_handler(db_.get(), &Connection::busyWait, &busy_);
  }
  Handle::Impl* owner() const { return owner_; }
  // Marks the connection as used by a holder of the writer lock, whose lock waits are not
  // those of a reader (see the reader hand-over in pool.cpp).
  void SetWriter(bool writer) { busy_.writer = writer; }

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

  // Debug builds check that the pool hands a connection out once at a time (Lend, Return)
  // and that it is used by one thread at a time: each use (a statement, BEGIN, COMMIT) marks
  // the connection with its thread while it runs. Its holder (a lease, a read transaction)
  // may move from thread to thread between uses, as a session does.
  void Lend() {
#ifndef NDEBUG
    const bool was = lent_.exchange(true);
    assert(!was && "connection handed out while another holder has it");
    (void)was;
#endif
  }
  void Return() {
#ifndef NDEBUG
    assert(user_.load() == std::thread::id{} && "connection returned while in use");
    const bool was = lent_.exchange(false);
    assert(was && "connection returned that was not handed out");
    (void)was;
#endif
  }
  // One use of the connection by this thread; a use nested in one of the same thread (a
  // cached query that runs its statement) is part of it.
  class InUse {
   public:
    explicit InUse(Connection& conn) : conn_(conn) {
#ifndef NDEBUG
      assert(conn_.lent_.load() && "connection used while not handed out");
      std::thread::id none{};
      outer_ = conn_.user_.compare_exchange_strong(none, std::this_thread::get_id());
      assert((outer_ || none == std::this_thread::get_id()) &&
             "connection used by two threads at once");
#else
      (void)conn_;
      (void)outer_;
#endif
    }
    ~InUse() {
#ifndef NDEBUG
      if (outer_) conn_.user_.store(std::thread::id{});
#endif
    }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;

   private:
    Connection& conn_;
    bool outer_ = false;
  };

  // BEGIN/COMMIT/ROLLBACK: part of the transaction, not statements of the application.
  // The commit of a write transaction is counted once it has ended, whatever its outcome.
  utils::Result<void> Control(const char* sql) {
    const InUse in_use(*this);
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
    bool writer = false;   // the connection's user holds the writer lock: not a waiting reader
  };

  // The busy handler; defined with the reader hand-over (pool.cpp).
  static int busyWait(void* arg, int attempt);

  SqlitePtr db_;
  Handle::Impl* owner_;
#ifndef NDEBUG
  std::atomic<bool> lent_{false};
  std::atomic<std::thread::id> user_{};
#endif
  bool broken_ = false;
  BusyState busy_;
  std::unordered_map<std::string, StmtPtr, StringHash, std::equal_to<>> cache_;
  StmtPtr data_version_;  // prepared on first use
  ResultCache results_;
};

enum class Mode { Query, QueryFirst, Exec };

struct Outcome {
  int64_t rows = 0;
  ExecResult exec;
};

// Logs a statement that failed before it could run.
DbError failEarly(const Handle::Impl& impl, std::chrono::steady_clock::time_point start,
                  std::string_view sql, const Args& args, DbError err,
                  const std::source_location& loc);
// With `keep`, the rows are copied into it as they are read; with `logged` false the statement
// writes no log entry, whatever its outcome.
utils::Result<Outcome> run(Connection& conn, std::string_view sql, const Args& args,
                           const RowFunc* on_row, Mode mode, const std::source_location& loc,
                           KeptResult* keep = nullptr, bool logged = true);
// A Query answered from the connection's kept results when the file is unchanged since they
// were read, else run and kept (see "Result cache").
utils::Result<Outcome> runCached(Connection& conn, std::string_view sql, const Args& args,
                                 const RowFunc& on_row, const std::source_location& loc);
// A Query whose rows are counted by group (Session::QueryCounted), the counts kept and
// answered from the connection's kept results as runCached keeps rows.
utils::Result<bool> runCounted(Connection& conn, std::string_view sql, const Args& args,
                               const GroupFunc& group, const GroupCountFunc& on_group,
                               const std::source_location& loc);

}  // namespace database

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string_view>

#include "internal/database/db.h"
#include "internal/utils/result.h"

namespace database {

// What a session carries from one statement to the next; only the data layer's pool reads
// and writes it.
struct SessionState {
  // The connection of the session's open read transaction (owned by that ReadTransaction),
  // or null: reading statements run on it while it is set.
  Connection* read = nullptr;
  // Set while a transaction of the session holds the writer lock, so that a write nested in
  // it fails instead of waiting for itself.
  bool in_write = false;
  // The connection of the session's PinnedConnection (owned by it), or null: while it is set,
  // every statement and transaction of the session runs on it.
  Connection* pinned = nullptr;
};

// The statements of one request, or of one task of a tool, on a Handle. Every data-layer
// function takes the session it runs on as its first parameter (or the Tx of the transaction
// it is part of). Its statements are implemented with the pool (pool.cpp).
//
// Ownership and threads: a Session refers to its Handle, which must outlive it, and owns
// nothing but its state, so it is cheap to make: a handler makes one per request from the
// Handle it was given. It is used by one thread at a time and never by two at once; between
// statements it may move to another thread, its read transaction with it. Concurrent work
// (another request, the notifier's worker, a test's threads) uses a session of its own.
class Session {
 public:
  explicit Session(Handle& handle) : handle_(handle) {}
  // A ReadTransaction opened on the session must have ended (debug builds check it).
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Handle& handle() const { return handle_; }

  // A reading statement; `on_row` is called once per row. Returns the number of rows. Inside
  // the session's read transaction it runs on that transaction's connection.
  utils::Result<int64_t> Query(std::string_view sql, const Args& args, const RowFunc& on_row,
                               std::source_location loc = std::source_location::current());
  // As Query, but the rows may come from the connection's cache of recent results: only when
  // nothing was committed to the file since they were read (see "Result cache" in
  // result_cache.h). For costly aggregates with small results; logged exactly as Query logs
  // them.
  utils::Result<int64_t> QueryCached(std::string_view sql, const Args& args, const RowFunc& on_row,
                                     std::source_location loc = std::source_location::current());
  // A reading statement whose rows are counted here by group instead of by a GROUP BY, which
  // makes SQLite sort every row: `group` writes each row's group into its key. The counts go
  // to `on_group` in ascending order of their keys and are kept as QueryCached keeps rows
  // (same rules), the statement logged with the rows it gave. When `group` cannot tell a
  // row's group it returns false: then `on_group` is not called, the result is false, and the
  // caller runs its grouped statement instead.
  utils::Result<bool> QueryCounted(std::string_view sql, const Args& args, const GroupFunc& group,
                                   const GroupCountFunc& on_group,
                                   std::source_location loc = std::source_location::current());
  // A reading statement that writes no statement-log entry, for a look-up that stands in for
  // another (see LogAs). Runs only inside the session's read transaction or on its pinned
  // connection; elsewhere it fails at once, unlogged too.
  utils::Result<int64_t> QueryQuiet(std::string_view sql, const Args& args, const RowFunc& on_row);
  // Writes the statement-log entry of `sql` with `args` and `rows`, timed from `start`: the
  // entry of a statement whose answer a QueryQuiet look-up gave instead.
  void LogAs(std::string_view sql, const Args& args, int64_t rows,
             std::chrono::steady_clock::time_point start,
             std::source_location loc = std::source_location::current());
  // As Query, but no row at all is DbError::NotFound (and logged as a failed statement).
  utils::Result<int64_t> QueryFirst(std::string_view sql, const Args& args, const RowFunc& on_row,
                                    std::source_location loc = std::source_location::current());
  // One writing statement in a transaction of its own.
  utils::Result<ExecResult> Exec(std::string_view sql, const Args& args,
                                 std::source_location loc = std::source_location::current());
  // Several statements in one transaction: committed when `fn` succeeds, else rolled back.
  // Writes queue on the handle's one in-process lock; inside `fn`, write through `tx` only (a
  // nested Exec or Transaction on this session fails at once instead of waiting for itself).
  // A write ends the session's read transaction first.
  utils::Result<void> Transaction(const std::function<utils::Result<void>(Tx&)>& fn,
                                  std::source_location loc = std::source_location::current());
  // A long transaction for the admin tool's bulk commands: every lock wait gets the whole
  // busy timeout (a request's transaction shares one timeout among all its waits), and with
  // `commit` false it is rolled back when `fn` succeeds (a dry run that sees its own writes).
  utils::Result<void> BulkTransaction(const std::function<utils::Result<void>(Tx&)>& fn,
                                      bool commit,
                                      std::source_location loc = std::source_location::current());
  // A transaction for statements that write only the TEMP tables of the session's pinned
  // connection (and read anything): a deferred BEGIN outside the writer queue, which takes
  // no lock on the database file until a statement reads it (then a shared one, until the
  // end), so that writers in this and other processes go on meanwhile. Fails at once on a
  // session without a PinnedConnection, since TEMP tables live on one connection. Each
  // lock wait gets the whole busy timeout, as in BulkTransaction; with `commit` false it is
  // rolled back when `fn` succeeds.
  utils::Result<void> TempTransaction(const std::function<utils::Result<void>(Tx&)>& fn,
                                      bool commit = true,
                                      std::source_location loc = std::source_location::current());
  // Writes an error message entry to the handle's statement log.
  void LogError(std::string_view message,
                std::source_location loc = std::source_location::current());

 private:
  friend class ReadTransaction;
  friend class PinnedConnection;
  static Tx makeTx(Connection* conn) { return Tx(conn); }

  Handle& handle_;
  SessionState state_;
};

// The reads of one request in one read transaction: while it lives, the reading statements of
// `session` share one connection, one shared lock and one consistent state of the file.
// BEGIN and COMMIT are not statement-log entries; every statement still is. A write through
// the session ends it first (its shared lock would keep the write from committing), and later
// reads run on their own again. Other sessions, on any thread, are not affected. A second one
// on a session that has one open does nothing; on a closed handle it does nothing either.
// It must end before its session, and is used like the session: one thread at a time.
class ReadTransaction {
 public:
  explicit ReadTransaction(Session& session);
  ~ReadTransaction();
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  Session* session_ = nullptr;
  std::unique_ptr<Connection> conn_;
};

// One connection for every statement and transaction of a session while it lives, so that
// TEMP tables made in one transaction are there in the next (the admin tool's imports stage
// an export in them, then write it in many short transactions). It must end before its
// session, after every transaction in it; a ReadTransaction is not used with it. When no
// connection can be had, held() is false and the session works as without it.
class PinnedConnection {
 public:
  explicit PinnedConnection(Session& session);
  ~PinnedConnection();
  PinnedConnection(const PinnedConnection&) = delete;
  PinnedConnection& operator=(const PinnedConnection&) = delete;

  bool held() const { return session_.state_.pinned != nullptr; }

 private:
  Session& session_;
  std::unique_ptr<Connection> conn_;
};

}  // namespace database

// The pool of connections behind a Handle, its writer lock, the reader hand-over, the
// transactions and ReadTransaction.
//
// Who owns what. A Handle owns its Impl; the Impl owns the idle connections, and a connection
// taken from it (acquire) is owned by whoever took it (a ConnLease for one operation, a
// ReadTransaction for one request's session) until it goes back (release) or is closed. Each
// connection owns its SQLite handle, its prepared statements and its kept results (connection.h,
// result_cache.h); the statement log (statement_log.cpp) owns nothing but each thread's entry
// buffer.
//
// One thread at a time. A connection has one holder between acquire() and release(), and is
// used by one thread at a time; it is opened without SQLite's per-call mutex on the strength
// of that (debug builds check it: Connection::Lend/Return/InUse). Safe to share between
// threads: the Handle and its Impl (the idle list under `mu`, the flags and counters atomic,
// the writer queue and the hand-over under their own mutexes). Not safe to share: a
// Connection, a Tx, a Row, a Session and its ReadTransaction (one thread at a time; a session
// may move between threads from one statement to the next).
//
// Which connection a statement runs on. A session's reading statement runs on the
// connection of the session's read transaction when one is open (SessionState::read), else
// on a connection leased for that statement alone; a write leases one for its transaction,
// after ending the session's read transaction. Nothing of this is kept per thread.
//
// The writer lock. Writes of this process queue on one in-process lock (`writer`, a FIFO
// WriterQueue) rather than in SQLite's busy handler: a writer waits its turn in arrival order,
// at most until its deadline (the busy timeout), and then takes SQLite's locks with what is
// left of it. A session holding the lock is marked (SessionState::in_write), so a write nested
// in its transaction fails instead of waiting for itself; its connections are marked too
// (Connection::SetWriter), so their lock waits do not count as a waiting reader's.
//
// The reader hand-over. Readers that found the file locked count themselves as waiting
// (readers_waiting) while they poll in the busy handler. A writer that has its turn first
// wakes them (hand_over) and gives them up to kReaderHandOver to take their shared locks
// before it takes the file, so a stream of commits cannot keep readers out until their busy
// timeout.

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/database/connection.h"
#include "internal/database/db.h"
#include "internal/database/session.h"
#include "internal/database/statement_log.h"
#include "internal/database/writer_queue.h"
#include "internal/utils/cpus.h"
#include "internal/utils/log_escape.h"
#include "internal/utils/logging.h"
#include "internal/utils/thread_annotations.h"

namespace database {

namespace {

using namespace std::chrono_literals;

// Idle connections kept for reuse: one per core, counted when the handle is made. Opening a
// connection costs a file open and a schema parse, so a pool of two made every concurrent
// reader beyond the second reopen.
size_t maxIdleConnections() { return std::max<size_t>(2, utils::UsableCpus()); }
constexpr std::chrono::nanoseconds kSlowThreshold = 200ms;
constexpr std::string_view kClosedMessage = "database is closed";
constexpr std::string_view kNestedWriteMessage =
    "a write was started inside a transaction of the same session";
constexpr std::string_view kNotPinnedMessage =
    "a transaction on TEMP tables needs a session with a pinned connection";

// How long a writer of this process lets readers that found the file locked take their
// shared lock before it takes the file itself.
constexpr std::chrono::milliseconds kReaderHandOver = 10ms;

}  // namespace

int Connection::busyWait(void* arg, int attempt) {
  auto* state = static_cast<BusyState*>(arg);
  const auto now = std::chrono::steady_clock::now();
  if (attempt == 0) {
    state->start = now;
    if (!state->writer && !state->counted && state->owner != nullptr) {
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

// The pool. A connection has exactly one holder between acquire() and release(): the idle list
// hands each one out once, a session's read transaction keeps its connection for that session
// alone, and no statement outlives the lease it ran under. The connections are opened without
// SQLite's per-call mutex on the strength of this and of a session's one-thread-at-a-time
// rule; debug builds check both (Connection::Lend/Return/InUse).
struct Handle::Impl {
  explicit Impl(std::string p) : path(std::move(p)), max_idle(maxIdleConnections()) {}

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
        const utils::MutexLock lock(mu);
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
    const utils::MutexLock lock(mu);
    if (!closed && idle.size() < max_idle) idle.push_back(std::move(conn));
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
  const size_t max_idle;  // idle connections kept for reuse
  // Only the first connection may create the file; later ones report it missing instead.
  std::atomic<bool> create{true};
  std::atomic<bool> open_failing{false};
  // Set by OpenExisting before the handle is shared: never create, accept read-only files.
  bool existing_only = false;
  utils::Mutex mu;
  std::vector<std::unique_ptr<Connection>> idle WF_GUARDED_BY(mu);
  bool closed WF_GUARDED_BY(mu) = false;
  WriterQueue writer;
  std::atomic<int> readers_waiting{0};
  utils::Mutex hand_over_mu;  // guards no field: only the wake-up of hand_over
  std::condition_variable hand_over;
  std::atomic<int64_t> slow_ns{kSlowThreshold.count()};
  std::atomic<bool> statement_log{true};
  // Commits of write transactions on this handle's connections that have ended (see
  // "Result cache"). Per handle: a connection's own commits are the ones its data_version
  // misses, and every connection belongs to one handle.
  std::atomic<uint64_t> commits{0};
};

bool statementLogOn(const Handle::Impl& impl) {
  return impl.statement_log.load(std::memory_order_relaxed);
}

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
  utils::MutexLock lock(impl->hand_over_mu);
  lock.WaitFor(impl->hand_over, pause);
}

std::chrono::nanoseconds slowThreshold(const Handle::Impl& impl) {
  return std::chrono::nanoseconds(impl.slow_ns.load(std::memory_order_relaxed));
}

namespace {

void letWaitingReadersIn(Handle::Impl& impl, std::chrono::steady_clock::time_point deadline) {
  if (impl.readers_waiting.load(std::memory_order_acquire) == 0) return;
  {
    const utils::MutexLock lock(impl.hand_over_mu);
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

// Marks a session as holding the writer lock.
class WriterFlag {
 public:
  explicit WriterFlag(SessionState& state) : state_(state) { state_.in_write = true; }
  WriterFlag(const WriterFlag&) = delete;
  WriterFlag& operator=(const WriterFlag&) = delete;
  ~WriterFlag() { state_.in_write = false; }

 private:
  SessionState& state_;
};

// Marks a connection as used by a holder of the writer lock while it lives.
class WriterConnection {
 public:
  WriterConnection(Connection& conn, bool writer) : conn_(conn), writer_(writer) {
    if (writer_) conn_.SetWriter(true);
  }
  WriterConnection(const WriterConnection&) = delete;
  WriterConnection& operator=(const WriterConnection&) = delete;
  ~WriterConnection() {
    if (writer_) conn_.SetWriter(false);
  }

 private:
  Connection& conn_;
  bool writer_;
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
  utils::Result<void> Begin(bool immediate = true) {
    // IMMEDIATE takes the write lock at once, through the busy handler: a deferred BEGIN
    // that reads first fails at once with "database is locked" when it later needs to write
    // while another process holds the file. Only a transaction that writes TEMP tables alone
    // begins deferred.
    auto ok = conn_.Control(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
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

}  // namespace

// ---- Handle ----

Handle::Handle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Handle::~Handle() = default;

namespace {

// A reading statement of a session: on its read transaction's connection when one is open,
// else on a connection leased for the statement.
// `run_on(Connection&)` runs it and gives its result.
template <typename RunOn>
auto onReadConnection(Handle::Impl& impl, const SessionState& state, std::string_view sql,
                      const Args& args, const std::source_location& loc, const RunOn& run_on)
    -> decltype(run_on(std::declval<Connection&>())) {
  if (state.read != nullptr) return run_on(*state.read);
  if (state.pinned != nullptr) return run_on(*state.pinned);
  const auto start = std::chrono::steady_clock::now();
  auto conn = impl.acquire();
  if (!conn) return std::unexpected(failEarly(impl, start, sql, args, conn.error(), loc));
  ConnLease lease(impl, std::move(*conn));
  const WriterConnection writer(*lease, state.in_write);
  return run_on(*lease);
}

utils::Result<int64_t> readStatement(Handle::Impl& impl, const SessionState& state,
                                     std::string_view sql, const Args& args, const RowFunc& on_row,
                                     Mode mode, const std::source_location& loc,
                                     bool cached = false) {
  auto out = onReadConnection(impl, state, sql, args, loc, [&](Connection& conn) {
    return cached ? runCached(conn, sql, args, on_row, loc)
                  : run(conn, sql, args, &on_row, mode, loc);
  });
  if (!out) return std::unexpected(out.error());
  return out->rows;
}

}  // namespace

// ---- Session ----

Session::~Session() {
  assert(state_.read == nullptr && "session ended before its read transaction");
}

utils::Result<int64_t> Session::Query(std::string_view sql, const Args& args, const RowFunc& on_row,
                                      std::source_location loc) {
  return readStatement(handle_.impl(), state_, sql, args, on_row, Mode::Query, loc);
}

utils::Result<int64_t> Session::QueryCached(std::string_view sql, const Args& args,
                                            const RowFunc& on_row, std::source_location loc) {
  return readStatement(handle_.impl(), state_, sql, args, on_row, Mode::Query, loc, true);
}

utils::Result<bool> Session::QueryCounted(std::string_view sql, const Args& args,
                                          const GroupFunc& group, const GroupCountFunc& on_group,
                                          std::source_location loc) {
  return onReadConnection(handle_.impl(), state_, sql, args, loc, [&](Connection& conn) {
    return runCounted(conn, sql, args, group, on_group, loc);
  });
}

utils::Result<int64_t> Session::QueryQuiet(std::string_view sql, const Args& args,
                                           const RowFunc& on_row) {
  Connection* conn = state_.read != nullptr ? state_.read : state_.pinned;
  if (conn == nullptr) return std::unexpected(DbError{DbError::Code::Other, "no read transaction"});
  auto out =
      run(*conn, sql, args, &on_row, Mode::Query, std::source_location::current(), nullptr, false);
  if (!out) return std::unexpected(out.error());
  return out->rows;
}

void Session::LogAs(std::string_view sql, const Args& args, int64_t rows,
                    std::chrono::steady_clock::time_point start, std::source_location loc) {
  const Handle::Impl& impl = handle_.impl();
  logStatement(impl, std::chrono::steady_clock::now() - start, slowThreshold(impl), rows, sql, args,
               nullptr, loc);
}

utils::Result<int64_t> Session::QueryFirst(std::string_view sql, const Args& args,
                                           const RowFunc& on_row, std::source_location loc) {
  return readStatement(handle_.impl(), state_, sql, args, on_row, Mode::QueryFirst, loc);
}

utils::Result<ExecResult> Session::Exec(std::string_view sql, const Args& args,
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

// Ends the session's read transaction, if one is open, before a write. Its connection stays
// with the ReadTransaction, which gives it back when it ends.
void endReadTransaction(SessionState& state) {
  if (state.read == nullptr) return;
  finishRead(*state.read);
  state.read = nullptr;
}

}  // namespace

namespace {

// With `bulk`, each lock wait gets the connection's full busy timeout; otherwise all waits of
// the transaction share one. With `commit` false a successful `fn` is rolled back.
utils::Result<void> runTransaction(Handle::Impl& impl, SessionState& state,
                                   const std::function<utils::Result<void>(Tx&)>& fn, bool bulk,
                                   bool commit, const std::source_location& loc,
                                   Tx (*make_tx)(Connection*)) {
  endReadTransaction(state);
  auto fail = [&](const DbError& err) -> utils::Result<void> {
    logError(impl, err.message, loc);
    return std::unexpected(err);
  };
  if (state.in_write) return fail(otherError(kNestedWriteMessage));
  // Writers queue here rather than in SQLite's busy handler. The wait counts against the
  // busy timeout, so while another process holds the database every write still gives up
  // after one timeout instead of after all the writes queued before it: once the budget is
  // spent the transaction runs without the lock and SQLite answers at once, "database is
  // locked" when the database is still held.
  const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
  const WriterTurn turn(impl.writer, deadline);
  letWaitingReadersIn(impl, deadline);
  const WriterFlag flag(state);
  std::optional<ConnLease> lease;
  Connection* conn = state.pinned;
  if (conn == nullptr) {
    auto acquired = impl.acquire();
    if (!acquired) return fail(acquired.error());
    lease.emplace(impl, std::move(*acquired));
    conn = lease->get();
  }
  const WriterConnection writer(*conn, true);
  std::optional<BusyBudget> budget;
  if (!bulk) budget.emplace(*conn, deadline);
  TxGuard guard(*conn);  // destroyed (rolled back) before the lease returns the connection
  if (auto begun = guard.Begin(); !begun) return fail(begun.error());
  Tx tx = make_tx(conn);
  if (auto ok = fn(tx); !ok) return std::unexpected(ok.error());
  if (!commit) return {};  // the guard rolls back
  if (auto committed = guard.Commit(); !committed) return fail(committed.error());
  return {};
}

}  // namespace

utils::Result<void> Session::Transaction(const std::function<utils::Result<void>(Tx&)>& fn,
                                         std::source_location loc) {
  return runTransaction(handle_.impl(), state_, fn, false, true, loc, &Session::makeTx);
}

utils::Result<void> Session::BulkTransaction(const std::function<utils::Result<void>(Tx&)>& fn,
                                             bool commit, std::source_location loc) {
  return runTransaction(handle_.impl(), state_, fn, true, commit, loc, &Session::makeTx);
}

utils::Result<void> Session::TempTransaction(const std::function<utils::Result<void>(Tx&)>& fn,
                                             bool commit, std::source_location loc) {
  Handle::Impl& impl = handle_.impl();
  endReadTransaction(state_);
  auto fail = [&](const DbError& err) -> utils::Result<void> {
    logError(impl, err.message, loc);
    return std::unexpected(err);
  };
  if (state_.in_write) return fail(otherError(kNestedWriteMessage));
  if (state_.pinned == nullptr) return fail(otherError(kNotPinnedMessage));
  // Marked as a write only so that a write nested in it fails at once.
  const WriterFlag flag(state_);
  TxGuard guard(*state_.pinned);
  if (auto begun = guard.Begin(false); !begun) return fail(begun.error());
  Tx tx = makeTx(state_.pinned);
  if (auto ok = fn(tx); !ok) return std::unexpected(ok.error());
  if (!commit) return {};
  if (auto committed = guard.Commit(); !committed) return fail(committed.error());
  return {};
}

void Session::LogError(std::string_view message, std::source_location loc) {
  handle_.LogError(message, loc);
}

// ---- PinnedConnection ----

PinnedConnection::PinnedConnection(Session& session) : session_(session) {
  if (session.state_.pinned != nullptr) return;  // the outer one keeps it
  auto conn = session.handle().impl().acquire();
  if (!conn) return;  // statements then fail or run on their own, each with its log entry
  conn_ = std::move(*conn);
  session.state_.pinned = conn_.get();
}

PinnedConnection::~PinnedConnection() {
  if (!conn_) return;
  session_.state_.pinned = nullptr;
  session_.handle().impl().release(std::move(conn_));
}

// ---- ReadTransaction ----

ReadTransaction::ReadTransaction(Session& session) {
  if (session.state_.read != nullptr) return;  // one already open on this session
  Handle::Impl& impl = session.handle().impl();
  auto conn = impl.acquire();
  if (!conn) return;  // the reads fail on their own, each with its log entry
  // Deferred: the first read takes the shared lock, and keeps it until the end.
  if (!(*conn)->Control("BEGIN")) {
    impl.release(std::move(*conn));
    return;
  }
  session_ = &session;
  conn_ = std::move(*conn);
  session.state_.read = conn_.get();
}

ReadTransaction::~ReadTransaction() {
  if (!conn_) return;
  // A write through the session may have ended it already.
  if (session_->state_.read == conn_.get()) session_->state_.read = nullptr;
  finishRead(*conn_);
  session_->handle().impl().release(std::move(conn_));
}

utils::Result<void> Handle::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    const utils::MutexLock lock(impl_->mu);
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
  // No bulk page-cache allocation per cache: every temporary B-tree of a statement (sorters,
  // IN lists, window partitions) made one of about 85 KiB and freed it, and each free gave
  // the heap top back to the system (brk or madvise, a TLB flush on every CPU of the
  // process). Pages are then taken from the allocator one at a time, as they are needed.
  sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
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

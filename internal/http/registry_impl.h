#pragma once

// The open connections as the whole server sees them: the connection cap and the budget of
// answers that slow readers hold back. Private to internal/http.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/http/net_impl.h"
#include "internal/utils/thread_annotations.h"

namespace http::detail {

// How often the write budget is checked, and how many checks a stalled writer's progress (the
// bytes its reader acknowledged) is measured over.
inline constexpr auto kWriteBudgetTick = std::chrono::milliseconds(100);
inline constexpr size_t kWriteRateSamples = 10;

// One open connection, as the registry sees it. `socket` is touched only on `executor` (the
// connection's I/O thread); the atomics are read by other threads to choose whom to close.
struct Conn {
  explicit Conn(asio::any_io_executor ex) : executor(std::move(ex)) {}
  const asio::any_io_executor executor;
  tcp::socket* socket = nullptr;  // on executor only; null before and after the session
  bool killed = false;            // on executor only
  std::atomic<int64_t> last_activity{nowNanos()};
  std::atomic<bool> idle{true};    // waiting for the first byte of a request
  std::atomic<bool> busy{false};   // its request is being handled
  std::atomic<size_t> written{0};  // bytes of the stalled answer handed to the socket so far
  // Bytes of the stalled answer the reader has acknowledged: `written` less what still waits
  // in the socket's send queue, sampled on the connection's thread at each budget check.
  std::atomic<size_t> acked{0};
  std::atomic<int64_t> write_started{0};
  // Guarded by Registry::mu_.
  size_t index = 0;  // place in the registry's list
  bool doomed = false;
  size_t write_held = 0;
  bool write_evicted = false;
  size_t writer_index = 0;  // place in the registry's list of stalled writers
  // The last samples of `acked`, one per budget check, oldest first: the rate is measured
  // over them. The first is taken after the first check after the answer began, so what the
  // reader's socket buffers took at once does not count as reading.
  struct Sample {
    int64_t at;
    size_t acked;
  };
  std::array<Sample, kWriteRateSamples> samples{};
  size_t sample_count = 0;
  bool sampling = false;  // a sample was asked for since the answer began
};

// How killConn closes: an orderly shutdown, or a reset that drops what the send queue holds.
enum class CloseMode { kOrderly, kReset };

// Closes the connection on its own thread; a no-op once its session has ended. An abortive
// close (`CloseMode::kReset`) drops what the send queue still holds instead of leaving it to the
// kernel.
void killConn(const std::shared_ptr<Conn>& conn, CloseMode mode);

// On the connection's thread: the bytes of the stalled answer its reader acknowledged so far.
void sampleAcked(Conn& conn);

// Takes a new sample from any thread; it is ready by the next check.
void sampleAcked(const std::shared_ptr<Conn>& conn);

// Every open connection, the connection cap and the budget of answers that slow readers
// hold back. Thread-safe; one per server.
class Registry {
 public:
  Registry(size_t cap, size_t write_budget, std::chrono::milliseconds write_timeout)
      : cap_(cap), write_budget_(write_budget), write_timeout_(write_timeout) {}

  // Adds a connection. When that makes one more than the cap, the idlest connection that is
  // not being handled is closed (the new one itself when every other one is busy).
  void Add(const std::shared_ptr<Conn>& conn);
  void Remove(const Conn& conn);
  size_t Size() {
    const utils::MutexLock lock(mu_);
    return conns_.size();
  }
  // Connections closed by the cap or the write budget whose descriptors are not free yet.
  size_t Closing() {
    const utils::MutexLock lock(mu_);
    return doomed_;
  }

  // An answer of `bytes` that the reader did not take at once now waits in memory, until
  // EndStalledWrite. It is never refused; over the budget, other stalled writers are closed
  // at once (see Enforce), this one from the next check on.
  void BeginStalledWrite(const std::shared_ptr<Conn>& conn, size_t bytes);
  void EndStalledWrite(Conn& conn);
  bool HasStalledWriters() {
    const utils::MutexLock lock(mu_);
    return !writers_.empty();
  }

  // Run every kWriteBudgetTick while there are stalled writers: closes writers while the
  // stalled answers together hold more than the budget, then asks each for a fresh sample of
  // its progress for the next check.
  void Enforce();

  // At a stop: closes every connection that waits for a request.
  void CloseIdle();

 private:
  // The victims, in order: writers measured over a whole window (about a second of checks)
  // that took nothing or would need more than the write timeout at their rate, slowest first;
  // then young writers, the newest first (while its reader's socket buffers fill, a reader
  // that never reads looks like one that reads, so the writers that were there before a burst
  // keep their place); then the other measured writers, slowest first. The last of that
  // order is spared unless it is of the first kind, so an answer larger than the whole budget
  // still goes to a reader that takes it. A writer without two samples (it began within the
  // last three checks) is left for a later check.
  void evictOverBudget() WF_REQUIRES(mu_);

  const size_t cap_;
  const size_t write_budget_;
  const std::chrono::milliseconds write_timeout_;
  utils::Mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_ WF_GUARDED_BY(mu_);
  size_t doomed_ WF_GUARDED_BY(mu_) = 0;
  size_t write_used_ WF_GUARDED_BY(mu_) = 0;
  size_t write_evicted_ WF_GUARDED_BY(mu_) = 0;                    // closing, not yet returned
  std::vector<std::shared_ptr<Conn>> writers_ WF_GUARDED_BY(mu_);  // stalled writers
};

}  // namespace http::detail

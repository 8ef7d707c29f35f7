// The network side of the engine: listener, connections, parsing and writing answers.

// g++ 12 misreads the coroutine frame allocator of Asio's awaitables as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <dirent.h>
#include <fmt/format.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <netdb.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <expected>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "internal/http/engine.h"
#include "internal/http/engine_impl.h"
#include "internal/http/framing.h"
#include "internal/json/writer.h"
#include "internal/utils/cpus.h"
#include "internal/utils/logging.h"
#include "internal/utils/thread_annotations.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// After an error answer the rest of the request is read and dropped for a while, so the
// client sees the answer instead of a reset.
constexpr size_t kMaxDrainBytes = 8 << 20;
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr size_t kIdleBufferBytes = 64 << 10;
constexpr size_t kMaxClosingBeforeAccept = 8;
constexpr auto kMinAcceptBackoff = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptBackoff = std::chrono::seconds(1);
constexpr size_t kReadChunkBytes = 16 << 10;
// Bodies up to this size are copied behind the head; larger ones are written from their own
// buffer, so a large answer is not held twice.
constexpr size_t kCopiedBodyBytes = 64 << 10;
constexpr size_t kTrimAfterBytes = 4 << 20;
constexpr auto kMinBudgetWait = std::chrono::milliseconds(5);
constexpr auto kMaxBudgetWait = std::chrono::milliseconds(200);
// The first bytes of every body need no share of the budget: a login or a comment is never
// kept waiting by large bodies, and the memory they take is of the order of a head's.
constexpr size_t kUnbudgetedBodyBytes = 16 << 10;
// How often the write budget is checked, and how many checks a stalled writer's progress (the
// bytes its reader acknowledged) is measured over.
constexpr auto kWriteBudgetTick = std::chrono::milliseconds(100);
constexpr size_t kWriteRateSamples = 10;
// The default connection cap keeps descriptors free for the database: two per lane thread
// (its connection and a journal) and some for the engine itself; never below this floor.
constexpr size_t kReservedDescriptors = 64;
constexpr size_t kMinConnections = 64;
constexpr auto kDrainPoll = std::chrono::milliseconds(20);
using Clock = std::chrono::steady_clock;
using Framer = detail::RequestFramer;

// Memory of the request bodies being read, shared by every connection. Connections that do
// not get their share at once wait in turn (first come, first served), so a stream of small
// steps cannot starve a larger one.
class BodyBudget {
 public:
  explicit BodyBudget(size_t limit) : limit_(limit) {}
  // Always grants when nothing is held, so one body larger than the budget still goes
  // through. `ticket` is 0 until the caller first has to wait; it keeps its place after.
  bool TryTake(size_t n, uint64_t& ticket) {
    const utils::MutexLock lock(mu_);
    if (ticket == 0 && !waiting_.empty()) {
      ticket = ++next_ticket_;
      waiting_.push_back(ticket);
    }
    if (ticket != 0 && waiting_.front() != ticket) return false;
    if (used_ != 0 && (used_ > limit_ || n > limit_ - used_)) {
      if (ticket == 0) {
        ticket = ++next_ticket_;
        waiting_.push_back(ticket);
      }
      return false;
    }
    used_ += n;
    if (ticket != 0) {
      waiting_.erase(waiting_.begin());
      ticket = 0;
    }
    return true;
  }
  void Give(size_t n, uint64_t ticket) {
    const utils::MutexLock lock(mu_);
    used_ -= n;
    if (ticket != 0) std::erase(waiting_, ticket);
  }

 private:
  const size_t limit_;
  utils::Mutex mu_;
  size_t used_ WF_GUARDED_BY(mu_) = 0;
  uint64_t next_ticket_ WF_GUARDED_BY(mu_) = 0;
  std::vector<uint64_t> waiting_ WF_GUARDED_BY(mu_);  // tickets in arrival order
};

// What one request holds of the budget; returned when the request is done.
class BodyGrant {
 public:
  explicit BodyGrant(BodyBudget& budget) : budget_(budget) {}
  ~BodyGrant() {
    if (held_ != 0 || ticket_ != 0) budget_.Give(held_, ticket_);
  }
  BodyGrant(const BodyGrant&) = delete;
  BodyGrant& operator=(const BodyGrant&) = delete;
  // Body memory the request may use now.
  size_t room() const { return held_ + kUnbudgetedBodyBytes; }
  bool GrowTo(size_t total) {
    const size_t charged = total > kUnbudgetedBodyBytes ? total - kUnbudgetedBodyBytes : 0;
    if (charged <= held_) return true;
    if (!budget_.TryTake(charged - held_, ticket_)) return false;
    held_ = charged;
    return true;
  }

 private:
  BodyBudget& budget_;
  size_t held_ = 0;
  uint64_t ticket_ = 0;
};

// Cancels the socket's pending read or write when a deadline passes. Each arming gets a number, so
// a timer that fired just as its read completed cannot cancel a later read.
class SocketDeadline {
 public:
  SocketDeadline(const asio::any_io_executor& executor, tcp::socket& socket)
      : timer_(executor), socket_(socket) {}
  ~SocketDeadline() { ++*generation_; }
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

  void Arm(Clock::time_point when) {
    const uint64_t mine = ++*generation_;
    timer_.expires_at(when);
    timer_.async_wait([this, generation = generation_, mine](const error_code& ec) {
      if (ec || *generation != mine) return;
      error_code ignored;
      socket_.cancel(ignored);
    });
  }
  void Disarm() {
    ++*generation_;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  tcp::socket& socket_;
  std::shared_ptr<uint64_t> generation_ = std::make_shared<uint64_t>(0);
};

// The hashing lane's threads run as SCHED_BATCH (no wake-up preemption of others) at this nice
// value: bcrypt keeps them busy for tens of milliseconds at a time, and at the I/O and read
// threads' own priority a burst of logins took the CPUs from the reads (their median rose
// eight times). At nice 10 a busy hashing thread still gets about a tenth of a CPU that a
// reader wants, so one preempted inside the allocator holds up the others a few milliseconds
// at most, and while no reader wants the CPUs hashing runs at full speed.
constexpr int kBackgroundNice = 10;

// Best effort: a refused change leaves the thread as it was.
void lowerPriority() {
  const sched_param param{};
  (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBackgroundNice);
}

// The threads and queue of one lane. A connection has at most one request in a lane; when
// every thread is busy and `limit` requests are already waiting, further connections hold
// back until one leaves.
class WorkLane {
 public:
  // With `background`, the lane's threads yield the CPUs to every other thread of the server
  // (see kBackgroundNice).
  WorkLane(size_t threads, size_t limit, bool background = false)
      : ctx_(static_cast<int>(threads)),
        guard_(asio::make_work_guard(ctx_)),
        capacity_(threads + limit) {
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this, background] {
        if (background) lowerPriority();
        ctx_.run();
      });
    }
  }
  WorkLane(const WorkLane&) = delete;
  WorkLane& operator=(const WorkLane&) = delete;
  ~WorkLane() {
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }

  // Runs the chain on this lane; the coroutine resumes on the connection's executor afterwards.
  asio::awaitable<Engine::Response> run(const Engine::Impl& impl, Resolved resolved, Request req) {
    if (!tryEnter()) {
      asio::steady_timer wait(co_await asio::this_coro::executor);
      do {
        wait.expires_after(std::chrono::milliseconds(1));
        co_await wait.async_wait(kTuple);
      } while (!tryEnter());
    }
    // Shared, so a connection's frame destroyed after the lane (at shutdown) still counts.
    struct Leave {
      std::shared_ptr<std::atomic<size_t>> n;
      ~Leave() { n->fetch_sub(1, std::memory_order_relaxed); }
    } leave{pending_};
    // The answer goes straight to the connection's thread. A completion that went through
    // the lane's own queue (as a coroutine spawned there would) waits behind every request
    // still queued in the lane: under a burst, finished answers, however large, were held
    // until the whole queue had been worked off.
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                            void(std::exception_ptr, Engine::Response)>(
        [this, &impl, &resolved, &req](auto handler) {
          asio::post(ctx_, [&impl, &resolved, &req, handler = std::move(handler)]() mutable {
            std::exception_ptr failure;
            Engine::Response resp;
            try {
              resp = impl.run(std::move(resolved), std::move(req));
            } catch (...) {
              failure = std::current_exception();
            }
            const auto executor = asio::get_associated_executor(handler);
            asio::post(executor,
                       [handler = std::move(handler), failure, resp = std::move(resp)]() mutable {
                         std::move(handler)(failure, std::move(resp));
                       });
          });
        },
        asio::use_awaitable);
  }

 private:
  bool tryEnter() {
    if (pending_->fetch_add(1, std::memory_order_relaxed) < capacity_) return true;
    pending_->fetch_sub(1, std::memory_order_relaxed);
    return false;
  }

  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  // Requests running or waiting in the lane.
  std::shared_ptr<std::atomic<size_t>> pending_ = std::make_shared<std::atomic<size_t>>(0);
  const size_t capacity_;
};

struct Lanes {
  WorkLane read;
  WorkLane write;
  WorkLane hash;

  WorkLane* of(Lane lane) {
    switch (lane) {
      case Lane::kRead:
        return &read;
      case Lane::kWrite:
        return &write;
      case Lane::kHash:
        return &hash;
      case Lane::kInline:
        break;
    }
    return nullptr;
  }
};

int64_t nowNanos() { return Clock::now().time_since_epoch().count(); }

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

// Closes the connection on its own thread; a no-op once its session has ended. An abortive
// close (`reset`) drops what the send queue still holds instead of leaving it to the kernel.
void killConn(const std::shared_ptr<Conn>& conn, bool reset = false) {
  asio::post(conn->executor, [conn, reset] {
    conn->killed = true;
    if (conn->socket == nullptr) return;
    error_code ignored;
    if (reset) conn->socket->set_option(asio::socket_base::linger(true, 0), ignored);
    conn->socket->shutdown(tcp::socket::shutdown_both, ignored);
    conn->socket->close(ignored);
  });
}

// On the connection's thread: the bytes of the stalled answer its reader acknowledged so far.
void sampleAcked(Conn& conn) {
  if (conn.socket == nullptr || !conn.socket->is_open()) return;
  int queued = 0;
  const size_t written = conn.written.load(std::memory_order_relaxed);
  if (::ioctl(conn.socket->native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return;
  const size_t waiting = static_cast<size_t>(queued);
  conn.acked.store(written > waiting ? written - waiting : 0, std::memory_order_relaxed);
}

// Takes a new sample from any thread; it is ready by the next check.
void sampleAcked(const std::shared_ptr<Conn>& conn) {
  asio::post(conn->executor, [conn] { sampleAcked(*conn); });
}

// Every open connection, the connection cap and the budget of answers that slow readers
// hold back. Thread-safe; one per server.
class Registry {
 public:
  Registry(size_t cap, size_t write_budget, std::chrono::milliseconds write_timeout)
      : cap_(cap), write_budget_(write_budget), write_timeout_(write_timeout) {}

  // Adds a connection. When that makes one more than the cap, the idlest connection that is
  // not being handled is closed (the new one itself when every other one is busy).
  void Add(const std::shared_ptr<Conn>& conn) {
    const utils::MutexLock lock(mu_);
    conn->index = conns_.size();
    conns_.push_back(conn);
    while (conns_.size() - doomed_ > cap_) {
      std::shared_ptr<Conn> victim;
      int64_t oldest = 0;
      for (const auto& c : conns_) {
        if (c->doomed || c->busy.load()) continue;
        const int64_t at = c->last_activity.load(std::memory_order_relaxed);
        if (!victim || at < oldest) {
          victim = c;
          oldest = at;
        }
      }
      if (!victim) victim = conn;
      if (victim->doomed) break;
      victim->doomed = true;
      ++doomed_;
      killConn(victim);
    }
  }
  void Remove(const Conn& conn) {
    const utils::MutexLock lock(mu_);
    if (conn.doomed) --doomed_;
    const size_t i = conn.index;
    if (i >= conns_.size() || conns_[i].get() != &conn) return;
    std::swap(conns_[i], conns_.back());
    conns_[i]->index = i;
    conns_.pop_back();
  }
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
  void BeginStalledWrite(const std::shared_ptr<Conn>& conn, size_t bytes) {
    const utils::MutexLock lock(mu_);
    conn->write_held = bytes;
    write_used_ += bytes;
    conn->sample_count = 0;
    conn->sampling = false;
    conn->writer_index = writers_.size();
    writers_.push_back(conn);
    evictOverBudget();
  }
  void EndStalledWrite(Conn& conn) {
    const utils::MutexLock lock(mu_);
    write_used_ -= conn.write_held;
    if (conn.write_evicted) write_evicted_ -= conn.write_held;
    conn.write_held = 0;
    conn.write_evicted = false;
    const size_t i = conn.writer_index;
    if (i >= writers_.size() || writers_[i].get() != &conn) return;
    std::swap(writers_[i], writers_.back());
    writers_[i]->writer_index = i;
    writers_.pop_back();
  }
  bool HasStalledWriters() {
    const utils::MutexLock lock(mu_);
    return !writers_.empty();
  }

  // Run every kWriteBudgetTick while there are stalled writers: closes writers while the
  // stalled answers together hold more than the budget, then asks each for a fresh sample of
  // its progress for the next check.
  void Enforce() {
    const utils::MutexLock lock(mu_);
    const int64_t now = nowNanos();
    for (const auto& c : writers_) {
      // The first check only asks for a sample, taken after it.
      if (!c->sampling) {
        c->sampling = true;
        continue;
      }
      // A full window drops its oldest sample.
      if (c->sample_count == c->samples.size()) {
        std::move(c->samples.begin() + 1, c->samples.end(), c->samples.begin());
        --c->sample_count;
      }
      c->samples[c->sample_count++] = {now, c->acked.load(std::memory_order_relaxed)};
    }
    evictOverBudget();
    for (const auto& c : writers_) {
      if (!c->write_evicted) sampleAcked(c);
    }
  }

  // At a stop: closes every connection that waits for a request.
  void CloseIdle() {
    const utils::MutexLock lock(mu_);
    for (const auto& c : conns_) {
      if (c->idle.load()) killConn(c);
    }
  }

 private:
  // The victims, in order: writers measured over a whole window (about a second of checks)
  // that took nothing or would need more than the write timeout at their rate, slowest first;
  // then young writers, the newest first (while its reader's socket buffers fill, a reader
  // that never reads looks like one that reads, so the writers that were there before a burst
  // keep their place); then the other measured writers, slowest first. The last of that
  // order is spared unless it is of the first kind, so an answer larger than the whole budget
  // still goes to a reader that takes it. A writer without two samples (it began within the
  // last three checks) is left for a later check.
  void evictOverBudget() WF_REQUIRES(mu_) {
    if (write_used_ - write_evicted_ <= write_budget_) return;
    struct Candidate {
      Conn* conn;
      int group;            // 0: measured and hopeless, 1: young, 2: measured and reading
      double seconds_left;  // at the measured rate; infinite when nothing was taken
      int64_t started;
    };
    const double timeout = std::chrono::duration<double>(write_timeout_).count();
    std::vector<Candidate> candidates;
    candidates.reserve(writers_.size());
    for (const auto& c : writers_) {
      if (c->write_evicted || c->sample_count < 2) continue;
      const Conn::Sample& first = c->samples[0];
      const Conn::Sample& last = c->samples[c->sample_count - 1];
      const size_t left = c->write_held > last.acked ? c->write_held - last.acked : 0;
      const size_t taken = last.acked > first.acked ? last.acked - first.acked : 0;
      const int64_t span = std::max<int64_t>(last.at - first.at, 1);
      const double seconds_left = taken == 0
                                      ? std::numeric_limits<double>::infinity()
                                      : static_cast<double>(left) * static_cast<double>(span) /
                                            static_cast<double>(taken) / 1e9;
      const bool measured = c->sample_count == c->samples.size();
      const int group = !measured ? 1 : seconds_left > timeout ? 0 : 2;
      candidates.push_back(
          {c.get(), group, seconds_left, c->write_started.load(std::memory_order_relaxed)});
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
      if (x.group != y.group) return x.group < y.group;
      if (x.group == 1) return x.started > y.started;
      if (x.seconds_left != y.seconds_left) return x.seconds_left > y.seconds_left;
      return x.started < y.started;
    });
    if (!candidates.empty() && candidates.back().group != 0) candidates.pop_back();
    for (const Candidate& v : candidates) {
      if (write_used_ - write_evicted_ <= write_budget_) break;
      Conn& victim = *v.conn;
      victim.write_evicted = true;
      write_evicted_ += victim.write_held;
      killConn(writers_[victim.writer_index], true);
    }
  }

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

// Admission to the hashing lane, fair between client addresses: at most `slots` requests
// run at once, and when one ends the next turn goes to the address after the last served,
// in rotation, so a client with thousands of queued checks delays another client by at most
// one check per address. An address may have `per_client` requests waiting; more are
// refused. Thread-safe.
class FairGate {
 public:
  // One request waiting for its turn; `timer` is woken on `executor` when it is granted.
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex)
        : executor(ex), timer(ex, Clock::time_point::max()) {}
    asio::any_io_executor executor;
    asio::steady_timer timer;  // on executor only
    bool granted = false;      // guarded by FairGate::mu_
  };

  FairGate(size_t slots, size_t per_client) : slots_(slots), per_client_(per_client) {}

  enum class Entry { kGranted, kQueued, kRefused };
  Entry Enter(const std::string& who, const std::shared_ptr<Waiter>& waiter) {
    const utils::MutexLock lock(mu_);
    if (running_ < slots_ && waiting_ == 0) {
      ++running_;
      return Entry::kGranted;
    }
    auto& queue = queues_[who];
    if (per_client_ != 0 && queue.size() >= per_client_) {
      if (queue.empty()) queues_.erase(who);
      return Entry::kRefused;
    }
    if (queue.empty()) rotation_.push_back(who);
    queue.push_back(waiter);
    ++waiting_;
    return Entry::kQueued;
  }
  bool Granted(const Waiter& waiter) {
    const utils::MutexLock lock(mu_);
    return waiter.granted;
  }
  // A granted request is done.
  void Leave() {
    const utils::MutexLock lock(mu_);
    --running_;
    grantNext();
  }
  // A queued request that goes away before its turn (its connection ended).
  void Abandon(const std::string& who, const std::shared_ptr<Waiter>& waiter) {
    const utils::MutexLock lock(mu_);
    if (waiter->granted) {
      --running_;
      grantNext();
      return;
    }
    auto it = queues_.find(who);
    if (it == queues_.end()) return;
    auto& queue = it->second;
    const auto pos = std::find(queue.begin(), queue.end(), waiter);
    if (pos == queue.end()) return;
    queue.erase(pos);
    --waiting_;
    if (queue.empty()) {
      queues_.erase(it);
      std::erase(rotation_, who);
    }
  }

 private:
  void grantNext() WF_REQUIRES(mu_) {
    while (running_ < slots_ && !rotation_.empty()) {
      const std::string who = std::move(rotation_.front());
      rotation_.pop_front();
      auto it = queues_.find(who);
      auto& queue = it->second;
      std::shared_ptr<Waiter> next = std::move(queue.front());
      queue.pop_front();
      --waiting_;
      if (queue.empty()) {
        queues_.erase(it);
      } else {
        rotation_.push_back(who);
      }
      next->granted = true;
      ++running_;
      asio::post(next->executor, [next] { next->timer.cancel(); });
    }
  }

  const size_t slots_;
  const size_t per_client_;
  utils::Mutex mu_;
  size_t running_ WF_GUARDED_BY(mu_) = 0;
  size_t waiting_ WF_GUARDED_BY(mu_) = 0;
  // The waiting requests of each address, and the addresses in turn order.
  std::unordered_map<std::string, std::deque<std::shared_ptr<Waiter>>> queues_ WF_GUARDED_BY(mu_);
  std::deque<std::string> rotation_ WF_GUARDED_BY(mu_);
};

struct ServerState {
  const Engine::Impl& impl;
  Lanes& lanes;
  BodyBudget& budget;
  Registry& registry;
  FairGate& hash_gate;
  std::atomic<bool> stopping{false};
};

// Runs the chain where its route says: inline for handlers that never block, else on its lane.
asio::awaitable<Engine::Response> dispatch(ServerState& st, Resolved resolved, Request req) {
  WorkLane* lane =
      resolved.kind == Resolved::Kind::kMatched ? st.lanes.of(resolved.route->lane) : nullptr;
  if (lane == nullptr) co_return st.impl.run(std::move(resolved), std::move(req));
  const EngineOptions& opts = st.impl.options;
  if (resolved.route->lane != Lane::kHash || opts.hash_lane_per_client == 0) {
    co_return co_await lane->run(st.impl, std::move(resolved), std::move(req));
  }
  const std::string who = req.client_ip;
  auto waiter = std::make_shared<FairGate::Waiter>(co_await asio::this_coro::executor);
  const FairGate::Entry entry = st.hash_gate.Enter(who, waiter);
  if (entry == FairGate::Entry::kRefused) co_return st.impl.runRefused(std::move(req));
  // Gives the turn back however this frame ends, also destroyed unresumed at shutdown.
  struct Turn {
    FairGate& gate;
    const std::string& who;
    const std::shared_ptr<FairGate::Waiter>& waiter;
    bool running;
    // A lock that cannot be taken here ends the process, as it would anywhere else.
    ~Turn() {  // NOLINT(bugprone-exception-escape)
      if (running) {
        gate.Leave();
      } else {
        gate.Abandon(who, waiter);
      }
    }
  } turn{st.hash_gate, who, waiter, entry == FairGate::Entry::kGranted};
  while (!turn.running) {
    co_await waiter->timer.async_wait(kTuple);
    turn.running = st.hash_gate.Granted(*waiter);
  }
  co_return co_await lane->run(st.impl, std::move(resolved), std::move(req));
}

// "Sun, 06 Nov 1994 08:49:37 GMT", formatted once per second per thread. The thread_locals
// are a formatting buffer: what they hold depends only on the clock.
const std::string& httpDate() {
  thread_local std::time_t cached_second = 0;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second || cached.empty()) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    const size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cached_second = now;
  }
  return cached;
}

bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

bool safeHeaderValue(std::string_view v) {
  return v.find_first_of("\r\n") == std::string_view::npos;
}

// Head and body in one buffer, so the answer leaves in one write. With `body_apart` the
// body is left out (the caller writes it from its own buffer, with the head, in one call).
std::string serialize(const Engine::Response& resp, unsigned version, bool keep_alive,
                      bool head_request, bool body_apart = false) {
  std::string reason(bhttp::obsolete_reason(static_cast<bhttp::status>(resp.status)));
  if (reason == "<unknown-status>") reason.clear();
  const bool with_body = bodyAllowed(resp.status);

  std::string out;
  out.reserve(160 + (body_apart ? 0 : resp.body.size()) + resp.headers.size() * 48);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += fmt::format("{:03d} ", resp.status);
  out += reason;
  out += "\r\n";
  for (const auto& [name, value] : resp.headers) {
    if (detail::EqualsIgnoreCase(name, "Content-Length") ||
        detail::EqualsIgnoreCase(name, "Connection") ||
        detail::EqualsIgnoreCase(name, "Transfer-Encoding") || !safeHeaderValue(value) ||
        !safeHeaderValue(name)) {
      continue;
    }
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (with_body) {
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", resp.body.size());
  }
  out += "Date: ";
  out += httpDate();
  out += "\r\n";
  if (!keep_alive && version != 10) out += "Connection: close\r\n";
  if (keep_alive && version == 10) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  if (with_body && !head_request && !body_apart) out += resp.body;
  return out;
}

Engine::Response errorAnswer(Framer::Failure failure) {
  Engine::Response resp;
  switch (failure) {
    case Framer::Failure::kBodyTooLarge: {
      resp.status = 413;
      std::string body = "{\"error\":";
      json::AppendString(body, "request body too large");
      body += '}';
      resp.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
      resp.body = std::move(body);
      break;
    }
    case Framer::Failure::kHeadTooLarge:
      resp.status = 431;
      resp.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      resp.body = "431 Request Header Fields Too Large";
      break;
    case Framer::Failure::kNotImplemented:
      resp.status = 501;
      break;
    case Framer::Failure::kNone:
    case Framer::Failure::kBadRequest:
      resp.status = 400;
      resp.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      resp.body = "400 Bad Request";
      break;
  }
  return resp;
}

asio::awaitable<void> closeAfterError(tcp::socket& socket, Framer::Failure failure) {
  std::string wire = serialize(errorAnswer(failure), 11, false, false);
  auto [wec, n] = co_await asio::async_write(socket, asio::buffer(wire), kTuple);
  (void)n;
  if (wec) co_return;
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);

  // The session's context is run by one thread, so this handler never runs beside the reads
  // below; the flag keeps a late handler away from a socket that is gone.
  auto waiting = std::make_shared<bool>(true);
  asio::steady_timer timer(co_await asio::this_coro::executor, kDrainTime);
  timer.async_wait([&socket, waiting](const error_code& e) {
    if (!e && *waiting) {
      error_code ig;
      socket.cancel(ig);
    }
  });
  std::array<char, 16384> sink;
  size_t drained = 0;
  while (drained < kMaxDrainBytes) {
    auto [rec, got] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
    if (rec) break;
    drained += got;
  }
  *waiting = false;
  timer.cancel();
}

void fillPeer(const tcp::socket& socket, Request& proto) {
  error_code ec;
  const tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return;
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  proto.peer_ip = addr.to_string();
  proto.peer_port = ep.port();
}

enum class ReadOutcome { kRequest, kFailed, kClosed };

bool killedOrGone(const Conn& conn, const tcp::socket& socket) {
  return conn.killed || !socket.is_open();
}

// The latest moment at which a phase that began at `start` and has received `bytes` is still
// above the minimum rate; time spent waiting for the body budget (`paused`) is left out.
Clock::time_point rateDeadline(const EngineOptions& opts, Clock::time_point start,
                               Clock::duration paused, size_t bytes) {
  if (opts.min_rate_bytes_per_second == 0) return Clock::time_point::max();
  const auto earned = std::chrono::nanoseconds(static_cast<int64_t>(
      static_cast<double>(bytes) * 1e9 / static_cast<double>(opts.min_rate_bytes_per_second)));
  return start + paused +
         std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(earned),
                                   opts.min_rate_grace);
}

// Reads one request into `framer`, with the idle, head and body deadlines, the minimum rate
// and the body budget. kClosed covers the peer going away, a deadline passing and a stop
// while no request has begun: no answer.
asio::awaitable<ReadOutcome> readRequest(tcp::socket& socket, beast::flat_buffer& buffer,
                                         Framer& framer, BodyGrant& grant, ServerState& st,
                                         Conn& conn) {
  const EngineOptions& opts = st.impl.options;
  SocketDeadline deadline(co_await asio::this_coro::executor, socket);
  const Clock::time_point idle_start = Clock::now();
  std::optional<Clock::time_point> head_start;
  Clock::time_point body_start{};
  Clock::time_point last_progress{};
  Clock::duration paused{};
  size_t head_bytes = buffer.size();
  size_t body_bytes = 0;
  auto budget_wait = kMinBudgetWait;
  asio::steady_timer wait_timer(co_await asio::this_coro::executor);
  for (;;) {
    if (buffer.size() > 0) {
      if (!head_start) {
        head_start = Clock::now();
        conn.idle.store(false);
      }
      const bool in_head = framer.state() == Framer::State::kHead;
      const auto data = buffer.data();
      const size_t used = framer.Feed(
          std::string_view(static_cast<const char*>(data.data()), data.size()), grant.room());
      buffer.consume(used);
      if (framer.state() == Framer::State::kFailed) co_return ReadOutcome::kFailed;
      if (in_head && framer.state() != Framer::State::kHead) {
        last_progress = body_start = Clock::now();
        if (framer.state() == Framer::State::kBody && framer.request().version >= 11 &&
            detail::EqualsIgnoreCase(framer.Expect(), "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [cec, cn] = co_await asio::async_write(socket, asio::buffer(kContinue), kTuple);
          (void)cn;
          if (cec) co_return ReadOutcome::kClosed;
        }
      }
      if (framer.state() == Framer::State::kDone) co_return ReadOutcome::kRequest;
      if (framer.RoomWanted() > 0) {
        if (grant.GrowTo(framer.RoomWanted())) {
          budget_wait = kMinBudgetWait;
          continue;
        }
        // Other bodies hold the budget: leave this connection unread (TCP pushes back on the
        // client) and look again shortly. The wait does not count against the client's rate,
        // but it is no progress either: bodies that all wait for one another are closed after
        // the body timeout, which frees the budget for the others.
        if (Clock::now() >= last_progress + opts.body_timeout || killedOrGone(conn, socket)) {
          co_return ReadOutcome::kClosed;
        }
        const auto before = Clock::now();
        wait_timer.expires_after(budget_wait);
        co_await wait_timer.async_wait(kTuple);
        paused += Clock::now() - before;
        budget_wait = std::min<std::chrono::milliseconds>(budget_wait * 2, kMaxBudgetWait);
        continue;
      }
      if (used > 0 && framer.state() != Framer::State::kHead) last_progress = Clock::now();
    }

    const size_t room = buffer.max_size() - buffer.size();
    if (room == 0) co_return ReadOutcome::kFailed;  // the framer decides well before this
    if (!head_start) {
      // Between requests: a stop closes the connection, and so does a long silence.
      if (st.stopping.load()) co_return ReadOutcome::kClosed;
      deadline.Arm(idle_start + opts.idle_timeout);
    } else if (framer.state() == Framer::State::kHead) {
      deadline.Arm(std::min(*head_start + opts.head_timeout,
                            rateDeadline(opts, *head_start, {}, head_bytes)));
    } else {
      deadline.Arm(std::min(last_progress + opts.body_timeout,
                            rateDeadline(opts, body_start, paused, body_bytes)));
    }
    auto [rec, got] =
        co_await socket.async_read_some(buffer.prepare(std::min(room, kReadChunkBytes)), kTuple);
    deadline.Disarm();
    if (rec) co_return ReadOutcome::kClosed;
    buffer.commit(got);
    conn.last_activity.store(nowNanos(), std::memory_order_relaxed);
    if (framer.state() == Framer::State::kHead) {
      head_bytes += got;
    } else {
      body_bytes += got;
    }
  }
}

// Writes the head and then the body (one vectored write while the socket takes it all),
// closing the connection when a write makes no progress for the write timeout. An answer
// the reader does not take at once is counted in the write budget.
asio::awaitable<bool> writeAnswer(tcp::socket& socket, std::string_view head, std::string_view body,
                                  ServerState& st, const std::shared_ptr<Conn>& conn) {
  const size_t total = head.size() + body.size();
  auto rest = [&](size_t done) {
    std::array<asio::const_buffer, 2> bufs{
        asio::buffer(head.substr(std::min(done, head.size()))),
        asio::buffer(body.substr(done > head.size() ? done - head.size() : 0))};
    return bufs;
  };
  // Most answers fit in the socket's buffer: one non-blocking write, no timer.
  error_code ec;
  size_t done = socket.write_some(rest(0), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
  if (done == total) co_return true;

  conn->written.store(done, std::memory_order_relaxed);
  conn->acked.store(0, std::memory_order_relaxed);
  conn->write_started.store(nowNanos(), std::memory_order_relaxed);
  st.registry.BeginStalledWrite(conn, total);
  struct Stalled {
    Registry& registry;
    Conn& conn;
    ~Stalled() { registry.EndStalledWrite(conn); }
  } stalled{st.registry, *conn};
  SocketDeadline deadline(co_await asio::this_coro::executor, socket);
  while (done < total) {
    deadline.Arm(Clock::now() + st.impl.options.write_timeout);
    auto [wec, n] = co_await socket.async_write_some(rest(done), kTuple);
    deadline.Disarm();
    if (wec) co_return false;
    done += n;
    conn->written.store(done, std::memory_order_relaxed);
    conn->last_activity.store(nowNanos(), std::memory_order_relaxed);
  }
  co_return true;
}

asio::awaitable<void> session(tcp::socket socket, ServerState& st, std::shared_ptr<Conn> conn) {
  // Registered by the accept loop; leaves the registry however the session ends.
  struct Registered {
    Registry& registry;
    Conn& conn;
    ~Registered() {
      conn.socket = nullptr;
      registry.Remove(conn);
    }
  } registered{st.registry, *conn};
  if (conn->killed) co_return;
  conn->socket = &socket;

  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.non_blocking(true, ec);
  Request peer;
  fillPeer(socket, peer);

  const size_t max_pending =
      Framer(st.impl.options.max_header_bytes, st.impl.options.max_body_bytes).MaxPendingBytes();
  beast::flat_buffer buffer(max_pending + kReadChunkBytes);
  for (;;) {
    Framer framer(st.impl.options.max_header_bytes, st.impl.options.max_body_bytes);
    BodyGrant grant(st.budget);
    conn->idle.store(buffer.size() == 0);
    const ReadOutcome outcome = co_await readRequest(socket, buffer, framer, grant, st, *conn);
    if (outcome == ReadOutcome::kFailed) {
      co_await closeAfterError(socket, framer.failure());
      break;
    }
    if (outcome == ReadOutcome::kClosed) break;

    Request req = std::move(framer.request());
    const unsigned version = req.version;
    req.peer_ip = peer.peer_ip;
    req.peer_port = peer.peer_port;
    // HTTP/1.1 requires exactly one Host header; 1.0 clients may leave it out.
    const auto hosts = std::count_if(req.headers.begin(), req.headers.end(), [](const auto& h) {
      return detail::EqualsIgnoreCase(h.first, "Host");
    });
    if (hosts > 1 || (hosts == 0 && version == 11) || !detail::ParseTarget(req)) {
      co_await closeAfterError(socket, Framer::Failure::kBadRequest);
      break;
    }
    const bool head_request = req.method == "HEAD";

    st.impl.resolveClient(req);
    Resolved resolved = st.impl.resolve(req);
    Engine::Response resp;
    if (!framer.Expect().empty() && !detail::EqualsIgnoreCase(framer.Expect(), "100-continue")) {
      // An expectation this server cannot meet; the body was read, so the connection stays.
      resp.status = 417;
    } else {
      conn->busy.store(true);
      resp = co_await dispatch(st, std::move(resolved), std::move(req));
      conn->busy.store(false);
    }

    // During a stop every answer is the connection's last.
    const bool keep_alive = framer.KeepAlive() && !st.stopping.load();
    // A large body is written from where the handler left it rather than copied.
    const bool body_apart = resp.body.size() > kCopiedBodyBytes;
    const std::string head = serialize(resp, version, keep_alive, head_request, body_apart);
    std::string_view body;
    if (body_apart && !head_request && bodyAllowed(resp.status)) body = resp.body;
    const bool written = co_await writeAnswer(socket, head, body, st, conn);
    const bool large = resp.body.size() >= kTrimAfterBytes;
    resp = Engine::Response();
    // Building a large answer leaves free memory scattered in the heap; give it back, so a
    // burst of large pages does not keep the resident size up after it (glibc's allocator;
    // with jemalloc a no-op, its dirty pages go back after a second by its own decay).
    if (large) malloc_trim(0);
    if (!written || !keep_alive) break;
    // An idle keep-alive connection should not hold on to the space of a large request.
    if (buffer.size() == 0 && buffer.capacity() > kIdleBufferBytes) buffer.shrink_to_fit();
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

asio::awaitable<void> sessionGuarded(tcp::socket socket, ServerState& st,
                                     std::shared_ptr<Conn> conn) {
  try {
    co_await session(std::move(socket), st, std::move(conn));
  } catch (const std::exception& e) {
    utils::LogStderr(fmt::format("connection error: {}", e.what()));
  } catch (...) {
    utils::LogStderr("connection error: unknown exception");
  }
}

// Connections are spread over the I/O contexts round-robin; each context is run by one
// thread, so a connection's reads, writes and timers never overlap and need no strand.
asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, ServerState& st, std::string label,
                                 std::vector<std::unique_ptr<asio::io_context>>& contexts) {
  auto backoff = std::chrono::milliseconds(0);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  size_t next = 0;
  for (;;) {
    // Connections the cap closes free their descriptors on their own threads a moment later;
    // accepting faster than that would spend the descriptors kept in reserve for the database.
    for (int waited = 0; st.registry.Closing() >= kMaxClosingBeforeAccept && waited < 100;
         ++waited) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(kTuple);
    }
    asio::io_context& target = *contexts[next++ % contexts.size()];
    auto [ec, socket] = co_await acceptor.async_accept(target, kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted && !acceptor.is_open()) co_return;
      // Running out of descriptors or a connection aborted before accept: wait and retry.
      backoff = backoff.count() == 0
                    ? std::chrono::milliseconds(kMinAcceptBackoff)
                    : std::min<std::chrono::milliseconds>(backoff * 2, kMaxAcceptBackoff);
      utils::LogStderr(fmt::format("Accept error: accept tcp {}: {}; retrying in {}ms", label,
                                   ec.message(), backoff.count()));
      timer.expires_after(backoff);
      co_await timer.async_wait(kTuple);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    auto executor = socket.get_executor();
    auto conn = std::make_shared<Conn>(executor);
    st.registry.Add(conn);
    asio::co_spawn(executor, sessionGuarded(std::move(socket), st, std::move(conn)),
                   asio::detached);
  }
}

// The port text as given: decimal digits (optionally signed with '+') or a service name.
std::expected<uint16_t, std::string> parsePort(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const bool numeric = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
  if (text.empty()) return 0;
  if (numeric) {
    uint32_t value = 0;
    for (char c : digits) {
      value = value * 10 + static_cast<uint32_t>(c - '0');
      if (value > 65535) {
        return std::unexpected(fmt::format("listen tcp: address {}: invalid port", text));
      }
    }
    return static_cast<uint16_t>(value);
  }
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(text.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 && found) {
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
  return std::unexpected(fmt::format("listen tcp: lookup tcp/{}: unknown port", text));
}

// Asks for as many descriptors as the hard limit allows; every connection holds one.
// The endpoints to try for `host` ("" for every local address) at `port`.
std::expected<std::vector<tcp::endpoint>, std::string> listenEndpoints(const std::string& host,
                                                                       uint16_t port) {
  if (host.empty()) {
    return std::vector<tcp::endpoint>{tcp::endpoint(asio::ip::address_v6::any(), port),
                                      tcp::endpoint(asio::ip::address_v4::any(), port)};
  }
  std::string_view name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  error_code ec;
  const asio::ip::address literal = asio::ip::make_address(name, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  asio::io_context resolving;
  tcp::resolver resolver(resolving);
  const auto results = resolver.resolve(name, std::to_string(port), ec);
  if (ec || results.empty()) {
    return std::unexpected(fmt::format("listen tcp: lookup {}: {}", host,
                                       utils::LowerFirst(ec ? ec.message() : "no such host")));
  }
  std::vector<tcp::endpoint> out;
  for (const auto& r : results) out.push_back(r.endpoint());
  return out;
}

std::expected<void, std::string> openListener(tcp::acceptor& acceptor, const std::string& host,
                                              uint16_t port, const std::string& port_text) {
  const std::string where = fmt::format("listen tcp {}:{}", host, port_text);
  const auto endpoints = listenEndpoints(host, port);
  if (!endpoints) return std::unexpected(endpoints.error());
  std::string failure;
  for (const tcp::endpoint& ep : *endpoints) {
    error_code ec;
    if (acceptor.is_open()) acceptor.close(ec);
    acceptor.open(ep.protocol(), ec);
    if (ec) {
      failure = fmt::format("{}: socket: {}", where, utils::LowerFirst(ec.message()));
      continue;
    }
    // Every address: one IPv6 socket that takes IPv4 too.
    if (host.empty() && ep.protocol() == tcp::v6())
      acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(ep, ec);
    if (ec) {
      failure = fmt::format("{}: bind: {}", where, utils::LowerFirst(ec.message()));
      // A port in use stays in use on the next address; other faults may not.
      if (ec == asio::error::address_in_use) break;
      continue;
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      return std::unexpected(fmt::format("{}: listen: {}", where, utils::LowerFirst(ec.message())));
    return {};
  }
  return std::unexpected(failure);
}

// Descriptors this process has open now.
size_t openDescriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// The connection cap when none is set: what the descriptor limit leaves after the
// descriptors open now and a reserve for the lanes' database work.
size_t defaultConnectionCap(size_t lane_threads) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  const size_t limit = static_cast<size_t>(lim.rlim_cur);
  const size_t reserved = openDescriptors() + 2 * lane_threads + kReservedDescriptors;
  return std::max(kMinConnections, limit > reserved ? limit - reserved : 0);
}

// The CPUs this process may use (affinity mask and cgroup quota), not those of the machine.
size_t cores() { return utils::UsableCpus(); }

}  // namespace

std::expected<void, std::string> Engine::Serve(const std::string& port) {
  const EngineOptions& opts = impl_->options;
  if (opts.debug) {
    utils::WriteStdout(
        fmt::format("{}Listening and serving HTTP on {}:{}\n", kDebugTag, opts.host, port));
  }
  auto fail = [&](std::string err) -> std::expected<void, std::string> {
    if (opts.debug) utils::WriteStderr(fmt::format("{}[ERROR] {}\n", kDebugTag, err));
    return std::unexpected(std::move(err));
  };

  const auto port_number = parsePort(port);
  if (!port_number) return fail(port_number.error());

  // One I/O thread per CPU (up to 16): with the blocking work on the lanes they only parse,
  // route and write, and more of them cut the wait of a ready connection. Reads are CPU work,
  // one thread per CPU; password hashes leave one CPU to everything else; writes mostly wait
  // for the writer lock, so their lane has room for many waiting at once without taking
  // threads from the reads.
  const size_t cpus = cores();
  const size_t io_threads = opts.io_threads ? opts.io_threads : std::clamp<size_t>(cpus, 1, 16);
  const size_t read_threads = opts.read_threads ? opts.read_threads : std::max<size_t>(2, cpus);
  const size_t write_threads =
      opts.write_threads ? opts.write_threads : std::max<size_t>(32, 2 * cpus);
  const size_t hash_threads = opts.hash_threads ? opts.hash_threads : std::max<size_t>(1, cpus - 1);

  // Outlive the contexts and the lanes: connection frames destroyed with them at the end
  // still give back what they hold.
  BodyBudget budget(opts.body_budget_bytes);
  FairGate hash_gate(hash_threads, opts.hash_lane_per_client);
  std::unique_ptr<Registry> registry;

  // One context per I/O thread, so the threads never contend for one scheduler lock and
  // reactor.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (size_t i = 0; i < io_threads; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    // Creates the context's reactor now (its descriptors open once, at start-up) rather than
    // with its first connection.
    tcp::socket warm(*contexts.back());
  }
  asio::io_context& io = *contexts.front();
  tcp::acceptor acceptor(io);
  if (auto ok = openListener(acceptor, opts.host, *port_number, port); !ok) {
    return fail(ok.error());
  }
  // The read and write lanes keep the I/O threads' priority: a lowered thread can be
  // preempted while it holds a lock (an allocator's, the writer queue) that an I/O thread or
  // another lane waits for. Hashing holds none while it computes, so it runs lowered.
  std::unique_ptr<Lanes> lanes(new Lanes{WorkLane(read_threads, opts.lane_queue_limit),
                                         WorkLane(write_threads, opts.lane_queue_limit),
                                         WorkLane(hash_threads, opts.lane_queue_limit, true)});
  const size_t cap = opts.max_connections
                         ? opts.max_connections
                         : defaultConnectionCap(read_threads + write_threads + hash_threads);
  registry = std::make_unique<Registry>(cap, opts.write_budget_bytes, opts.write_timeout);
  ServerState state{*impl_, *lanes, budget, *registry, hash_gate};
  const std::string label = opts.host.empty() ? fmt::format("[::]:{}", *port_number)
                                              : fmt::format("{}:{}", opts.host, *port_number);
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<Guard> guards;
  guards.reserve(contexts.size());
  for (auto& c : contexts) guards.push_back(asio::make_work_guard(*c));
  auto stopAll = [&] {
    guards.clear();
    for (auto& c : contexts) c->stop();
  };
  asio::co_spawn(io, acceptLoop(acceptor, state, label, contexts), [&](const std::exception_ptr&) {
    if (!state.stopping.load()) stopAll();
  });
  // The write budget is checked continuously, not only when a new answer stalls: readers that
  // stop reading together are closed as surely as one at a time. Without stalled writers a
  // check is one look under the registry's lock.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer tick(io);
        for (;;) {
          const bool writing = registry->HasStalledWriters();
          if (writing) registry->Enforce();
          tick.expires_after(kWriteBudgetTick);
          if (std::get<0>(co_await tick.async_wait(kTuple))) co_return;
        }
      },
      asio::detached);

  // A stop closes the listener and the idle connections at once, then waits (on `io`) until
  // the connections in flight have ended or the stop timeout has passed.
  auto beginStop = [&] {
    if (state.stopping.exchange(true)) return;
    error_code ignored;
    acceptor.close(ignored);
    registry->CloseIdle();
    const auto deadline = Clock::now() + opts.stop_timeout;
    asio::co_spawn(
        io,
        [&, deadline]() -> asio::awaitable<void> {
          asio::steady_timer poll(io);
          while (registry->Size() > 0 && Clock::now() < deadline) {
            poll.expires_after(kDrainPoll);
            co_await poll.async_wait(kTuple);
          }
        },
        [&](const std::exception_ptr&) { stopAll(); });
  };
  {
    const utils::MutexLock lock(impl_->stop_mu);
    if (impl_->stop_requested) return {};
    impl_->stop_hook = [&] { asio::post(io, beginStop); };
  }

  std::vector<std::thread> threads;
  threads.reserve(io_threads - 1);
  for (size_t i = 1; i < io_threads; ++i) {
    threads.emplace_back([ctx = contexts[i].get()] { ctx->run(); });
  }
  io.run();
  for (auto& t : threads) t.join();
  {
    const utils::MutexLock lock(impl_->stop_mu);
    impl_->stop_hook = nullptr;
  }
  // Requests still running on a lane finish before their threads are joined.
  lanes.reset();
  if (state.stopping.load()) return {};
  return fail(fmt::format("accept tcp {}: serving stopped", label));
}

}  // namespace http

#pragma once

// The work lanes that run route chains off the I/O threads, and the fair gate in front of the
// hashing lane. Private to internal/http.

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/http/engine.h"
#include "internal/http/engine_impl.h"
#include "internal/http/lane.h"
#include "internal/http/net_impl.h"
#include "internal/utils/thread_annotations.h"

namespace http::detail {

// How a lane's threads are scheduled: as the I/O threads, or in the background (SCHED_BATCH
// at kBackgroundNice), yielding the CPUs to every other thread of the server.
enum class LanePriority { kNormal, kBackground };

// The threads and queue of one lane. A connection has at most one request in a lane; when
// every thread is busy and `limit` requests are already waiting, further connections hold
// back until one leaves.
class WorkLane {
 public:
  WorkLane(size_t threads, size_t limit, LanePriority priority = LanePriority::kNormal);
  WorkLane(const WorkLane&) = delete;
  WorkLane& operator=(const WorkLane&) = delete;
  ~WorkLane();

  // Runs the chain on this lane; the coroutine resumes on the connection's executor afterwards.
  asio::awaitable<Engine::Response> run(const Engine::Impl& impl, Resolved resolved, Request req);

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
  Entry Enter(const std::string& who, const std::shared_ptr<Waiter>& waiter);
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
  void Abandon(const std::string& who, const std::shared_ptr<Waiter>& waiter);

 private:
  void grantNext() WF_REQUIRES(mu_);

  const size_t slots_;
  const size_t per_client_;
  utils::Mutex mu_;
  size_t running_ WF_GUARDED_BY(mu_) = 0;
  size_t waiting_ WF_GUARDED_BY(mu_) = 0;
  // The waiting requests of each address, and the addresses in turn order.
  std::unordered_map<std::string, std::deque<std::shared_ptr<Waiter>>> queues_ WF_GUARDED_BY(mu_);
  std::deque<std::string> rotation_ WF_GUARDED_BY(mu_);
};

}  // namespace http::detail

// g++ 12 misreads the coroutine frame allocator of Asio's awaitables as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "internal/http/lanes_impl.h"

namespace http::detail {

namespace {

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

}  // namespace

WorkLane::WorkLane(size_t threads, size_t limit, LanePriority priority)
    : ctx_(static_cast<int>(threads)),
      guard_(asio::make_work_guard(ctx_)),
      capacity_(threads + limit) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, priority] {
      if (priority == LanePriority::kBackground) lowerPriority();
      ctx_.run();
    });
  }
}

WorkLane::~WorkLane() {
  guard_.reset();
  ctx_.stop();
  for (auto& t : threads_) t.join();
}

asio::awaitable<Engine::Response> WorkLane::run(const Engine::Impl& impl, Resolved resolved,
                                                Request req) {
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

FairGate::Entry FairGate::Enter(const std::string& who, const std::shared_ptr<Waiter>& waiter) {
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

void FairGate::Abandon(const std::string& who, const std::shared_ptr<Waiter>& waiter) {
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

void FairGate::grantNext() {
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

}  // namespace http::detail

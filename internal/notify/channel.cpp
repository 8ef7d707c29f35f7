/*
 * Delivers notifications on one worker thread per channel. Push only appends a job under mu_; run
 * takes it out, makes its deliveries and hands each to attempt, which puts a failed one into
 * retries_ for run to pick up when due. Jobs, sends and log writes happen with mu_ released, so a
 * slow receiver does not block Push. BeginDrain sets the deadline and wakes the worker, and Join
 * waits for it and returns what was left.
 */
#include "internal/notify/channel.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "internal/utils/log_escape.h"
#include "internal/utils/logging.h"

namespace notify {
namespace {

constexpr std::chrono::minutes kMaxBackoff{10};

// Empty text writes nothing, so callers may pass a line that was not due.
void log(std::string_view message) {
  if (!message.empty()) utils::LogStderr("notify: " + utils::EscapeControl(message));
}

}  // namespace

Channel::Channel(std::string name, Limits limits, Sender send)
    : name_(std::move(name)), limits_(limits), send_(std::move(send)) {
  // Started in the body, when every member that run uses has been built.
  worker_ = std::thread([this] { run(); });
}

// After an earlier Drain this changes nothing: the thread is already joined.
Channel::~Channel() { Drain(Clock::now()); }

bool Channel::Drops::Add(std::string what, Clock::time_point now, Clock::duration every) {
  // Must copy before the next line moves the text away.
  if (count == 0) first = what;
  last = std::move(what);
  ++count;
  return !reported || now - last_report >= every;
}

Channel::Clock::time_point Channel::Drops::Due(Clock::duration every) const {
  // max() lets run take the minimum of all wake-up times without a special case.
  return count == 0 ? Clock::time_point::max() : last_report + every;
}

bool Channel::Push(std::string about, Job job) {
  std::string line;
  {
    utils::MutexLock lock(mu_);
    if (!stopped_ && queue_.size() < limits_.queue_size) {
      queue_.push_back(Item{std::move(about), std::move(job)});
      cv_.notify_all();
      return true;
    }
    const auto now = Clock::now();
    if (queue_drops_.Add(std::move(about), now, limits_.drop_report_every)) {
      line = takeQueueLine(now);
    } else if (queue_drops_.count == 1) {
      // The worker writes the count once the interval is over, unless a drop does first.
      cv_.notify_all();
    }
  }
  log(line);
  return false;
}

std::string Channel::takeQueueLine(Clock::time_point now) {
  Drops& d = queue_drops_;
  if (d.count == 0) return "";
  const char* why = stopped_ ? "stopped" : "queue full";
  std::string line =
      d.count == 1 ? fmt::format("{} {}, dropped the notifications of {}", name_, why, d.last)
                   : fmt::format("{} {}, dropped the notifications of {} events, from {} to {}",
                                 name_, why, d.count, d.first, d.last);
  d.count = 0;
  d.reported = true;
  d.last_report = now;
  return line;
}

std::string Channel::takeRetryLine(Clock::time_point now) {
  Drops& d = retry_drops_;
  if (d.count == 0) return "";
  std::string line =
      d.count == 1 ? fmt::format("{} failed, no room to retry it: {}", d.last, d.error)
                   : fmt::format(
                         "{} retry list full, gave up {} failed deliveries, from {} to {}; the "
                         "last failed with: {}",
                         name_, d.count, d.first, d.last, d.error);
  d.count = 0;
  d.reported = true;
  d.last_report = now;
  return line;
}

void Channel::BeginDrain(Clock::time_point deadline) {
  utils::MutexLock lock(mu_);
  // deadline_ means nothing until draining_ is set, hence the first test.
  if (!draining_ || deadline < deadline_) deadline_ = deadline;
  draining_ = true;
  // An atomic copy, so that a running transfer can read the deadline without mu_.
  cut_at_ = deadline_.time_since_epoch().count();
  cv_.notify_all();
}

size_t Channel::Join() {
  if (worker_.joinable()) worker_.join();
  utils::MutexLock lock(mu_);
  return left_;
}

long Channel::attemptBudgetMs() const {
  long budget = static_cast<long>(limits_.timeout.count());
  utils::MutexLock lock(mu_);
  if (draining_) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    // With a timeout of 10000 and 3000 ms left the budget is 3000; past the deadline it is 1,
    // never 0 or negative. The timeout must be at least 1 ms for the clamp to be valid.
    budget = std::clamp<long>(static_cast<long>(left), 1, budget);
  }
  return budget;
}

// Each pass does one piece of work and starts over, since anything may have changed while the lock
// was released. New jobs go before due retries.
void Channel::run() {
  utils::MutexLock lock(mu_);
  for (;;) {
    const auto now = Clock::now();
    if (draining_ && now >= deadline_) break;
    const auto every = limits_.drop_report_every;
    if (queue_drops_.Due(every) <= now || retry_drops_.Due(every) <= now) {
      const std::string queue_line = queue_drops_.Due(every) <= now ? takeQueueLine(now) : "";
      const std::string retry_line = retry_drops_.Due(every) <= now ? takeRetryLine(now) : "";
      lock.Unlock();
      log(queue_line);
      log(retry_line);
      lock.Lock();
      continue;
    }
    if (!queue_.empty()) {
      Item item = std::move(queue_.front());
      queue_.pop_front();
      lock.Unlock();
      for (Delivery& d : item.job()) attempt(std::move(d));
      lock.Lock();
      continue;
    }
    auto next = std::ranges::min_element(retries_, {}, &Delivery::due);
    if (next != retries_.end() && next->due <= now) {
      Delivery d = std::move(*next);
      retries_.erase(next);
      lock.Unlock();
      attempt(std::move(d));
      lock.Lock();
      continue;
    }
    // The queue is empty here too, so a drain with nothing waiting ends before its deadline.
    if (draining_ && retries_.empty()) break;
    auto until = Clock::time_point::max();
    if (next != retries_.end()) until = next->due;
    until = std::min({until, queue_drops_.Due(every), retry_drops_.Due(every)});
    if (draining_) until = std::min(until, deadline_);
    if (until == Clock::time_point::max()) {
      lock.Wait(cv_);
    } else {
      lock.WaitUntil(cv_, until);
    }
  }
  // Counted before the lists are cleared; a job counts as one, however many deliveries it would
  // have made.
  left_ = queue_.size() + retries_.size();
  // Taken before stopped_ is set, so the line still gives "queue full" as the reason.
  const std::string queue_line = takeQueueLine(Clock::now());
  const std::string retry_line = takeRetryLine(Clock::now());
  queue_.clear();
  retries_.clear();
  stopped_ = true;
  const size_t left = left_;
  lock.Unlock();
  log(queue_line);
  log(retry_line);
  if (left > 0)
    log(fmt::format("{} notification(s) not delivered before the stop ({})", left, name_));
}

void Channel::attempt(Delivery d) {
  ++d.attempts;
  const Outcome o = send_(d, Attempt{attemptBudgetMs(), &cut_at_});
  if (o.ok) return;
  std::string line;
  {
    utils::MutexLock lock(mu_);
    // attempts already includes this one: with retries = 4 the fifth failure is final.
    if (!o.retry || d.attempts > limits_.retries) {
      line = fmt::format("{} failed after {} attempt(s): {}", d.what, d.attempts, o.error);
    } else if (retries_.size() >= limits_.queue_size) {
      const auto now = Clock::now();
      // Set before the line is built, because takeRetryLine prints it.
      retry_drops_.error = o.error;
      if (retry_drops_.Add(d.what, now, limits_.drop_report_every)) line = takeRetryLine(now);
    } else {
      auto delay = limits_.retry_delay;
      // From 2 s the waits are 2, 4, 8 and 16 s after attempts 1 to 4. Doubling stops at the cap,
      // and the min below trims an overshoot such as 1024 s to 600 s.
      for (int i = 1; i < d.attempts && delay < kMaxBackoff; ++i) delay *= 2;
      d.due = Clock::now() + std::min<std::chrono::milliseconds>(delay, kMaxBackoff);
      // Needs no notify: attempt runs on the worker, which looks through the list again on its
      // next pass.
      retries_.push_back(std::move(d));
    }
  }
  log(line);
}

}  // namespace notify

#pragma once

// One delivery channel of the notifier (the webhook, e-mail): its own worker thread, a bounded
// queue of jobs, a bounded list of deliveries waiting for a retry with a doubling back-off,
// counted drops and the drain at a clean stop. Channels share nothing, so a receiver that hangs
// holds back only its own channel.
//
// A job is queued by a request thread and turned into deliveries on the channel's thread (it
// may read the database there). A full queue drops the job, and a failed delivery that finds
// the retry list full is given up. Either kind of drop is one line at once, then counted and
// written as one line with the count at most once per `drop_report_every` (by the next drop
// after that time, by the worker when it is free, and at the stop). A final failure is one
// line that names the delivery and the error, never an address, URL or secret: the sender's
// error text must not hold them either.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/utils/thread_annotations.h"

namespace notify {

// One message to send: a webhook POST or one e-mail.
struct Delivery {
  std::string what;        // for log lines, e.g. "webhook for comment 12"
  std::string body;        // the JSON body or the whole e-mail message
  std::string recipient;   // e-mail: the envelope recipient
  std::string event_name;  // webhook: the X-Wrenfold-Event value
  std::string id;          // webhook: the X-Wrenfold-Delivery value, the same on every attempt
  int attempts = 0;
  std::chrono::steady_clock::time_point due;
};

// The result of one attempt.
struct Outcome {
  bool ok = false;
  bool retry = false;  // worth another attempt
  std::string error;   // for the final failure's line
};

// What a sender gets besides the delivery: the time the attempt may take, and the instant (as
// steady-clock ticks) at which a transfer still running must be cut.
struct Attempt {
  long timeout_ms = 0;
  const std::atomic<std::chrono::steady_clock::rep>* cut_at = nullptr;
};

// Thread-safe. The sender runs on the channel's thread only.
class Channel {
 public:
  using Clock = std::chrono::steady_clock;
  using Sender = std::function<Outcome(const Delivery&, const Attempt&)>;
  // Makes the deliveries of one job, on the channel's thread.
  using Job = std::function<std::vector<Delivery>()>;

  struct Limits {
    size_t queue_size = 1000;  // jobs waiting; also the bound of deliveries waiting to retry
    int retries = 4;
    std::chrono::milliseconds retry_delay{2000};
    std::chrono::milliseconds timeout{10000};
    std::chrono::milliseconds drop_report_every{std::chrono::minutes(1)};
  };

  // `name` starts its log lines ("webhook", "e-mail"). Starts the worker thread.
  Channel(std::string name, Limits limits, Sender send);
  // Stops at once (a drain with a deadline of now) if Drain was not called.
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `job`; `about` names it in a drop line ("comment 12"). False when it was dropped
  // (the queue is full or the channel has stopped).
  bool Push(std::string about, Job job) WF_EXCLUDES(mu_);

  // Starts the clean stop: the worker keeps delivering, and retrying, until the queue is empty
  // or `deadline` passes, and cuts an attempt still running then. Jobs that arrive in the
  // meantime are still taken. Returns at once; an earlier deadline wins.
  void BeginDrain(Clock::time_point deadline) WF_EXCLUDES(mu_);
  // Waits for the worker to end; the number of jobs and deliveries left undone.
  size_t Join() WF_EXCLUDES(mu_);
  size_t Drain(Clock::time_point deadline) {
    BeginDrain(deadline);
    return Join();
  }

 private:
  struct Item {
    std::string about;
    Job job;
  };
  // Drops of one kind since the last line about them.
  struct Drops {
    size_t count = 0;
    std::string first, last;  // what was dropped first and last
    std::string error;        // retry drops: the failure of the last one
    bool reported = false;    // a line was written
    Clock::time_point last_report;

    // Counts one; whether its line is due at once.
    bool Add(std::string what, Clock::time_point now, Clock::duration every);
    // When the worker writes the count, or max() when nothing waits.
    Clock::time_point Due(Clock::duration every) const;
  };

  void run() WF_EXCLUDES(mu_);
  void attempt(Delivery d) WF_EXCLUDES(mu_);
  // Milliseconds an attempt may take now: the timeout, or less near the drain deadline.
  long attemptBudgetMs() const WF_EXCLUDES(mu_);
  // The lines about the drops counted since the last ones ("" for a kind with none); resets
  // the counts.
  std::string takeQueueLine(Clock::time_point now) WF_REQUIRES(mu_);
  std::string takeRetryLine(Clock::time_point now) WF_REQUIRES(mu_);

  const std::string name_;
  const Limits limits_;
  const Sender send_;

  mutable utils::Mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_ WF_GUARDED_BY(mu_);
  std::vector<Delivery> retries_ WF_GUARDED_BY(mu_);
  bool draining_ WF_GUARDED_BY(mu_) = false;
  bool stopped_ WF_GUARDED_BY(mu_) = false;        // the worker has ended
  Clock::time_point deadline_ WF_GUARDED_BY(mu_);  // when draining_
  size_t left_ WF_GUARDED_BY(mu_) = 0;             // set when stopped_
  Drops queue_drops_ WF_GUARDED_BY(mu_);
  Drops retry_drops_ WF_GUARDED_BY(mu_);
  // The drain deadline as steady-clock ticks, for the transfer callback: an attempt still
  // running then is cut.
  std::atomic<Clock::rep> cut_at_{Clock::time_point::max().time_since_epoch().count()};
  std::thread worker_;
};

}  // namespace notify

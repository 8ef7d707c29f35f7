#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>

#include "internal/utils/thread_annotations.h"

namespace database {

// In-process queue of the writers: the lock goes to the waiters in the order they came, each
// waiting at most until its deadline (then it leaves the queue without the lock).
class WriterQueue {
 public:
  // True when the lock is held by the caller on return.
  bool LockUntil(std::chrono::steady_clock::time_point deadline) WF_EXCLUDES(mu_) {
    utils::MutexLock lock(mu_);
    if (!held_ && waiters_.empty()) {
      held_ = true;
      return true;
    }
    Waiter self;
    const auto place = waiters_.insert(waiters_.end(), &self);
    while (!self.granted) {
      if (lock.WaitUntil(self.wake, deadline) == std::cv_status::timeout && !self.granted) {
        waiters_.erase(place);
        return false;
      }
    }
    return true;
  }
  // The writers waiting now (for tests).
  size_t Waiting() WF_EXCLUDES(mu_) {
    utils::MutexLock lock(mu_);
    return waiters_.size();
  }
  // Hands the lock straight to the longest waiter, so no later writer can overtake it.
  void Unlock() WF_EXCLUDES(mu_) {
    utils::MutexLock lock(mu_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->wake.notify_one();
  }

 private:
  // A waiter lives on its writer's stack while it is queued; `granted` is read and written
  // under mu_ only (the analysis cannot follow the pointer, so that rule is this comment's).
  struct Waiter {
    bool granted = false;
    std::condition_variable wake;
  };
  utils::Mutex mu_;
  bool held_ WF_GUARDED_BY(mu_) = false;
  std::list<Waiter*> waiters_ WF_GUARDED_BY(mu_);  // oldest first
};

}  // namespace database

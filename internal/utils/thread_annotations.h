#pragma once

// Lock annotations for clang's thread-safety analysis (-Wthread-safety), checked by
// tests/clang_check.sh; other compilers see nothing. A field marked WF_GUARDED_BY(mu_) may
// only be touched with mu_ held, a function marked WF_REQUIRES(mu_) only be called with it.
// utils::Mutex and utils::MutexLock are std::mutex and std::unique_lock with the annotations
// the analysis needs (the standard library's own types carry none).

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define WF_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define WF_THREAD_ANNOTATION(x)
#endif

#define WF_CAPABILITY(x) WF_THREAD_ANNOTATION(capability(x))
#define WF_SCOPED_CAPABILITY WF_THREAD_ANNOTATION(scoped_lockable)
#define WF_GUARDED_BY(x) WF_THREAD_ANNOTATION(guarded_by(x))
#define WF_PT_GUARDED_BY(x) WF_THREAD_ANNOTATION(pt_guarded_by(x))
#define WF_REQUIRES(...) WF_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define WF_ACQUIRE(...) WF_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define WF_RELEASE(...) WF_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define WF_TRY_ACQUIRE(...) WF_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define WF_EXCLUDES(...) WF_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define WF_RETURN_CAPABILITY(x) WF_THREAD_ANNOTATION(lock_returned(x))
#define WF_NO_THREAD_SAFETY_ANALYSIS WF_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace utils {

// A std::mutex the analysis knows as a lock. Not copyable or movable, like std::mutex.
class WF_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() WF_ACQUIRE() { mu_.lock(); }
  void unlock() WF_RELEASE() { mu_.unlock(); }
  bool try_lock() WF_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction (or to Unlock). Waiting on a condition
// variable goes through Wait, which releases and retakes the lock like std::condition_variable;
// write the condition as a loop around it in the function that holds the lock, so the analysis
// sees every guarded read.
class WF_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) WF_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() WF_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() WF_RELEASE() { lock_.unlock(); }
  void Lock() WF_ACQUIRE() { lock_.lock(); }

  void Wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <class Clock, class Duration>
  std::cv_status WaitUntil(std::condition_variable& cv,
                           const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv.wait_until(lock_, deadline);
  }
  template <class Rep, class Period>
  std::cv_status WaitFor(std::condition_variable& cv,
                         const std::chrono::duration<Rep, Period>& timeout) {
    return cv.wait_for(lock_, timeout);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace utils

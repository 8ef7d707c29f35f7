#pragma once

// The memory budget of request bodies being read. Private to internal/http.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/utils/thread_annotations.h"

namespace http::detail {

// The first bytes of every body need no share of the budget: a login or a comment is never
// kept waiting by large bodies, and the memory they take is of the order of a head's.
inline constexpr size_t kUnbudgetedBodyBytes = 16 << 10;

// Memory of the request bodies being read, shared by every connection. Connections that do
// not get their share at once wait in turn (first come, first served), so a stream of small
// steps cannot starve a larger one.
class BodyBudget {
 public:
  explicit BodyBudget(size_t limit) : limit_(limit) {}
  // Always grants when nothing is held, so one body larger than the budget still goes
  // through. `ticket` is 0 until the caller first has to wait; it keeps its place after.
  bool TryTake(size_t n, uint64_t& ticket);
  void Give(size_t n, uint64_t ticket);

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

}  // namespace http::detail

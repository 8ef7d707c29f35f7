/*
 * Shares out body memory under one mutex; a refused caller keeps its ticket and must ask again,
 * since Give wakes nobody.
 */
#include <algorithm>

#include "internal/http/budget_impl.h"

namespace http::detail {

bool BodyBudget::TryTake(size_t n, uint64_t& ticket) {
  const utils::MutexLock lock(mu_);
  if (ticket == 0 && !waiting_.empty()) {
    ticket = ++next_ticket_;
    waiting_.push_back(ticket);
  }
  if (ticket != 0 && waiting_.front() != ticket) return false;
  // used_ can exceed limit_ after an oversized grant, so that is tested first: limit_ - used_
  // would wrap around.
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

void BodyBudget::Give(size_t n, uint64_t ticket) {
  const utils::MutexLock lock(mu_);
  used_ -= n;
  if (ticket != 0) std::erase(waiting_, ticket);
}

}  // namespace http::detail

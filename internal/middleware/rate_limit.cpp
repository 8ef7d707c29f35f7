/*
 * Limits how often one client address may use a route. RateLimits builds one TokenBuckets per
 * limit and its accessors wrap it in a RateLimit step, so routes under the same limit draw on the
 * same buckets. Take() finds or creates the address's entry, moves it to the front of the list,
 * and either advances its time by one interval or returns the wait.
 */
#include "internal/middleware/rate_limit.h"

#include <algorithm>
#include <string>
#include <utility>

#include "internal/middleware/client_ip.h"

namespace middleware {
namespace {

using std::chrono::nanoseconds;

// Idle buckets dropped on each call, so memory follows the addresses seen lately without a
// separate sweep.
constexpr size_t kIdleDropsPerTake = 2;

// Clamps at both ends: a rate of 0 or less counts as 1, and a rate above 60 billion, which would
// divide to 0 ns, still gives 1 ns.
nanoseconds intervalOf(int64_t per_minute) {
  const int64_t n = std::max<int64_t>(per_minute, 1);
  return std::max(nanoseconds(std::chrono::minutes(1)) / n, nanoseconds(1));
}

}  // namespace

// With 30 per minute the interval is 2 s and the tolerance 58 s: at one instant 30 calls pass, and
// the 31st finds tat 60 s ahead and is told to wait 2 s.
TokenBuckets::TokenBuckets(int64_t per_minute, size_t max_addresses, Clock clock)
    : interval_(intervalOf(per_minute)),
      tolerance_(interval_ * (std::max<int64_t>(per_minute, 1) - 1)),
      max_addresses_(std::max<size_t>(max_addresses, 1)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void TokenBuckets::dropIdle(TimePoint now, size_t at_most) {
  // The least recently seen addresses are at the back; a bucket whose time has come is full.
  for (; at_most > 0 && !recent_.empty() && recent_.back().tat <= now; --at_most) {
    // The index key is a view of the entry's own string, so the index entry goes first; popping
    // first would leave the key dangling.
    index_.erase(recent_.back().address);
    recent_.pop_back();
  }
}

std::optional<std::chrono::seconds> TokenBuckets::Take(std::string_view address) {
  const utils::MutexLock lock(mu_);
  const TimePoint now = clock_();
  dropIdle(now, kIdleDropsPerTake);

  auto found = index_.find(address);
  if (found == index_.end()) {
    if (index_.size() >= max_addresses_) {
      // Every tracked bucket is in use: the address seen longest ago starts afresh later.
      index_.erase(recent_.back().address);
      recent_.pop_back();
    }
    recent_.push_front(Entry{std::string(address), now});
    found = index_.emplace(recent_.front().address, recent_.begin()).first;
  } else {
    // Splicing relinks the node without copying it, so the stored iterator and the key's view stay
    // valid.
    recent_.splice(recent_.begin(), recent_, found->second);
  }

  Entry& entry = *found->second;
  const TimePoint tat = std::max(entry.tat, now);
  if (tat - now > tolerance_) {
    const nanoseconds wait = tat - now - tolerance_;
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait);
    return std::max(seconds, std::chrono::seconds(1));
  }
  // Only a granted request moves the time; a refused one has returned above without being charged.
  entry.tat = tat + interval_;
  return std::nullopt;
}

size_t TokenBuckets::Tracked() const {
  const utils::MutexLock lock(mu_);
  return index_.size();
}

http::HandlerFunc RateLimit(std::shared_ptr<TokenBuckets> buckets) {
  return [buckets = std::move(buckets)](http::Context& ctx) {
    if (const auto wait = buckets->Take(ClientIP(ctx))) {
      ctx.SetHeader("Retry-After", std::to_string(wait->count()));
      ctx.AbortWithError(429, "too many requests");
      return;
    }
    ctx.Next();
  };
}

RateLimits::RateLimits(const config::RateLimitConfig& cfg, const TokenBuckets::Clock& clock)
    : enabled_(cfg.Enabled) {
  if (!enabled_) return;
  // Clamped before the cast, since a negative setting would turn into a huge cap.
  const size_t cap = static_cast<size_t>(std::max<int64_t>(cfg.MaxAddresses, 1));
  passwords_ = std::make_shared<TokenBuckets>(cfg.PasswordsPerMinute, cap, clock);
  posts_ = std::make_shared<TokenBuckets>(cfg.PostsPerMinute, cap, clock);
  likes_ = std::make_shared<TokenBuckets>(cfg.LikesPerMinute, cap, clock);
}

std::vector<http::HandlerFunc> RateLimits::steps(
    const std::shared_ptr<TokenBuckets>& buckets) const {
  if (!enabled_) return {};
  return {RateLimit(buckets)};
}

std::vector<http::HandlerFunc> RateLimits::Passwords() const { return steps(passwords_); }
std::vector<http::HandlerFunc> RateLimits::Posts() const { return steps(posts_); }
std::vector<http::HandlerFunc> RateLimits::Likes() const { return steps(likes_); }

}  // namespace middleware

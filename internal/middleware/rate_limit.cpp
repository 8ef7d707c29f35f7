/*
 * Limits how often a key, usually a client address, may do something, with one token bucket per
 * key. A step from limitStep derives the key and calls TokenBuckets::Take, which finds or creates
 * the bucket and lets takeFrom decide. index_ and by_refill_ describe the same buckets, by key and
 * by refill time, and must change together under mu_. RateLimits owns the buckets and hands out
 * steps that share them.
 */
#include "internal/middleware/rate_limit.h"

#include <algorithm>
#include <string>
#include <utility>

#include "internal/middleware/client_ip.h"

namespace middleware {
namespace {

using std::chrono::nanoseconds;

// Full buckets dropped on each call, so memory follows the keys seen lately without a
// separate sweep: more than the one key a call can add.
constexpr size_t kFullDropsPerTake = 2;

// Mails to one recipient: three at once, then one every 20 minutes.
constexpr TokenBuckets::Rate kRecipientRate{3, std::chrono::minutes(20)};

}  // namespace

// A limit of 20 gives a burst of 20 and one token every 3 seconds. Values below 1 count as 1, and
// the interval is held at 1 ns or more because the division reaches zero for huge limits.
TokenBuckets::Rate TokenBuckets::PerMinute(int64_t per_minute) {
  const int64_t n = std::max<int64_t>(per_minute, 1);
  return Rate{n, std::max(nanoseconds(std::chrono::minutes(1)) / n, nanoseconds(1))};
}

// tolerance_ is computed from interval_, so interval_ must stay declared first in the class:
// members are initialised in declaration order.
TokenBuckets::TokenBuckets(Rate rate, size_t max_keys, Clock clock)
    : interval_(std::max(rate.every, nanoseconds(1))),
      tolerance_(interval_ * (std::max<int64_t>(rate.burst, 1) - 1)),
      max_keys_(std::max<size_t>(max_keys, 1)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

size_t TokenBuckets::dropFull(TimePoint now, size_t at_most) {
  size_t dropped = 0;
  for (; dropped < at_most && !by_refill_.empty() && by_refill_.begin()->first <= now; ++dropped) {
    const auto key = by_refill_.begin()->second;
    by_refill_.erase(by_refill_.begin());
    index_.erase(index_.find(key));
  }
  return dropped;
}

// Each token taken moves tat one interval ahead. With burst 3 and 20 minutes, tolerance is 40:
// three immediate takes find tat 0, 20 and 40 minutes ahead and pass, the fourth finds 60 and must
// wait 20. A refusal leaves tat alone, so retrying does not lengthen the wait.
std::optional<std::chrono::seconds> TokenBuckets::takeFrom(TimePoint& tat, TimePoint now) const {
  const TimePoint start = std::max(tat, now);
  if (start - now > tolerance_) {
    const nanoseconds wait = start - now - tolerance_;
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait);
    return std::max(seconds, std::chrono::seconds(1));
  }
  tat = start + interval_;
  return std::nullopt;
}

std::optional<std::chrono::seconds> TokenBuckets::Take(std::string_view key) {
  const utils::MutexLock lock(mu_);
  const TimePoint now = clock_();
  // This must precede the lookup, since it may drop the bucket of `key` itself and would
  // invalidate an iterator to it. Nothing is lost then: the bucket was full and is recreated full.
  dropFull(now, kFullDropsPerTake);

  auto found = index_.find(key);
  if (found == index_.end()) {
    // The drops above take the bucket that refilled first; when even that one is still
    // refilling, every tracked bucket holds something worth remembering.
    if (index_.size() >= max_keys_ && dropFull(now, 1) == 0) return takeFrom(overflow_tat_, now);
    // Added in two steps because by_refill_ must view the string owned by index_, not the caller's
    // `key`, which may be gone after the call.
    found = index_.emplace(std::string(key), Entry{now, by_refill_.end()}).first;
    found->second.refill = by_refill_.emplace(now, found->first);
  }

  Entry& entry = found->second;
  const auto wait = takeFrom(entry.tat, now);
  if (!wait) {
    // A multimap key cannot be changed in place, so the bucket is taken out and filed again under
    // its new tat.
    by_refill_.erase(entry.refill);
    // A bucket just drawn on is usually the last to refill.
    entry.refill = by_refill_.emplace_hint(by_refill_.end(), entry.tat, found->first);
  }
  return wait;
}

size_t TokenBuckets::Tracked() const {
  const utils::MutexLock lock(mu_);
  return index_.size();
}

namespace {

http::HandlerFunc limitStep(
    std::function<std::optional<std::chrono::seconds>(http::Context&)> take) {
  return [take = std::move(take)](http::Context& ctx) {
    if (const auto wait = take(ctx)) {
      ctx.SetHeader("Retry-After", std::to_string(wait->count()));
      ctx.AbortWithError(429, "too many requests");
      return;
    }
    ctx.Next();
  };
}

}  // namespace

http::HandlerFunc RateLimit(std::shared_ptr<TokenBuckets> buckets, unsigned ipv6_prefix) {
  return limitStep([buckets = std::move(buckets), ipv6_prefix](http::Context& ctx) {
    return buckets->Take(AddressKey(ClientIP(ctx), ipv6_prefix));
  });
}

RateLimits::RateLimits(const config::RateLimitConfig& cfg, const TokenBuckets::Clock& clock)
    : enabled_(cfg.Enabled),
      ipv6_prefix_(static_cast<unsigned>(std::clamp<int64_t>(cfg.IPv6Prefix, 0, 128))),
      max_keys_(static_cast<size_t>(std::max<int64_t>(cfg.MaxAddresses, 1))),
      clock_(clock) {
  // Registering these through Named means a later Named("mails", ...) gets these same buckets, and
  // its rate is ignored.
  mails_ = Named("mails", TokenBuckets::PerMinute(cfg.MailsPerMinute));
  recipients_ = Named("recipients", kRecipientRate);
  // The pointers below stay null when limits are off; steps and GuestComments return before using
  // them.
  if (!enabled_) return;
  passwords_ = std::make_shared<TokenBuckets>(cfg.PasswordsPerMinute, max_keys_, clock);
  posts_ = std::make_shared<TokenBuckets>(cfg.PostsPerMinute, max_keys_, clock);
  likes_ = std::make_shared<TokenBuckets>(cfg.LikesPerMinute, max_keys_, clock);
  guests_ = std::make_shared<TokenBuckets>(cfg.GuestsPerMinute, max_keys_, clock);
}

std::vector<http::HandlerFunc> RateLimits::steps(
    const std::shared_ptr<TokenBuckets>& buckets) const {
  if (!enabled_) return {};
  return {RateLimit(buckets, ipv6_prefix_)};
}

std::vector<http::HandlerFunc> RateLimits::Passwords() const { return steps(passwords_); }
std::vector<http::HandlerFunc> RateLimits::Posts() const { return steps(posts_); }
std::vector<http::HandlerFunc> RateLimits::Likes() const { return steps(likes_); }

std::vector<http::HandlerFunc> RateLimits::GuestComments() const {
  if (!enabled_) return {};
  // The guest step comes first, so a request it refuses takes no token from the posts bucket.
  return {RateLimit(guests_, ipv6_prefix_), RateLimit(posts_, ipv6_prefix_)};
}

std::vector<http::HandlerFunc> RateLimits::Mails() const { return {ByClient(mails_)}; }

KeyedLimit RateLimits::Named(std::string_view name, TokenBuckets::Rate rate) const {
  const utils::MutexLock lock(mu_);
  auto found = named_.find(name);
  if (found == named_.end()) {
    found = named_
                .emplace(std::string(name),
                         KeyedLimit(std::make_shared<TokenBuckets>(rate, max_keys_, clock_)))
                .first;
  }
  return found->second;
}

http::HandlerFunc RateLimits::ByClient(const KeyedLimit& limit) const {
  // Captures copies and not `this`, so the step may outlive the RateLimits object.
  return limitStep([limit, ipv6_prefix = ipv6_prefix_](http::Context& ctx) {
    return limit.Take(AddressKey(ClientIP(ctx), ipv6_prefix));
  });
}

std::string RateLimits::ClientKey(const http::Context& ctx) const {
  return AddressKey(ClientIP(ctx), ipv6_prefix_);
}

}  // namespace middleware

#pragma once

// Per client address limits on the routes that let one client wear out what everybody shares:
// password checks (bcrypt time and account guessing), new comments and micro-posts (disk), and
// likes (disk). Each limit is a token bucket per address, refilled at a steady rate; a request
// that finds its bucket empty is answered 429 {"error":"too many requests"} with Retry-After.
//
// Buckets are kept as one "theoretical arrival time" per address (the generic cell rate
// algorithm): a bucket whose time has passed is full, so it carries no state and can be dropped
// at any moment. The addresses tracked per limit are capped; when the cap is reached, full
// buckets are dropped first and then the least recently seen address.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/config/config.h"
#include "internal/http/context.h"
#include "internal/utils/thread_annotations.h"

namespace middleware {

// The buckets of one limit. Safe for concurrent use; one mutex guards everything.
class TokenBuckets {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `per_minute` tokens come back per minute and a full bucket holds as many (>= 1).
  // `max_addresses` >= 1. An empty `clock` reads the steady clock.
  TokenBuckets(int64_t per_minute, size_t max_addresses, Clock clock = {});

  // Takes one token from the bucket of `address`. Nothing when there was one; otherwise the
  // whole seconds (at least 1) until the bucket holds a token again.
  std::optional<std::chrono::seconds> Take(std::string_view address) WF_EXCLUDES(mu_);

  // Addresses with a bucket in memory.
  size_t Tracked() const WF_EXCLUDES(mu_);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Entry {
    std::string address;
    TimePoint tat;  // bucket is full from this instant on
  };
  void dropIdle(TimePoint now, size_t at_most) WF_REQUIRES(mu_);

  const std::chrono::nanoseconds interval_;   // time for one token to come back
  const std::chrono::nanoseconds tolerance_;  // how far ahead of now tat may run: burst - 1
  const size_t max_addresses_;
  const Clock clock_;

  mutable utils::Mutex mu_;
  std::list<Entry> recent_ WF_GUARDED_BY(mu_);  // most recently seen first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_ WF_GUARDED_BY(mu_);
};

// The step in front of a limited route: takes a token of the request's client address (the
// address the engine resolved, ClientIP) or answers 429 with Retry-After and stops the chain.
http::HandlerFunc RateLimit(std::shared_ptr<TokenBuckets> buckets);

// The three limits of the server, built once by the assembly and shared by its routes. Each
// accessor gives the steps to put in front of a route: one RateLimit step when the setting is
// on, none when it is off, so the route's chain is then exactly what it would be without it.
class RateLimits {
 public:
  explicit RateLimits(const config::RateLimitConfig& cfg, const TokenBuckets::Clock& clock = {});

  // Logins and registrations, one bucket for both.
  std::vector<http::HandlerFunc> Passwords() const;
  // New comments (of any kind) and new micro-posts.
  std::vector<http::HandlerFunc> Posts() const;
  // Article and micro-post like toggles.
  std::vector<http::HandlerFunc> Likes() const;

 private:
  std::vector<http::HandlerFunc> steps(const std::shared_ptr<TokenBuckets>& buckets) const;

  const bool enabled_;
  std::shared_ptr<TokenBuckets> passwords_;
  std::shared_ptr<TokenBuckets> posts_;
  std::shared_ptr<TokenBuckets> likes_;
};

}  // namespace middleware

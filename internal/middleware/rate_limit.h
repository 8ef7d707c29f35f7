#pragma once

// Per client address limits on the routes that let one client wear out what everybody shares:
// password checks (bcrypt time and account guessing), new comments and micro-posts (disk), and
// likes (disk). Each limit is a token bucket per address, refilled at a steady rate; a request
// that finds its bucket empty is answered 429 {"error":"too many requests"} with Retry-After.
//
// Addresses are keyed in binary (AddressKey): every spelling of one address is one bucket, and
// IPv6 clients are told apart by their first RATE_LIMIT_IPV6_PREFIX bits, a /64 by default.
//
// Buckets are kept as one "theoretical arrival time" per key (the generic cell rate
// algorithm): a bucket whose time has passed is full, so it carries no state and can be dropped
// at any moment. The keys tracked per limit are capped. Only full buckets are ever forgotten,
// the ones that refilled first going first; while every tracked bucket is still refilling, new
// keys share one overflow bucket, so a flood of new addresses cannot push out the bucket an
// address has emptied and hand it a fresh burst.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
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

// The buckets of one limit, keyed by any text. Safe for concurrent use; one mutex guards
// everything.
class TokenBuckets {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // A full bucket holds `burst` tokens (>= 1) and one comes back every `every` (> 0).
  struct Rate {
    int64_t burst = 1;
    std::chrono::nanoseconds every = std::chrono::minutes(1);
  };
  // `per_minute` tokens per minute, and a full bucket holds as many.
  static Rate PerMinute(int64_t per_minute);

  // `max_keys` >= 1. An empty `clock` reads the steady clock.
  TokenBuckets(Rate rate, size_t max_keys, Clock clock = {});
  TokenBuckets(int64_t per_minute, size_t max_keys, Clock clock = {})
      : TokenBuckets(PerMinute(per_minute), max_keys, std::move(clock)) {}

  // Takes one token from the bucket of `key`. Nothing when there was one; otherwise the whole
  // seconds (at least 1) until the bucket holds a token again.
  std::optional<std::chrono::seconds> Take(std::string_view key) WF_EXCLUDES(mu_);

  // Keys with a bucket of their own in memory (the overflow bucket not counted).
  size_t Tracked() const WF_EXCLUDES(mu_);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Tracked keys by the instant their bucket is full again, soonest first.
  using ByRefill = std::multimap<TimePoint, std::string_view>;
  struct Entry {
    TimePoint tat;  // bucket is full from this instant on
    ByRefill::iterator refill;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };

  std::optional<std::chrono::seconds> takeFrom(TimePoint& tat, TimePoint now) const;
  // Forgets up to `at_most` buckets that are full at `now`; how many it forgot.
  size_t dropFull(TimePoint now, size_t at_most) WF_REQUIRES(mu_);

  const std::chrono::nanoseconds interval_;   // time for one token to come back
  const std::chrono::nanoseconds tolerance_;  // how far ahead of now tat may run: burst - 1
  const size_t max_keys_;
  const Clock clock_;

  mutable utils::Mutex mu_;
  std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> index_ WF_GUARDED_BY(mu_);
  ByRefill by_refill_ WF_GUARDED_BY(mu_);        // views of index_'s keys, which stay in place
  TimePoint overflow_tat_ WF_GUARDED_BY(mu_){};  // shared by new keys while the table is busy
};

// The step in front of a limited route: takes a token of the request's client address (the
// address the engine resolved, ClientIP, keyed by AddressKey) or answers 429 with Retry-After
// and stops the chain.
http::HandlerFunc RateLimit(std::shared_ptr<TokenBuckets> buckets, unsigned ipv6_prefix = 64);

// A limit keyed by any text its user chooses: a recipient's e-mail address, an account id, or
// RateLimits::ClientKey for the client. A default-constructed one lets everything through.
// Cheap to copy; copies share the buckets.
class KeyedLimit {
 public:
  KeyedLimit() = default;
  explicit KeyedLimit(std::shared_ptr<TokenBuckets> buckets) : buckets_(std::move(buckets)) {}

  // Nothing when `key` may go ahead (a token was taken); otherwise the whole seconds until it
  // may, for Retry-After.
  std::optional<std::chrono::seconds> Take(std::string_view key) const {
    return buckets_ ? buckets_->Take(key) : std::nullopt;
  }
  bool On() const { return buckets_ != nullptr; }

 private:
  std::shared_ptr<TokenBuckets> buckets_;
};

// The limits of the server, built once by the assembly and shared by its routes. Each step
// accessor gives the steps to put in front of a route: RateLimit steps when RATE_LIMIT is on,
// none when it is off, so the route's chain is then exactly what it would be without it. The
// mail limits are the exception: they guard other people's mailboxes and hold either way.
class RateLimits {
 public:
  explicit RateLimits(const config::RateLimitConfig& cfg, const TokenBuckets::Clock& clock = {});

  // Logins and registrations, one bucket for both.
  std::vector<http::HandlerFunc> Passwords() const;
  // New comments (of any kind) and new micro-posts.
  std::vector<http::HandlerFunc> Posts() const;
  // Article and micro-post like toggles.
  std::vector<http::HandlerFunc> Likes() const;
  // Guest comments: the guest bucket (each may bring a new guest identity, so it is held to
  // the rate of registrations), then the posts bucket shared with every new comment.
  std::vector<http::HandlerFunc> GuestComments() const;

  // Requests that make the server send mail (a sign-in link, an address confirmation): one
  // step per client, RATE_LIMIT_MAILS a minute, whether or not RATE_LIMIT is on.
  std::vector<http::HandlerFunc> Mails() const;
  // Mails to one recipient, keyed by the caller with the normalised address: three at once,
  // then one every 20 minutes, whether or not RATE_LIMIT is on. A handler calls Take before
  // it queues the mail and, when refused, answers as it would have without sending.
  const KeyedLimit& Recipients() const { return recipients_; }

  // A limit of its own, the same buckets for the same `name` (the rate of the first call
  // holds), tracking at most RATE_LIMIT_ADDRESSES keys. Always on: the caller decides whether
  // to use it. Meant for the assembly and handler set-up, not per request.
  KeyedLimit Named(std::string_view name, TokenBuckets::Rate rate) const WF_EXCLUDES(mu_);
  // The step that takes a token of `limit` keyed by the client's address (ClientKey).
  http::HandlerFunc ByClient(const KeyedLimit& limit) const;
  // The key of the request's client as the built-in limits use it, IPv6 cut to the prefix.
  std::string ClientKey(const http::Context& ctx) const;

 private:
  std::vector<http::HandlerFunc> steps(const std::shared_ptr<TokenBuckets>& buckets) const;

  const bool enabled_;
  const unsigned ipv6_prefix_;
  const size_t max_keys_;
  const TokenBuckets::Clock clock_;
  std::shared_ptr<TokenBuckets> passwords_;
  std::shared_ptr<TokenBuckets> posts_;
  std::shared_ptr<TokenBuckets> likes_;
  std::shared_ptr<TokenBuckets> guests_;
  KeyedLimit mails_;
  KeyedLimit recipients_;

  mutable utils::Mutex mu_;
  mutable std::map<std::string, KeyedLimit, std::less<>> named_ WF_GUARDED_BY(mu_);
};

}  // namespace middleware

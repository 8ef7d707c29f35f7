#include "internal/middleware/rate_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/config/config.h"
#include "internal/http/engine.h"
#include "internal/middleware/client_ip.h"

namespace {

using namespace std::chrono_literals;
using middleware::TokenBuckets;

// A clock that moves only when the test says so.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  TokenBuckets::Clock Func() {
    return [this] { return now; };
  }
};

// "ok" when a token was taken, else the Retry-After seconds.
std::string take(TokenBuckets& buckets, std::string_view address) {
  const auto wait = buckets.Take(address);
  return wait ? std::to_string(wait->count()) + "s" : "ok";
}

TEST(TokenBuckets, FullBucketAllowsTheBurstThenOneTokenPerInterval) {
  FakeClock clock;
  TokenBuckets buckets(3, 100, clock.Func());  // one token every 20 s, three at once
  EXPECT_EQ(take(buckets, "a"), "ok");
  EXPECT_EQ(take(buckets, "a"), "ok");
  EXPECT_EQ(take(buckets, "a"), "ok");
  EXPECT_EQ(take(buckets, "a"), "20s");
  // Refused requests take nothing: waiting one interval gives exactly one token back.
  EXPECT_EQ(take(buckets, "a"), "20s");
  clock.now += 19500ms;
  EXPECT_EQ(take(buckets, "a"), "1s");  // half a second left, rounded up
  clock.now += 500ms;
  EXPECT_EQ(take(buckets, "a"), "ok");
  EXPECT_EQ(take(buckets, "a"), "20s");
  // A long pause refills no further than the burst.
  clock.now += 1h;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(take(buckets, "a"), "ok") << i;
  EXPECT_EQ(take(buckets, "a"), "20s");
}

TEST(TokenBuckets, RetryAfterIsTheWholeSecondsUntilTheNextToken) {
  struct Case {
    const char* name;
    int64_t per_minute;
    std::chrono::milliseconds after_burst;  // time passed after the bucket was emptied
    std::string want;
  };
  const Case cases[] = {
      {"one per minute, just emptied", 1, 0ms, "60s"},
      {"one per minute, 59.001 s later", 1, 59001ms, "1s"},
      {"one per minute, 60 s later", 1, 60000ms, "ok"},
      {"ten per minute, 5.9 s later", 10, 5900ms, "1s"},
      {"ten per minute, 1 s later", 10, 1000ms, "5s"},
      {"far more than one per second", 6000, 0ms, "1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    TokenBuckets buckets(c.per_minute, 100, clock.Func());
    for (int64_t i = 0; i < c.per_minute; ++i) ASSERT_EQ(take(buckets, "a"), "ok");
    clock.now += c.after_burst;
    EXPECT_EQ(take(buckets, "a"), c.want);
  }
}

TEST(TokenBuckets, EachAddressHasItsOwnBucket) {
  FakeClock clock;
  TokenBuckets buckets(1, 100, clock.Func());
  EXPECT_EQ(take(buckets, "192.0.2.1"), "ok");
  EXPECT_EQ(take(buckets, "192.0.2.1"), "60s");
  EXPECT_EQ(take(buckets, "192.0.2.2"), "ok");
  EXPECT_EQ(take(buckets, "2001:db8::1"), "ok");
  EXPECT_EQ(take(buckets, "192.0.2.2"), "60s");
}

TEST(TokenBuckets, MemoryFollowsTheAddressesInUseAndNeverPassesTheCap) {
  FakeClock clock;
  TokenBuckets buckets(1, 3, clock.Func());
  // Busy addresses beyond the cap: none is forgotten while its bucket refills, and the new
  // ones share the overflow bucket.
  EXPECT_EQ(take(buckets, "a"), "ok");
  EXPECT_EQ(take(buckets, "b"), "ok");
  EXPECT_EQ(take(buckets, "c"), "ok");
  EXPECT_EQ(take(buckets, "d"), "ok");   // the overflow bucket's token
  EXPECT_EQ(take(buckets, "e"), "60s");  // shares it
  EXPECT_EQ(buckets.Tracked(), 3u);
  for (const char* busy : {"a", "b", "c"}) EXPECT_EQ(take(buckets, busy), "60s") << busy;

  // A stream of new addresses, each seen once a minute apart: idle buckets are full, carry
  // nothing, and are dropped as new ones arrive.
  for (int i = 0; i < 1000; ++i) {
    clock.now += 61s;
    ASSERT_EQ(take(buckets, "new-" + std::to_string(i)), "ok");
    ASSERT_LE(buckets.Tracked(), 2u) << i;
  }
}

// A full table forgets the bucket that refilled first, never one still refilling: an address
// that emptied its bucket keeps it however many new addresses come.
TEST(TokenBuckets, FullTableForgetsRefilledBucketsFirstAndNeverAnEmptiedOne) {
  FakeClock clock;
  TokenBuckets buckets(2, 3, clock.Func());  // two at once, one back every 30 s
  EXPECT_EQ(take(buckets, "blocked"), "ok");
  EXPECT_EQ(take(buckets, "blocked"), "ok");
  EXPECT_EQ(take(buckets, "blocked"), "30s");
  clock.now += 1s;
  EXPECT_EQ(take(buckets, "b"), "ok");  // full again 30 s from now
  clock.now += 1s;
  EXPECT_EQ(take(buckets, "c"), "ok");  // a second later than b

  // The table is full and every bucket is refilling: new addresses share one bucket.
  EXPECT_EQ(take(buckets, "new-1"), "ok");
  EXPECT_EQ(take(buckets, "new-2"), "ok");
  EXPECT_EQ(take(buckets, "new-3"), "30s");
  EXPECT_EQ(buckets.Tracked(), 3u);

  // b has refilled, c and blocked have not: b makes room, then nothing does.
  clock.now += 29s;
  EXPECT_EQ(take(buckets, "d"), "ok");
  EXPECT_EQ(take(buckets, "e"), "1s");  // the overflow bucket, one token back in 1 s
  // Both still remembered: one token came back to each, not a fresh burst.
  EXPECT_EQ(take(buckets, "blocked"), "ok");
  EXPECT_EQ(take(buckets, "blocked"), "29s");
  EXPECT_EQ(take(buckets, "c"), "ok");
  EXPECT_EQ(take(buckets, "c"), "1s");

  // A flood of new addresses, many times the cap, changes nothing for the emptied buckets.
  for (int i = 0; i < 10000; ++i) take(buckets, "flood-" + std::to_string(i));
  EXPECT_EQ(buckets.Tracked(), 3u);
  EXPECT_EQ(take(buckets, "blocked"), "29s");
  EXPECT_EQ(take(buckets, "c"), "1s");
}

TEST(TokenBuckets, RateOfAnyBurstAndInterval) {
  FakeClock clock;
  TokenBuckets buckets(TokenBuckets::Rate{3, 20min}, 10, clock.Func());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(take(buckets, "someone@example.com"), "ok") << i;
  EXPECT_EQ(take(buckets, "someone@example.com"), "1200s");
  EXPECT_EQ(take(buckets, "other@example.com"), "ok");
  clock.now += 20min;
  EXPECT_EQ(take(buckets, "someone@example.com"), "ok");
  EXPECT_EQ(take(buckets, "someone@example.com"), "1200s");
}

// An engine with the step in front of one route, as the assembly sets it up.
class RateLimitStep : public ::testing::Test {
 protected:
  RateLimitStep() : engine_(http::EngineOptions{}) {
    buckets_ = std::make_shared<TokenBuckets>(2, 100, clock_.Func());
    engine_.Root()
        .Group("", {middleware::RateLimit(buckets_)})
        .POST(
            "/limited",
            [this](http::Context& ctx) {
              ++handler_runs_;
              ctx.JSON(200, "{}");
            },
            "limited");
  }

  http::Engine::Response send(const std::string& peer) {
    http::Request req;
    req.method = "POST";
    req.target = req.path = req.raw_path = "/limited";
    req.peer_ip = peer;
    return engine_.HandleForTest(std::move(req));
  }

  FakeClock clock_;
  std::shared_ptr<TokenBuckets> buckets_;
  http::Engine engine_;
  int handler_runs_ = 0;
};

TEST_F(RateLimitStep, OverTheLimitAnswers429WithRetryAfterAndSkipsTheHandler) {
  EXPECT_EQ(send("192.0.2.1").status, 200);
  EXPECT_EQ(send("192.0.2.1").status, 200);
  const http::Engine::Response refused = send("192.0.2.1");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, R"({"error":"too many requests"})");
  std::optional<std::string> retry_after;
  for (const auto& [name, value] : refused.headers)
    if (name == "Retry-After") retry_after = value;
  EXPECT_EQ(retry_after, "30");
  EXPECT_EQ(handler_runs_, 2);
  // Another client address is not held back.
  EXPECT_EQ(send("192.0.2.2").status, 200);
  EXPECT_EQ(handler_runs_, 3);
}

TEST_F(RateLimitStep, OneIPv6Slash64IsOneClient) {
  EXPECT_EQ(send("2001:db8:1:2::1").status, 200);
  EXPECT_EQ(send("2001:db8:1:2:ffff::9").status, 200);
  EXPECT_EQ(send("2001:db8:1:2:abcd:ef01:2345:6789").status, 429);
  EXPECT_EQ(send("2001:db8:1:3::1").status, 200);
  EXPECT_EQ(handler_runs_, 3);
}

TEST(RateLimits, OffAddsNoStepsOnAddsOneToEachRoute) {
  config::RateLimitConfig cfg;
  EXPECT_FALSE(cfg.Enabled);
  const middleware::RateLimits off(cfg);
  EXPECT_TRUE(off.Passwords().empty());
  EXPECT_TRUE(off.Posts().empty());
  EXPECT_TRUE(off.Likes().empty());
  EXPECT_TRUE(off.GuestComments().empty());
  // The mail limits hold either way.
  EXPECT_EQ(off.Mails().size(), 1u);
  EXPECT_TRUE(off.Recipients().On());
  cfg.Enabled = true;
  const middleware::RateLimits on(cfg);
  EXPECT_EQ(on.Passwords().size(), 1u);
  EXPECT_EQ(on.Posts().size(), 1u);
  EXPECT_EQ(on.Likes().size(), 1u);
  EXPECT_EQ(on.GuestComments().size(), 2u);  // the guest bucket and the posts bucket
  EXPECT_EQ(on.Mails().size(), 1u);
}

TEST(RateLimits, NamedLimitsAreSharedByNameAndKeyedByAnyText) {
  FakeClock clock;
  config::RateLimitConfig cfg;
  const middleware::RateLimits limits(cfg, clock.Func());
  const middleware::KeyedLimit a = limits.Named("links", TokenBuckets::Rate{2, 1min});
  const middleware::KeyedLimit again = limits.Named("links", TokenBuckets::Rate{100, 1s});
  const middleware::KeyedLimit other = limits.Named("other", TokenBuckets::Rate{1, 1min});
  EXPECT_FALSE(a.Take("x@example.com").has_value());
  EXPECT_FALSE(again.Take("x@example.com").has_value());  // the same buckets, first rate
  EXPECT_EQ(a.Take("x@example.com"), std::chrono::seconds(60));
  EXPECT_FALSE(other.Take("x@example.com").has_value());  // a name of its own
  EXPECT_FALSE(middleware::KeyedLimit().Take("x@example.com").has_value());
  EXPECT_FALSE(middleware::KeyedLimit().On());

  // Mails to one recipient: three, then one every 20 minutes.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(limits.Recipients().Take("r@example.com")) << i;
  EXPECT_EQ(limits.Recipients().Take("r@example.com"), std::chrono::seconds(1200));
}

// The per-client mail step and ClientKey key a client as the built-in limits do.
TEST(RateLimits, MailStepAndClientKeyFollowTheIPv6Prefix) {
  FakeClock clock;
  config::RateLimitConfig cfg;
  cfg.MailsPerMinute = 1;
  cfg.IPv6Prefix = 48;
  const middleware::RateLimits limits(cfg, clock.Func());
  http::Engine engine{http::EngineOptions{}};
  std::string key;
  engine.Root()
      .Group("", limits.Mails())
      .POST(
          "/mail",
          [&](http::Context& ctx) {
            key = limits.ClientKey(ctx);
            ctx.JSON(200, "{}");
          },
          "mail");
  auto send = [&](const std::string& peer) {
    http::Request req;
    req.method = "POST";
    req.target = req.path = req.raw_path = "/mail";
    req.peer_ip = peer;
    return engine.HandleForTest(std::move(req)).status;
  };
  EXPECT_EQ(send("2001:db8:9:1::1"), 200);
  EXPECT_EQ(key, middleware::AddressKey("2001:db8:9::", 48));
  EXPECT_EQ(send("2001:db8:9:2::1"), 429);  // the same /48
  EXPECT_EQ(send("2001:db8:a::1"), 200);
}

}  // namespace

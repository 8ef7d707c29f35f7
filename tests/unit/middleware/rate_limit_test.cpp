#include "internal/middleware/rate_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/config/config.h"
#include "internal/http/engine.h"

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
  // Busy addresses beyond the cap: the one seen longest ago is forgotten first.
  EXPECT_EQ(take(buckets, "a"), "ok");
  EXPECT_EQ(take(buckets, "b"), "ok");
  EXPECT_EQ(take(buckets, "c"), "ok");
  EXPECT_EQ(take(buckets, "a"), "60s");  // a is now the most recently seen
  EXPECT_EQ(take(buckets, "d"), "ok");   // b goes
  EXPECT_EQ(buckets.Tracked(), 3u);
  EXPECT_EQ(take(buckets, "a"), "60s");  // still remembered
  EXPECT_EQ(take(buckets, "b"), "ok");   // forgotten, so it starts full again

  // A stream of new addresses, each seen once a minute apart: idle buckets are full, carry
  // nothing, and are dropped as new ones arrive.
  for (int i = 0; i < 1000; ++i) {
    clock.now += 61s;
    ASSERT_EQ(take(buckets, "new-" + std::to_string(i)), "ok");
    ASSERT_LE(buckets.Tracked(), 2u) << i;
  }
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

TEST(RateLimits, OffAddsNoStepsOnAddsOneToEachRoute) {
  config::RateLimitConfig cfg;
  EXPECT_FALSE(cfg.Enabled);
  const middleware::RateLimits off(cfg);
  EXPECT_TRUE(off.Passwords().empty());
  EXPECT_TRUE(off.Posts().empty());
  EXPECT_TRUE(off.Likes().empty());
  cfg.Enabled = true;
  const middleware::RateLimits on(cfg);
  EXPECT_EQ(on.Passwords().size(), 1u);
  EXPECT_EQ(on.Posts().size(), 1u);
  EXPECT_EQ(on.Likes().size(), 1u);
}

}  // namespace

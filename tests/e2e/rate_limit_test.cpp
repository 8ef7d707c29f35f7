// Per-address limits on password checks, new posts and likes (RATE_LIMIT=on), with rates the
// test sets small. Clients are told apart by the forwarded address, which the server believes
// from the loopback peer.

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using e2e::Headers;
using e2e::Response;

constexpr const char* kTooMany = R"({"error":"too many requests"})";

Headers from(const std::string& address, const std::string& token = "") {
  Headers h = {{"X-Forwarded-For", address}};
  if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
  return h;
}

// A 429 answer in full: the envelope, and a Retry-After of whole seconds no longer than one
// token's interval (60 s / rate).
void expectTooMany(const Response& r, int per_minute) {
  EXPECT_EQ(r.status, 429) << r.body;
  EXPECT_EQ(r.body, kTooMany);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  const std::string retry = r.Header("Retry-After").value_or("");
  ASSERT_FALSE(retry.empty());
  ASSERT_EQ(retry.find_first_not_of("0123456789"), std::string::npos) << retry;
  EXPECT_GE(std::stoi(retry), 1);
  EXPECT_LE(std::stoi(retry), 60 / per_minute);
}

class RateLimitTest : public e2e::ServerTest {
 protected:
  static constexpr int kPasswords = 3;
  static constexpr int kPosts = 2;
  static constexpr int kLikes = 2;

  e2e::Env Environment() override {
    e2e::Env env = e2e::Server::DefaultEnv();
    env["TRUSTED_PROXIES"] = "127.0.0.1";
    env["RATE_LIMIT"] = "on";
    env["RATE_LIMIT_PASSWORDS"] = std::to_string(kPasswords);
    env["RATE_LIMIT_POSTS"] = std::to_string(kPosts);
    env["RATE_LIMIT_LIKES"] = std::to_string(kLikes);
    return env;
  }

  Response registerFrom(const std::string& address, const std::string& name) {
    return server_.Post("/api/auth/register",
                        R"({"username":")" + name + R"(","email":")" + name +
                            R"(@example.com","password":"secret123"})",
                        from(address));
  }
  Response loginFrom(const std::string& address, const std::string& password) {
    return server_.Post("/api/auth/login", R"({"username":"alice","password":")" + password + "\"}",
                        from(address));
  }
  std::string sql(const std::string& query) { return e2e::QueryScalar(server_.DbPath(), query); }
};

TEST_F(RateLimitTest, LoginsAndRegistrationsShareOneBucketPerAddress) {
  ASSERT_EQ(registerFrom("192.0.2.1", "alice").status, 201);
  EXPECT_EQ(loginFrom("192.0.2.1", "wrong-one").status, 401);
  EXPECT_EQ(loginFrom("192.0.2.1", "secret123").status, 200);

  // The bucket is empty: a right password is refused like a wrong one, and no account is made.
  expectTooMany(loginFrom("192.0.2.1", "secret123"), kPasswords);
  expectTooMany(registerFrom("192.0.2.1", "bob"), kPasswords);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM users"), "1");

  // Other addresses, and the other limits of this one, are untouched.
  EXPECT_EQ(loginFrom("192.0.2.2", "secret123").status, 200);
  EXPECT_EQ(registerFrom("192.0.2.3", "bob").status, 201);
  EXPECT_EQ(server_.Post("/api/likes", R"({"post_id":"p"})", from("192.0.2.1")).status, 200);
}

// A burst from one address is cut at the bucket's size however the requests interleave, and
// the refused ones never reach bcrypt or the database.
TEST_F(RateLimitTest, ConcurrentBurstGetsExactlyTheBucketSize) {
  constexpr int kClients = 24;
  std::vector<Response> answers(kClients);
  std::latch start(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      answers[i] = loginFrom("198.51.100.7", "guess-" + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  int refused = 0, checked = 0;
  for (const Response& r : answers) {
    if (r.status == 429) {
      ++refused;
      EXPECT_EQ(r.body, kTooMany);
    } else {
      ++checked;
      EXPECT_EQ(r.status, 401) << r.body;
    }
  }
  EXPECT_EQ(checked, kPasswords);
  EXPECT_EQ(refused, kClients - kPasswords);
}

TEST_F(RateLimitTest, CommentsAndMicroPostsShareOneBucketPerAddress) {
  const std::string token = e2e::Register(server_, "writer").token;  // from the loopback peer
  const std::string a = "203.0.113.10";
  Response comment =
      server_.Post("/api/comments", R"({"post_id":"p","content":"one"})", from(a, token));
  ASSERT_EQ(comment.status, 201) << comment.body;
  Response micro =
      server_.Post("/api/micros", R"({"content":"one","is_public":true})", from(a, token));
  ASSERT_EQ(micro.status, 201) << micro.body;

  expectTooMany(server_.Post("/api/comments", R"({"post_id":"p","content":"two"})", from(a, token)),
                kPosts);
  expectTooMany(server_.Post("/api/micros", R"({"content":"two"})", from(a, token)), kPosts);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM comments"), "1");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM micro_posts"), "1");

  // Edits are not new posts; and the limit is the address's, not the account's.
  const std::string id = e2e::Text(micro.body, {"id"});
  EXPECT_EQ(
      server_.Do("PUT", "/api/micros/" + id, R"({"content":"edited"})", from(a, token)).status,
      200);
  EXPECT_EQ(server_
                .Post("/api/comments", R"({"post_id":"p","content":"elsewhere"})",
                      from("203.0.113.11", token))
                .status,
            201);
  // Without a valid token the authentication step answers first and takes nothing.
  for (int i = 0; i < kPosts; ++i) {
    EXPECT_EQ(server_.Post("/api/micros", R"({"content":"x"})", from("203.0.113.12")).status, 401);
  }
  EXPECT_EQ(server_.Post("/api/micros", R"({"content":"x"})", from("203.0.113.12", token)).status,
            201);
}

TEST_F(RateLimitTest, ArticleAndMicroPostLikesShareOneBucketPerAddress) {
  const std::string token = e2e::Register(server_, "fan").token;
  Response micro =
      server_.Post("/api/micros", R"({"content":"likeable","is_public":true})", e2e::Bearer(token));
  ASSERT_EQ(micro.status, 201) << micro.body;
  const std::string like_micro = "/api/micros/" + e2e::Text(micro.body, {"id"}) + "/like";
  const std::string a = "203.0.113.20";

  EXPECT_EQ(server_.Post("/api/likes", R"({"post_id":"p"})", from(a)).body,
            R"({"liked":true,"like_count":1})");
  EXPECT_EQ(server_.Post(like_micro, "", from(a, token)).status, 200);
  expectTooMany(server_.Post("/api/likes", R"({"post_id":"p"})", from(a)), kLikes);
  expectTooMany(server_.Post(like_micro, "", from(a, token)), kLikes);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM likes"), "1");
  EXPECT_EQ(sql("SELECT count FROM like_counts"), "1");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM micro_post_likes"), "1");

  // Reading the like status is not limited.
  EXPECT_EQ(server_.Get("/api/likes?post_id=p", from(a)).body, R"({"liked":true,"like_count":1})");
  EXPECT_EQ(server_.Post("/api/likes", R"({"post_id":"p"})", from("203.0.113.21")).body,
            R"({"liked":true,"like_count":2})");
}

// One subscriber usually holds a whole IPv6 /64: its addresses share a bucket.
TEST_F(RateLimitTest, OneIPv6Slash64IsOneClient) {
  constexpr int kLogins = 15;
  int checked = 0;
  for (int i = 1; i <= kLogins; ++i) {
    const Response r = loginFrom("2001:db8:7:7::" + std::to_string(i), "guess");
    if (r.status == 429) {
      expectTooMany(r, kPasswords);
    } else {
      EXPECT_EQ(r.status, 401) << r.body;
      ++checked;
    }
  }
  EXPECT_EQ(checked, kPasswords);
  // The next /64 is another subscriber.
  EXPECT_EQ(loginFrom("2001:db8:7:8::1", "guess").status, 401);
}

// However a forwarded address is spelt, it is one client: upper case, full or compressed
// groups, an IPv4 tail, and the IPv4-mapped form of an IPv4 address.
TEST_F(RateLimitTest, EverySpellingOfOneAddressIsOneBucket) {
  struct Case {
    const char* name;
    std::vector<std::string> spellings;  // more than kPasswords
  };
  const Case cases[] = {
      {"IPv6",
       {"2001:DB8:5::1", "2001:0db8:0005:0000:0000:0000:0000:0001", "2001:db8:5:0:0:0:0:1",
        "2001:db8:5::0.0.0.1", "2001:db8:5::1"}},
      {"IPv4 and its mapped forms",
       {"198.51.100.7", "::ffff:198.51.100.7", "::FFFF:198.51.100.7", "::ffff:c633:6407"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i < c.spellings.size(); ++i) {
      const Response r = loginFrom(c.spellings[i], "guess");
      if (static_cast<int>(i) < kPasswords) {
        EXPECT_EQ(r.status, 401) << c.spellings[i] << ": " << r.body;
      } else {
        expectTooMany(r, kPasswords);
      }
    }
  }
}

// A forwarded value that is not an address leaves the peer's address, as before.
TEST_F(RateLimitTest, AnUnreadableForwardedValueCountsAsThePeer) {
  for (const std::string bad : {"unknown", "2001:db8::1%eth0", "198.51.100.7, nonsense"}) {
    EXPECT_EQ(loginFrom(bad, "guess").status, 401) << bad;
  }
  expectTooMany(server_.Post("/api/auth/login", R"({"username":"alice","password":"guess"})"),
                kPasswords);
}

// The guest route is a new comment (the posts bucket, shared with signed-in comments) and
// may bring a new guest identity (a bucket of its own).
class GuestRateLimitTest : public RateLimitTest {
 protected:
  static constexpr int kGuests = 2;
  static constexpr int kGuestPosts = 4;
  e2e::Env Environment() override {
    e2e::Env env = RateLimitTest::Environment();
    env["GUEST_COMMENTS"] = "on";
    env["RATE_LIMIT_GUESTS"] = std::to_string(kGuests);
    env["RATE_LIMIT_POSTS"] = std::to_string(kGuestPosts);
    return env;
  }
  Response guestFrom(const std::string& address, int n) {
    const std::string name = "guest" + std::to_string(n);
    return server_.Post("/api/comments/guest",
                        R"({"post_id":"p","content":"hi","nickname":")" + name + R"(","email":")" +
                            name + R"(@example.com"})",
                        from(address));
  }
};

TEST_F(GuestRateLimitTest, GuestCommentsTakeTheGuestAndThePostsLimits) {
  const std::string a = "203.0.113.30";
  for (int i = 0; i < kGuests; ++i) ASSERT_EQ(guestFrom(a, i).status, 201) << i;
  expectTooMany(guestFrom(a, 99), kGuests);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM comments"), std::to_string(kGuests));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM comments WHERE content = 'hi'"), std::to_string(kGuests));

  // The guest comments drew on the posts bucket too: a signed-in comment gets what is left.
  const std::string token = e2e::Register(server_, "writer").token;
  for (int i = kGuests; i < kGuestPosts; ++i) {
    EXPECT_EQ(
        server_.Post("/api/comments", R"({"post_id":"p","content":"x"})", from(a, token)).status,
        201);
  }
  expectTooMany(server_.Post("/api/comments", R"({"post_id":"p","content":"x"})", from(a, token)),
                kGuestPosts);

  // A flood of guest comments from one /64 stops at the guest bucket.
  int created = 0;
  for (int i = 0; i < 20; ++i) {
    const Response r = guestFrom("2001:db8:30::" + std::to_string(i + 1), 100 + i);
    if (r.status == 201) ++created;
  }
  EXPECT_EQ(created, kGuests);
}

// A table of remembered addresses that is full of fresh, busy ones: an address that emptied
// its bucket keeps it, however many new addresses come after it.
class RateLimitFloodTest : public RateLimitTest {
 protected:
  static constexpr int kAddresses = 8;
  e2e::Env Environment() override {
    e2e::Env env = RateLimitTest::Environment();
    env["RATE_LIMIT_ADDRESSES"] = std::to_string(kAddresses);
    return env;
  }
};

TEST_F(RateLimitFloodTest, NewAddressesDoNotGiveABlockedOneFreshGuesses) {
  ASSERT_EQ(registerFrom("192.0.2.50", "alice").status, 201);
  for (int i = 1; i < kPasswords; ++i) EXPECT_EQ(loginFrom("192.0.2.50", "guess").status, 401);
  expectTooMany(loginFrom("192.0.2.50", "secret123"), kPasswords);

  // Many times the table's size of new addresses, one junk login each: a body without a
  // password, which takes a token and is then refused without a bcrypt check.
  int passed = 0;
  for (int i = 0; i < 12 * kAddresses; ++i) {
    const Response r =
        server_.Post("/api/auth/login", R"({"username":"x"})",
                     from("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)));
    if (r.status == 400) ++passed;
  }
  // The table filled up, then the newcomers shared one bucket.
  EXPECT_EQ(passed, kAddresses - 1 + kPasswords);
  expectTooMany(loginFrom("192.0.2.50", "secret123"), kPasswords);
}

// A forwarded address is one client in its canonical form everywhere: the request log writes
// it so, and an anonymous like from another spelling of it is the same visitor.
class ForwardedAddressTest : public e2e::ServerTest {
 protected:
  e2e::Env Environment() override {
    e2e::Env env = e2e::Server::DefaultEnv();
    env["TRUSTED_PROXIES"] = "127.0.0.1";
    return env;
  }
  std::string like(const std::string& post, const std::string& address) {
    return server_.Post("/api/likes", R"({"post_id":")" + post + "\"}", from(address)).body;
  }
};

TEST_F(ForwardedAddressTest, LikesAndTheRequestLogUseTheCanonicalForm) {
  EXPECT_EQ(like("v6", "2001:DB8:0:0:0:0:0:1"), R"({"liked":true,"like_count":1})");
  EXPECT_EQ(like("v6", "2001:db8::1"), R"({"liked":false,"like_count":0})");
  EXPECT_EQ(like("v4", "::FFFF:198.51.100.7"), R"({"liked":true,"like_count":1})");
  EXPECT_EQ(like("v4", "198.51.100.7"), R"({"liked":false,"like_count":0})");
  // A value that is not an address is the peer's like.
  EXPECT_EQ(like("peer", "nonsense"), R"({"liked":true,"like_count":1})");
  EXPECT_EQ(server_.Post("/api/likes", R"({"post_id":"peer"})").body,
            R"({"liked":false,"like_count":0})");

  int v6_lines = 0, v4_lines = 0;
  for (const std::string& line : e2e::Lines(server_.Stdout())) {
    if (line.find("\"/api/likes\"") == std::string::npos) continue;
    if (line.find("|     2001:db8::1 |") != std::string::npos) ++v6_lines;
    if (line.find("|    198.51.100.7 |") != std::string::npos) ++v4_lines;
    for (const char* as_written : {"2001:DB8", "::FFFF", "0:0:0:0", "nonsense"}) {
      EXPECT_EQ(line.find(as_written), std::string::npos) << line;
    }
  }
  EXPECT_EQ(v6_lines, 2) << server_.Stdout();
  EXPECT_EQ(v4_lines, 2) << server_.Stdout();
}

// Off unless asked for: more password checks from one address than the default bucket holds
// are all answered as the handler says.
TEST(RateLimitOff, NothingIsRefusedByDefault) {
  e2e::Server server;
  ASSERT_TRUE(server.Start()) << server.Output();
  constexpr int kLogins = 12;
  std::vector<Response> answers(kLogins);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLogins; ++i) {
    threads.emplace_back([&, i] {
      answers[i] = server.Post("/api/auth/login", R"({"username":"nobody","password":"x"})");
    });
  }
  for (auto& t : threads) t.join();
  for (const Response& r : answers) EXPECT_EQ(r.status, 401) << r.body;
}

TEST(RateLimitWarning, ReleaseModeWarnsOnceWhenOff) {
  struct Case {
    const char* name;
    const char* mode;
    const char* rate_limit;  // nullptr: unset
    bool want_warning;
  };
  const Case cases[] = {
      {"release, unset", "release", nullptr, true},
      {"release, a misspelt on", "release", "On", true},
      {"release, on", "release", "on", false},
      {"test mode, unset", "test", nullptr, false},
      {"debug mode, off", "debug", "off", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Server server;
    e2e::Env env = e2e::Server::DefaultEnv();
    env["SERVER_MODE"] = c.mode;
    if (c.rate_limit) env["RATE_LIMIT"] = c.rate_limit;
    ASSERT_TRUE(server.Start(env)) << server.Output();
    int warnings = 0;
    for (const std::string& line : e2e::Lines(server.Stderr())) {
      if (line.find("Warning: RATE_LIMIT is off") == std::string::npos) continue;
      ++warnings;
      EXPECT_TRUE(line.size() > 20 && line[4] == '/' && line[10] == ' ') << line;
    }
    EXPECT_EQ(warnings, c.want_warning ? 1 : 0) << server.Stderr();
  }
}

}  // namespace

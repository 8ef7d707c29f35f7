/*
 * Drives the article-like endpoint of a running server and checks its answers against the rows in
 * the server's database. A POST to /api/likes flips one visitor's like for one article and a GET
 * reads it; both answer with that visitor's own state and the article's shared count. Two tables
 * are compared: likes, which holds the single likes, and like_counts, which holds a number
 * adjusted alongside them. The fixture's tests switch visitors by changing the forwarded address,
 * while the last two tests start servers with other settings. Order matters within a test, since a
 * toggle's result depends on what earlier ones stored.
 */
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using e2e::Response;

// Compared with whole response bodies, so the member order and the absence of blanks are part of
// what is checked.
constexpr const char* kLiked1 = R"({"liked":true,"like_count":1})";
constexpr const char* kUnliked0 = R"({"liked":false,"like_count":0})";

// The "liked" member of a like answer; false when it is missing.
bool likedIn(const Response& r) {
  const json::Value v = e2e::ParseJSON(r.body);
  const json::Value* liked = e2e::Member(v, "liked");
  // The kind is checked before the value is read, so a "liked" of another type counts as false
  // too.
  return liked != nullptr && liked->kind == json::Value::Kind::Bool && liked->boolean;
}

// Visitors are told apart by the forwarded address, which the server believes because the
// connection comes from a trusted proxy (the loopback peer).
class LikesTest : public e2e::ServerTest {
 protected:
  e2e::Env Environment() override {
    e2e::Env env = e2e::Server::DefaultEnv();
    env["TRUSTED_PROXIES"] = "127.0.0.1";
    return env;
  }

  static e2e::Headers from(const std::string& address) { return {{"X-Forwarded-For", address}}; }

  // The id is pasted into the JSON text unescaped, so it must not hold quotes or backslashes.
  Response toggle(const std::string& address, const std::string& post_id) {
    return server_.Post("/api/likes", R"({"post_id":")" + post_id + "\"}", from(address));
  }
  // The id goes into the query string without URL encoding, so only plain characters such as
  // letters, digits and hyphens fit here.
  Response status(const std::string& address, const std::string& post_id) {
    return server_.Get("/api/likes?post_id=" + post_id, from(address));
  }
  // Reads the database file directly, past the server. Results come back as text, which is why
  // counts are compared with "1" rather than 1.
  std::string sql(const std::string& query) { return e2e::QueryScalar(server_.DbPath(), query); }
  std::string likeRows(const std::string& post_id) {
    return sql("SELECT COUNT(*) FROM likes WHERE post_id = '" + post_id + "'");
  }
  // The stored number, as opposed to likeRows(), which counts the likes themselves. Tests check
  // both because the two can drift apart.
  std::string counter(const std::string& post_id) {
    return sql("SELECT count FROM like_counts WHERE post_id = '" + post_id + "'");
  }
};

TEST_F(LikesTest, ToggleLikesThenUnlikesAndStatusIsPerVisitor) {
  const std::string a = "203.0.113.5";
  const std::string b = "198.51.100.9";

  // Asking about an article nobody has liked is not an error: it answers 200 with a count of 0.
  Response fresh = status(a, "post-1");
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body, kUnliked0);
  EXPECT_EQ(fresh.Header("Content-Type"), "application/json; charset=utf-8");

  Response liked = toggle(a, "post-1");
  EXPECT_EQ(liked.status, 200);
  EXPECT_EQ(liked.body, kLiked1);
  EXPECT_EQ(status(a, "post-1").body, kLiked1);
  // The count is shared but "liked" is not: b sees a's like in the number only.
  EXPECT_EQ(status(b, "post-1").body, R"({"liked":false,"like_count":1})");

  Response second = toggle(b, "post-1");
  EXPECT_EQ(second.body, R"({"liked":true,"like_count":2})");

  // Takes the count from 2 to 1 and removes only a's like; b's stays, as the one remaining row
  // confirms.
  Response unliked = toggle(a, "post-1");
  EXPECT_EQ(unliked.status, 200);
  EXPECT_EQ(unliked.body, R"({"liked":false,"like_count":1})");
  EXPECT_EQ(status(a, "post-1").body, R"({"liked":false,"like_count":1})");
  EXPECT_EQ(status(b, "post-1").body, R"({"liked":true,"like_count":1})");
  EXPECT_EQ(likeRows("post-1"), "1");
  EXPECT_EQ(counter("post-1"), "1");
}

TEST_F(LikesTest, StoredLikeIsAnonymousAndKeyedBySaltedAddressHash) {
  const e2e::Account alice = e2e::Register(server_, "alice");
  e2e::Headers headers = from("203.0.113.5");
  // Both headers go out in one request, so the server sees a logged-in user and a forwarded
  // address at once and has to choose which identifies the like.
  headers.push_back(e2e::Bearer(alice.token).front());
  Response r = server_.Post("/api/likes", R"({"post_id":"hashed"})", headers);
  ASSERT_EQ(r.status, 200) << r.body;

  // The creation time varies between runs, so the query only asks whether it is set, which gives
  // "1".
  const auto rows =
      e2e::QuerySQL(server_.DbPath(), "SELECT user_id, ip_hash, created_at IS NOT NULL FROM likes");
  ASSERT_EQ(rows.size(), 1u);
  // The user column stays NULL although a valid token was sent. The hash depends on the address
  // and the salt, so changing either the fixture's salt setting or the address above changes this
  // value.
  EXPECT_EQ(rows[0],
            (std::vector<std::string>{
                "NULL", "dd12ba68c8da9a29543f657acabbcb6686e669734bf4207b3a470a49bbeefc66", "1"}));
  // The same address without the token is the same visitor.
  EXPECT_EQ(status("203.0.113.5", "hashed").body, kLiked1);
}

// A like belongs to a visitor and an article together, so liking "second" neither undoes nor
// blocks the like on "first".
TEST_F(LikesTest, OneVisitorLikesSeveralArticles) {
  EXPECT_EQ(toggle("203.0.113.5", "first").body, kLiked1);
  EXPECT_EQ(toggle("203.0.113.5", "second").body, kLiked1);
  EXPECT_EQ(status("203.0.113.5", "first").body, kLiked1);
  EXPECT_EQ(status("203.0.113.5", "second").body, kLiked1);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM likes"), "2");

  // A 300-character id has to be stored whole: the counter is looked up by the full id, so a
  // shortened one would find no row.
  const std::string long_id(300, 'p');
  EXPECT_EQ(toggle("203.0.113.5", long_id).body, kLiked1);
  EXPECT_EQ(counter(long_id), "1");
}

TEST_F(LikesTest, CounterNeverGoesBelowZero) {
  ASSERT_EQ(toggle("203.0.113.5", "reset").body, kLiked1);
  // Puts the counter out of step on purpose: one like row exists while the count says 0. The next
  // unlike would take a plain decrement to -1.
  e2e::ExecSQL(server_.DbPath(), "UPDATE like_counts SET count = 0 WHERE post_id = 'reset'");

  EXPECT_EQ(toggle("203.0.113.5", "reset").body, kUnliked0);
  EXPECT_EQ(counter("reset"), "0");
  EXPECT_EQ(likeRows("reset"), "0");
  // The counter is never recomputed from the rows: it only moves by one from here.
  EXPECT_EQ(toggle("198.51.100.9", "reset").body, kLiked1);
}

// A failing counter statement is not reported and does not undo the like change.
TEST_F(LikesTest, FailedCounterAdjustmentKeepsTheLikeChange) {
  // Run before the triggers exist, so that "frozen" already has a counter row holding 1.
  ASSERT_EQ(toggle("203.0.113.5", "frozen").body, kLiked1);
  // The triggers abort inserts and updates on like_counts alone, so changes to likes still go
  // through.
  e2e::ExecSQL(server_.DbPath(),
               "CREATE TRIGGER freeze_insert BEFORE INSERT ON like_counts BEGIN "
               "SELECT RAISE(ABORT, 'counter frozen'); END;"
               "CREATE TRIGGER freeze_update BEFORE UPDATE ON like_counts BEGIN "
               "SELECT RAISE(ABORT, 'counter frozen'); END;");

  // The answer carries the stored counter, still 1, although there are now two like rows. The
  // unlike that follows removes one row and again leaves the counter at 1.
  EXPECT_EQ(toggle("198.51.100.9", "frozen").body, kLiked1);
  EXPECT_EQ(likeRows("frozen"), "2");
  EXPECT_EQ(toggle("203.0.113.5", "frozen").body, R"({"liked":false,"like_count":1})");
  EXPECT_EQ(likeRows("frozen"), "1");
  EXPECT_EQ(counter("frozen"), "1");
  // A counter that cannot be created stays absent and reads as 0.
  EXPECT_EQ(toggle("203.0.113.5", "never-counted").body, R"({"liked":true,"like_count":0})");
  EXPECT_EQ(likeRows("never-counted"), "1");

  e2e::ExecSQL(server_.DbPath(), "DROP TRIGGER freeze_insert; DROP TRIGGER freeze_update;");
  EXPECT_EQ(toggle("198.51.100.9", "frozen").body, kUnliked0);
}

TEST_F(LikesTest, BadInputIsRefused) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    std::string want;
  };
  // A missing and an empty post_id give the same message, while an absent body ("EOF") and one cut
  // off inside a string ("unexpected EOF") are told apart.
  const Case cases[] = {
      {"status without post_id", "GET", "/api/likes", "", R"({"error":"post_id is required"})"},
      {"status with empty post_id", "GET", "/api/likes?post_id=", "",
       R"({"error":"post_id is required"})"},
      {"toggle with empty object", "POST", "/api/likes", "{}",
       R"({"error":"Key: 'LikeRequest.PostID' Error:Field validation for 'PostID' failed on the 'required' tag"})"},
      {"toggle with empty post_id", "POST", "/api/likes", R"({"post_id":""})",
       R"({"error":"Key: 'LikeRequest.PostID' Error:Field validation for 'PostID' failed on the 'required' tag"})"},
      {"toggle without body", "POST", "/api/likes", "", R"({"error":"EOF"})"},
      {"toggle with truncated body", "POST", "/api/likes", R"({"post_id":"x)",
       R"({"error":"unexpected EOF"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = server_.Do(c.method, c.target, c.body, from("203.0.113.5"));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.want);
  }
  // A refused request must leave no trace, neither a like nor a counter row created in advance.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM likes"), "0");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM like_counts"), "0");
}

// Every toggle is answered 200, each visitor's like is stored once, and the counter equals
// the number of rows however the toggles interleave.
TEST_F(LikesTest, ConcurrentTogglesKeepTheCounterExact) {
  constexpr int kVisitors = 40;
  // Sends one toggle per address, all from separate threads, and returns the answers in the order
  // of the addresses. The threads use the locals by reference, which holds because they are joined
  // before the return.
  auto burst = [&](const std::vector<std::string>& addresses) {
    // Sized before any thread starts and never resized; a thread writes only its own slot, so no
    // lock is needed.
    std::vector<Response> answers(addresses.size());
    // Holds the threads back until the last one has arrived, so the requests overlap. The count
    // must equal the number of threads, or they would wait forever.
    std::latch start(static_cast<std::ptrdiff_t>(addresses.size()));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < addresses.size(); ++i) {
      // The index is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        answers[i] = toggle(addresses[i], "busy");
      });
    }
    for (auto& t : threads) t.join();
    return answers;
  };
  std::vector<std::string> visitors;
  for (int i = 0; i < kVisitors; ++i) visitors.push_back("10.20.0." + std::to_string(i + 1));

  for (const auto& r : burst(visitors)) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(likedIn(r)) << r.body;
  }
  EXPECT_EQ(status("10.30.0.1", "busy").body, R"({"liked":false,"like_count":40})");
  EXPECT_EQ(likeRows("busy"), "40");

  // The same visitors again: every one of them has a like by now, so this burst must only remove.
  for (const auto& r : burst(visitors)) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(likedIn(r)) << r.body;
  }
  EXPECT_EQ(status("10.30.0.1", "busy").body, kUnliked0);
  EXPECT_EQ(likeRows("busy"), "0");

  // One visitor toggling many times at once: the toggles take turns, so half like and
  // half unlike, and the counter follows the rows.
  const std::vector<std::string> same(8, "10.20.0.1");
  int liked = 0;
  for (const auto& r : burst(same)) {
    EXPECT_EQ(r.status, 200) << r.body;
    if (likedIn(r)) ++liked;
  }
  // The visitor starts without a like, so in whatever order the eight toggles run, the 1st, 3rd,
  // 5th and 7th like and the others unlike, ending at zero.
  EXPECT_EQ(liked, 4);
  EXPECT_EQ(likeRows("busy"), "0");
  EXPECT_EQ(counter("busy"), "0");
}

// Without trusted proxies the forwarded header is ignored: everyone behind the proxy (here
// the loopback peer) is one visitor.
TEST(LikesWithoutProxies, VisitorsBehindOneProxyShareOneLike) {
  e2e::Server server;
  ASSERT_TRUE(server.Start()) << server.Output();
  Response a =
      server.Post("/api/likes", R"({"post_id":"shared"})", {{"X-Forwarded-For", "203.0.113.5"}});
  // A different forwarded address, yet it undoes the like made just before, because both requests
  // count as the same visitor.
  Response b =
      server.Post("/api/likes", R"({"post_id":"shared"})", {{"X-Forwarded-For", "198.51.100.9"}});
  EXPECT_EQ(a.body, kLiked1);
  EXPECT_EQ(b.body, kUnliked0);
  // The loopback peer's hash: SHA-256 of "127.0.0.1quartz-pepper".
  server.Post("/api/likes", R"({"post_id":"shared"})");
  // The second toggle had deleted the row; the third put it back, so there is one hash to read.
  EXPECT_EQ(e2e::QueryScalar(server.DbPath(), "SELECT ip_hash FROM likes"),
            "a267897dffd479a4e2732887352358567ad72155f2d53a6225150650e6b2c30a");
  // A failed EXPECT lets the test run on to here, where the server's output is added to help
  // explain it.
  if (::testing::Test::HasFailure()) std::cerr << server.Output() << std::endl;
}

// Uses the same address as the stored-hash test of the fixture, so the different hash comes from
// the salt.
TEST(LikesWithSalt, ConfiguredSaltChangesTheAddressHash) {
  e2e::Server server;
  e2e::Env env = e2e::Server::DefaultEnv();
  env["TRUSTED_PROXIES"] = "127.0.0.1";
  env["IP_HASH_SALT"] = "other-salt";
  ASSERT_TRUE(server.Start(env)) << server.Output();
  Response r =
      server.Post("/api/likes", R"({"post_id":"salted"})", {{"X-Forwarded-For", "203.0.113.5"}});
  EXPECT_EQ(r.body, kLiked1);
  EXPECT_EQ(e2e::QueryScalar(server.DbPath(), "SELECT ip_hash FROM likes"),
            "585f133248e72aee8776f2300179d29e6e5467f9cc25eb224a73b1c11aa3bd37");
  if (::testing::Test::HasFailure()) std::cerr << server.Output() << std::endl;
}

}  // namespace

// Comments by visitors without an account (GUEST_COMMENTS=on).

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using e2e::Response;

// Posts comments without logging in and checks which account, user name and status each visitor
// ends up with. guestBody builds the request from unescaped text, the fixture's guest sends it,
// and sql looks into the database for what the API does not show. The derived fixtures replace
// only Extra, which Environment lays over the default settings, to run the same requests with
// moderation on or with the feature off.
std::string guestBody(const std::string& nickname, const std::string& email,
                      const std::string& content = "hello", const std::string& post_id = "p") {
  return R"({"post_id":")" + post_id + R"(","content":")" + content + R"(","nickname":")" +
         nickname + R"(","email":")" + email + "\"}";
}

class Guests : public e2e::ServerTest {
 protected:
  // Called while SetUp starts the server, when the object is fully built, so an override in a
  // derived fixture takes effect.
  virtual e2e::Env Extra() { return {{"GUEST_COMMENTS", "on"}}; }
  e2e::Env Environment() override {
    e2e::Env env = e2e::Server::DefaultEnv();
    // Assignment lets an extra setting replace a default of the same name, which insert would not
    // do.
    for (auto& [k, v] : Extra()) env[k] = v;
    return env;
  }
  Response guest(const std::string& body) { return server_.Post("/api/comments/guest", body); }
  std::string sql(const std::string& q) { return e2e::QueryScalar(server_.DbPath(), q); }
};

TEST_F(Guests, GuestIsStoredUnderAPasswordlessAccountFoundAgainByEmail) {
  Response first = guest(guestBody("Dana", "dana@example.com", "first"));
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(e2e::Text(first.body, {"status"}), "approved");
  EXPECT_EQ(e2e::Text(first.body, {"user", "username"}), "Dana");
  EXPECT_EQ(e2e::Text(first.body, {"user", "nickname"}), "Dana");
  EXPECT_EQ(e2e::Text(first.body, {"user", "email"}), "dana@example.com");
  EXPECT_EQ(e2e::Text(first.body, {"user", "role"}), "user");
  const std::string user_id = e2e::Text(first.body, {"user_id"});
  // The brackets tell an empty password from a missing one: NULL joined to text stays NULL and
  // would be read back as "NULL", not "[]".
  EXPECT_EQ(sql("SELECT '[' || password || ']' FROM users WHERE id = " + user_id), "[]");

  // The same address later, under another name: the same account, renamed.
  Response second = guest(guestBody("Dana B.", "dana@example.com", "second"));
  ASSERT_EQ(second.status, 201) << second.body;
  EXPECT_EQ(e2e::Text(second.body, {"user_id"}), user_id);
  EXPECT_EQ(e2e::Text(second.body, {"user", "nickname"}), "Dana B.");
  // Only the nickname follows the new name; the user name stays as first given.
  EXPECT_EQ(e2e::Text(second.body, {"user", "username"}), "Dana");
  EXPECT_EQ(sql("SELECT count(*) FROM users"), "1");

  // The public list never shows the address.
  Response list = server_.Get("/api/comments?post_id=p");
  EXPECT_EQ(list.body.find("dana@example.com"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("Dana B."), std::string::npos) << list.body;

  // Such an account cannot log in, whatever password is tried.
  for (const std::string name : {"Dana", "dana@example.com"}) {
    Response login =
        server_.Post("/api/auth/login", R"({"username":")" + name + R"(","password":"x"})");
    EXPECT_EQ(login.status, 401) << login.body;
    EXPECT_EQ(login.body, R"({"error":"invalid credentials"})");
  }
}

TEST_F(Guests, AddressOfARegisteredAccountIsRefused) {
  e2e::Register(server_, "carol");
  Response r = guest(guestBody("Carol", "carol@example.com"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"error":"log in to comment as this user"})");
  // The refusal must come without a stored comment.
  EXPECT_EQ(sql("SELECT count(*) FROM comments"), "0");
}

TEST_F(Guests, UserNameIsMadeValidAndUniqueFromTheNickname) {
  e2e::Register(server_, "alice");
  struct Case {
    std::string nickname, email, username;
  };
  const std::string fifty(50, 'n');
  // The cases run in order on one database, so each builds on the names taken before it. "alice"
  // is registered, which leads to alice-2 and then alice-3. "Al" is free yet gets a suffix, a
  // blank nickname becomes "guest", and the @ is dropped. The second name of fifty letters is cut
  // to 48 so that "-2" still fits into 50.
  const Case cases[] = {
      {"alice", "a1@example.com", "alice-2"},
      {"alice", "a2@example.com", "alice-3"},
      {"Al", "al@example.com", "Al-guest"},
      {"  ", "blank@example.com", "guest"},
      {"me@home", "at@example.com", "mehome"},
      {fifty, "long1@example.com", fifty},
      {fifty, "long2@example.com", std::string(48, 'n') + "-2"},
      {"李小龙", "li@example.com", "李小龙"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    Response r = guest(guestBody(c.nickname, c.email));
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(e2e::Text(r.body, {"user", "username"}), c.username);
    // The nickname is stored as typed, even where the user name had to be changed.
    EXPECT_EQ(e2e::Text(r.body, {"user", "nickname"}), c.nickname);
  }
}

TEST_F(Guests, BodyIsBoundWithTheCommentAndGuestRules) {
  struct Case {
    std::string name, body, error;
  };
  // Failed rules are reported together, one line per field. The negative parent is refused while
  // the JSON is decoded, before any rule is checked, so its missing nickname and e-mail are not
  // mentioned.
  const Case cases[] = {
      {"no nickname", R"({"post_id":"p","content":"c","email":"x@example.com"})",
       "Key: 'GuestCommentRequest.Nickname' Error:Field validation for 'Nickname' failed on the "
       "'required' tag"},
      {"nickname of 51", guestBody(std::string(51, 'n'), "x@example.com"),
       "Key: 'GuestCommentRequest.Nickname' Error:Field validation for 'Nickname' failed on the "
       "'max' tag"},
      {"bad e-mail", guestBody("n", "x@localhost"),
       "Key: 'GuestCommentRequest.Email' Error:Field validation for 'Email' failed on the "
       "'email' tag"},
      {"no post and no content", R"({"nickname":"n","email":"x@example.com"})",
       "Key: 'GuestCommentRequest.PostID' Error:Field validation for 'PostID' failed on the "
       "'required' tag\nKey: 'GuestCommentRequest.Content' Error:Field validation for 'Content' "
       "failed on the 'required' tag"},
      {"negative parent", R"({"post_id":"p","content":"c","parent_id":-1})",
       "json: cannot unmarshal number -1 into field GuestCommentRequest.parent_id of type "
       "uint64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = guest(c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(e2e::Text(r.body, {"error"}), c.error);
  }
  // A refused body must not leave an account behind.
  EXPECT_EQ(sql("SELECT count(*) FROM users"), "0");
}

// Concurrent first comments of one new address end with one account and no 500.
TEST_F(Guests, ConcurrentFirstCommentsOfOneAddressShareOneAccount) {
  constexpr int kClients = 16;
  std::vector<int> statuses(kClients);
  std::vector<std::thread> threads;
  // Holds the threads back until all are created, so that their requests overlap as much as
  // possible.
  std::atomic<bool> go{false};
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      statuses[i] = guest(guestBody("Eve", "eve@example.com", "c" + std::to_string(i))).status;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  for (int s : statuses) EXPECT_EQ(s, 201);
  // Requests that find the address just taken by another must use that account, not fail or add a
  // second one.
  EXPECT_EQ(sql("SELECT count(*) FROM users"), "1");
  EXPECT_EQ(sql("SELECT count(DISTINCT user_id) FROM comments"), "1");
  EXPECT_EQ(sql("SELECT count(*) FROM comments"), std::to_string(kClients));
}

// The fixture's settings do not name COMMENT_MODERATION, so it has its default value here.
TEST_F(Guests, StartupWarnsWhileModerationIsOff) {
  EXPECT_NE(server_.Stderr().find("GUEST_COMMENTS is on while COMMENT_MODERATION is off"),
            std::string::npos)
      << server_.Stderr();
}

// With "first", a guest's first comment is held, which also removes the reason for the start-up
// warning.
class GuestsModerated : public Guests {
  e2e::Env Extra() override { return {{"GUEST_COMMENTS", "on"}, {"COMMENT_MODERATION", "first"}}; }
};

TEST_F(GuestsModerated, FirstCommentOfAGuestWaits) {
  Response r = guest(guestBody("Finn", "finn@example.com"));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(e2e::Text(r.body, {"status"}), "pending");
  EXPECT_EQ(server_.Stderr().find("GUEST_COMMENTS is on"), std::string::npos);
  Response list = server_.Get("/api/comments?post_id=p");
  // The comment was accepted with 201 but is not counted in the public list while it is pending.
  EXPECT_EQ(e2e::Text(list.body, {"pagination", "total"}), "0");
}

class GuestsOff : public Guests {
  // Leaves GUEST_COMMENTS out altogether, so the test covers the default and not an explicit
  // "off".
  e2e::Env Extra() override { return {}; }
};

TEST_F(GuestsOff, RouteDoesNotExist) {
  Response r = guest(guestBody("Gil", "gil@example.com"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(sql("SELECT count(*) FROM users"), "0");
  EXPECT_EQ(server_.Stderr().find("GUEST_COMMENTS"), std::string::npos);
}

}  // namespace

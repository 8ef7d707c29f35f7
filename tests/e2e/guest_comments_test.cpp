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

// Drives a running server through its guest comment route and checks the answers against both the
// public API and the rows in its database. A fixture builds the server's environment from the
// defaults plus whatever its Extra gives, so a derived fixture changes the settings by overriding
// that one method. Tests post JSON bodies built by a helper, take ids and keys out of the answers,
// and use them in later requests or SQL queries. Counts of users close several tests, showing that
// a refused request leaves no account behind.
std::string guestBody(const std::string& nickname, const std::string& email,
                      const std::string& content = "hello", const std::string& post_id = "p") {
  // The values are pasted in without JSON escaping, so a quote or backslash in an argument would
  // break the body. The closing brace must stay the last character: tests that add a guest_key cut
  // it off with pop_back and append the field.
  return R"({"post_id":")" + post_id + R"(","content":")" + content + R"(","nickname":")" +
         nickname + R"(","email":")" + email + "\"}";
}

class Guests : public e2e::ServerTest {
 protected:
  // Replaces the settings laid over the defaults. An override does not inherit this map, so it has
  // to name GUEST_COMMENTS again if it wants guests on.
  virtual e2e::Env Extra() { return {{"GUEST_COMMENTS", "on"}}; }
  e2e::Env Environment() override {
    e2e::Env env = e2e::Server::DefaultEnv();
    // Assignment by key lets an extra setting win over a default of the same name; an empty Extra
    // leaves the defaults as they are.
    for (auto& [k, v] : Extra()) env[k] = v;
    return env;
  }
  Response guest(const std::string& body) { return server_.Post("/api/comments/guest", body); }
  // Reads the server's database file directly, which shows what the API hides, such as placeholder
  // addresses and key hashes.
  std::string sql(const std::string& q) { return e2e::QueryScalar(server_.DbPath(), q); }
};

// A guest is whoever holds the key of an earlier answer; the address is contact data only.
TEST_F(Guests, GuestKeyMakesTheSameGuestAndTheAddressIsOnlyContactData) {
  Response first = guest(guestBody("Dana", "dana@example.com", "first"));
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(e2e::Text(first.body, {"status"}), "approved");
  EXPECT_EQ(e2e::Text(first.body, {"user", "nickname"}), "Dana");
  EXPECT_EQ(e2e::Text(first.body, {"user", "email"}), "dana@example.com");
  EXPECT_EQ(e2e::Text(first.body, {"user", "role"}), "user");
  EXPECT_NE(first.body.find(R"("guest":true)"), std::string::npos) << first.body;
  const std::string username = e2e::Text(first.body, {"user", "username"});
  EXPECT_TRUE(username.starts_with("guest-")) << username;
  const std::string key = e2e::Text(first.body, {"guest_key"});
  // Fatal on purpose: the key is pasted into a query and a request further down, where a wrong one
  // would only cause confusing follow-up failures.
  ASSERT_EQ(key.size(), 43u) << first.body;
  const std::string user_id = e2e::Text(first.body, {"user_id"});
  // Stored: no password, a placeholder address, the contact beside it, only the key's hash.
  EXPECT_EQ(sql("SELECT '[' || password || ']' FROM users WHERE id = " + user_id), "[]");
  // The typed address is kept out of users.email, so that column cannot link this guest to anyone
  // else using the address.
  EXPECT_TRUE(sql("SELECT email FROM users WHERE id = " + user_id).ends_with("@guest.invalid"));
  EXPECT_EQ(sql("SELECT email FROM guest_contacts WHERE user_id = " + user_id), "dana@example.com");
  EXPECT_EQ(sql("SELECT length(key_hash) FROM guest_keys WHERE user_id = " + user_id), "64");
  // Searches the hash column for the key as it was handed out; a match would mean that it is
  // stored in the clear.
  EXPECT_EQ(sql("SELECT count(*) FROM guest_keys WHERE key_hash = '" + key + "'"), "0");

  // The same address without the key is somebody else: a new guest with a key of its own.
  Response other = guest(guestBody("Dana", "dana@example.com", "not me"));
  ASSERT_EQ(other.status, 201) << other.body;
  EXPECT_NE(e2e::Text(other.body, {"user_id"}), user_id);
  EXPECT_NE(e2e::Text(other.body, {"guest_key"}), key);

  // With the key: the same guest, who may change their own nickname and address.
  std::string with_key = guestBody("Dana B.", "dana.b@example.com", "second");
  // Reopens the object: the body ends in ...example.com"} and without its brace it can take
  // ,"guest_key":"..."} as a last field.
  with_key.pop_back();
  with_key += R"(,"guest_key":")" + key + "\"}";
  Response again = guest(with_key);
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(e2e::Text(again.body, {"user_id"}), user_id);
  EXPECT_EQ(e2e::Text(again.body, {"user", "nickname"}), "Dana B.");
  EXPECT_EQ(e2e::Text(again.body, {"user", "email"}), "dana.b@example.com");
  // The key is given out only when the guest is created; a returning guest already holds it, so
  // the answer leaves it out.
  EXPECT_EQ(again.body.find("guest_key"), std::string::npos) << again.body;
  // Three comments but two users: Dana and the other guest with her address. The comment sent with
  // the key added no row.
  EXPECT_EQ(sql("SELECT count(*) FROM users"), "2");

  // The public list shows no address, and marks guests as guests.
  Response list = server_.Get("/api/comments?post_id=p");
  EXPECT_EQ(list.body.find("@example.com"), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find("guest.invalid"), std::string::npos) << list.body;
  // One string over neighbouring fields ties the guest mark to Dana's own entry, and so depends on
  // the order in which the server writes them.
  EXPECT_NE(
      list.body.find(R"("nickname":"Dana B.","avatar":"","role":"user","bio":"","guest":true)"),
      std::string::npos)
      << list.body;

  // Such an account cannot log in, whatever name, address or password is tried.
  const std::string placeholder = sql("SELECT email FROM users WHERE id = " + user_id);
  // The placeholder is read from the database because no answer reveals it. All three names must
  // get the same status and text.
  for (const std::string& name : {username, placeholder, std::string("dana.b@example.com")}) {
    Response login =
        server_.Post("/api/auth/login", R"({"username":")" + name + R"(","password":"x"})");
    EXPECT_EQ(login.status, 401) << login.body;
    EXPECT_EQ(login.body, R"({"error":"invalid credentials"})");
  }
}

// A key that no guest holds starts a new guest (as no key does); one that is not of the form
// this server gives is refused.
TEST_F(Guests, UnknownKeyStartsANewGuestAndAMalformedOneIsRefused) {
  auto withKey = [](const std::string& key) {
    std::string body = guestBody("Hal", "hal@example.com");
    body.pop_back();
    return body + R"(,"guest_key":")" + key + "\"}";
  };
  // Right in length and characters, but held by nobody, so it is accepted and answered with a
  // newly made key.
  Response unknown = guest(withKey(std::string(43, 'A')));
  ASSERT_EQ(unknown.status, 201) << unknown.body;
  EXPECT_EQ(e2e::Text(unknown.body, {"guest_key"}).size(), 43u);
  // The first two are one character short and one too long. The last two have 42 + 1 = 43
  // characters, the right length, so they can only be refused for their final character.
  for (const std::string& bad : {std::string(42, 'A'), std::string(44, 'A'),
                                 std::string(42, 'A') + "=", std::string(42, 'A') + "+"}) {
    SCOPED_TRACE(bad);
    Response r = guest(withKey(bad));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.body, R"({"error":"guest_key is not a key this server gave"})");
  }
  // The single user comes from the unknown key; the four malformed ones created nobody.
  EXPECT_EQ(sql("SELECT count(*) FROM users"), "1");
}

// A registered user's address is contact data like any other: it neither refuses the guest
// nor makes the guest that user.
TEST_F(Guests, AddressOfARegisteredAccountMakesNobodyThatAccount) {
  const e2e::Account carol = e2e::Register(server_, "carol");
  Response r = guest(guestBody("Caroline", "carol@example.com"));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_NE(e2e::Text(r.body, {"user_id"}), std::to_string(carol.id));
  EXPECT_NE(r.body.find(R"("guest":true)"), std::string::npos) << r.body;
  // Carol's nickname is still empty, so "Caroline" was not written to her account.
  EXPECT_EQ(sql("SELECT nickname FROM users WHERE id = " + std::to_string(carol.id)), "");
}

// A nickname is shown, so it must not pass for somebody else: no user name of an account
// (whatever its case), no "admin", nothing invisible, no blank at either end.
TEST_F(Guests, NicknamesThatCouldPassForSomeoneElseAreRefused) {
  e2e::Register(server_, "alice");
  struct Case {
    std::string nickname, error;
  };
  const std::string taken = "nickname is the user name of an account";
  const std::string reserved = "nickname \"admin\" is reserved";
  // Wide letters count as their plain forms when names are compared, and so does a change of case.
  // "admin" split by an invisible character gets the message about such characters, not the one
  // about the reserved name.
  const Case cases[] = {
      {"alice", taken},
      {"ALICE", taken},
      {"\xef\xbd\x81lice", taken},  // fullwidth a
      {"admin", reserved},
      {"Admin", reserved},
      {"\xef\xbd\x81\xef\xbd\x84\xef\xbd\x8d\xef\xbd\x89\xef\xbd\x8e", reserved},
      {"ad\xe2\x80\x8bmin", "nickname must not contain invisible or format characters"},
      {"\xe2\x80\xae"
       "nimda",
       "nickname must not contain invisible or format characters"},
      {"Dana ", "nickname must not begin or end with a blank"},
      {"  ", "nickname must not begin or end with a blank"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nickname);
    Response r = guest(guestBody(c.nickname, "x@example.com"));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(e2e::Text(r.body, {"error"}), c.error);
  }
  // Only alice exists, so "admin" was refused without an account of that name.
  EXPECT_EQ(sql("SELECT count(*) FROM users"), "1");

  // Fifty is the longest nickname allowed; the binding test below shows 51 being refused.
  const std::string fifty(50, 'n');
  for (const std::string& fine : {fifty, std::string("\xe6\x9d\x8e\xe5\xb0\x8f\xe9\xbe\x99"),
                                  std::string("Al"), std::string("Dana B. \xef\xbc\x81")}) {
    SCOPED_TRACE(fine);
    Response r = guest(guestBody(fine, "y@example.com"));
    ASSERT_EQ(r.status, 201) << r.body;
    // The nickname comes back byte for byte as sent: the folding used for comparison does not
    // alter what is shown.
    EXPECT_EQ(e2e::Text(r.body, {"user", "nickname"}), fine);
    EXPECT_TRUE(e2e::Text(r.body, {"user", "username"}).starts_with("guest-"));
  }
}

TEST_F(Guests, BodyIsBoundWithTheCommentAndGuestRules) {
  struct Case {
    std::string name, body, error;
  };
  // Each failed rule adds its own line, so a missing post and content give two lines joined by a
  // newline. The negative parent also lacks nickname and email, yet only the number is reported,
  // because a body that cannot be decoded never reaches validation.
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
  EXPECT_EQ(sql("SELECT count(*) FROM users"), "0");
}

// Concurrent first comments of one address are as many guests, each with its own key.
TEST_F(Guests, ConcurrentFirstCommentsOfOneAddressAreSeparateGuests) {
  constexpr int kClients = 16;
  // Sized before the threads start, so each one writes its own element without a lock and nothing
  // is reallocated under them.
  std::vector<Response> answers(kClients);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int i = 0; i < kClients; ++i) {
    // The threads spin until go is set, so the requests overlap instead of following thread
    // creation one by one. The index is captured by value because the loop goes on changing its
    // own.
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      answers[i] = guest(guestBody("Eve", "eve@example.com", "c" + std::to_string(i)));
    });
  }
  go = true;
  // The answers may be read only after every thread has been joined.
  for (auto& t : threads) t.join();
  // A set drops duplicates, so two guests sharing a key would leave it smaller than 16.
  std::set<std::string> keys;
  for (const Response& r : answers) {
    EXPECT_EQ(r.status, 201) << r.body;
    keys.insert(e2e::Text(r.body, {"guest_key"}));
  }
  EXPECT_EQ(keys.size(), static_cast<size_t>(kClients));
  EXPECT_EQ(sql("SELECT count(*) FROM users"), std::to_string(kClients));
  EXPECT_EQ(sql("SELECT count(DISTINCT user_id) FROM comments"), std::to_string(kClients));
  EXPECT_EQ(sql("SELECT count(*) FROM guest_contacts WHERE email = 'eve@example.com'"),
            std::to_string(kClients));
}

TEST_F(Guests, StartupWarnsWhileModerationIsOff) {
  EXPECT_NE(server_.Stderr().find("GUEST_COMMENTS is on while COMMENT_MODERATION is off"),
            std::string::npos)
      << server_.Stderr();
}

// Turns moderation on beside guest comments, so the same route now holds a newcomer's comment.
class GuestsModerated : public Guests {
  e2e::Env Extra() override { return {{"GUEST_COMMENTS", "on"}, {"COMMENT_MODERATION", "first"}}; }
};

TEST_F(GuestsModerated, FirstCommentOfAGuestWaits) {
  Response r = guest(guestBody("Finn", "finn@example.com"));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(e2e::Text(r.body, {"status"}), "pending");
  // The startup warning belongs to guests without moderation, so it must be absent here.
  EXPECT_EQ(server_.Stderr().find("GUEST_COMMENTS is on"), std::string::npos);
  Response list = server_.Get("/api/comments?post_id=p");
  // The comment was stored and answered with 201, but the public list does not even count it while
  // it is pending.
  EXPECT_EQ(e2e::Text(list.body, {"pagination", "total"}), "0");
}

// Adds nothing to the defaults, which leave guest comments off.
class GuestsOff : public Guests {
  e2e::Env Extra() override { return {}; }
};

TEST_F(GuestsOff, RouteDoesNotExist) {
  Response r = guest(guestBody("Gil", "gil@example.com"));
  // With the feature off the path answers like an unknown one, and the well-formed body creates no
  // user.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(sql("SELECT count(*) FROM users"), "0");
  EXPECT_EQ(server_.Stderr().find("GUEST_COMMENTS"), std::string::npos);
}

}  // namespace

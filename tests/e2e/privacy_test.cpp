// E-mail addresses only in answers to their owner, bounded profile texts and micro-post
// lists, edits of deleted micro-posts, and control characters kept out of the logs raw.

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "internal/json/writer.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/micro_helpers.h"

namespace {

using e2e::Bearer;
using e2e::Response;

// The result carries its own double quotes, so callers splice it straight into a JSON body as a
// value or an array entry.
std::string quote(const std::string& text) {
  std::string out;
  json::AppendString(out, text);
  return out;
}

// The count is in units, not bytes: 1000 times "é" gives 1000 characters but 2000 bytes of UTF-8.
std::string repeat(const std::string& unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// A JSON array of `n` copies of `entry`.
std::string list(size_t n, const std::string& entry) {
  std::string out = "[";
  // The comma goes before each entry but the first, so two copies of t give ["t","t"] and n = 0
  // gives [].
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += quote(entry);
  }
  return out + "]";
}

class PrivacyTest : public e2e::ServerTest {
 protected:
  // The base SetUp has to come first, since both registrations are requests to server_.
  void SetUp() override {
    ServerTest::SetUp();
    alice_ = e2e::Register(server_, "alice");
    bob_ = e2e::Register(server_, "bob");
  }

  // The user object of `name` as written when its e-mail is shown or hidden.
  static std::string userWith(const std::string& name, bool email) {
    // The match runs from the username key through to the nickname key, so it pins the order of
    // the fields and ties the address to its user. Hidden for alice it reads
    // "username":"alice","email":"","nickname": an empty value, not a missing key.
    return R"("username":")" + name + R"(","email":")" + (email ? name + "@example.com" : "") +
           R"(","nickname")";
  }

  e2e::Account alice_, bob_;
};

TEST_F(PrivacyTest, OwnAnswersCarryTheEmailAndOthersDoNot) {
  const auto alice = Bearer(alice_.token);
  const auto bob = Bearer(bob_.token);
  const std::string own = userWith("alice", true);
  const std::string hidden = userWith("alice", false);

  Response login =
      server_.Post("/api/auth/login", R"({"username":"alice","password":"secret123"})");
  // Order matters from here on: the reply needs the comment's id, the update needs the
  // micro-post's id, and the list reads further down need the rows these requests store.
  Response comment = server_.Post("/api/comments", R"({"post_id":"p","content":"hi"})", alice);
  const std::string comment_id = e2e::Text(comment.body, {"id"});
  // The id is spliced in without quotes, so parent_id is sent as a JSON number. Bob answers
  // alice's comment, so the two accounts' addresses can be told apart in the answer.
  Response reply = server_.Post(
      "/api/comments", R"({"post_id":"p","parent_id":)" + comment_id + R"(,"content":"re"})", bob);
  Response micro = e2e::PostMicro(server_, alice_.token, R"({"content":"m","is_public":true})");
  const std::string micro_id = e2e::Text(micro.body, {"id"});
  Response update =
      server_.Do("PUT", "/api/micros/" + micro_id, R"({"content":"m2","is_public":true})", alice);

  // Each text in present must occur in the body and each in absent must not. The bare
  // "@example.com" in absent rules out an address anywhere in the answer, not just in the expected
  // user object.
  struct Case {
    const char* name;
    Response r;
    int status;
    std::vector<std::string> present, absent;
  };
  // The elements of a braced list are evaluated left to right, so the requests written inside it
  // are sent from top to bottom, after the ones stored above.
  const Case cases[] = {
      {"login", login, 200, {own}, {}},
      {"me", server_.Get("/api/auth/me", alice), 200, {own}, {}},
      {"profile", server_.Get("/api/auth/profile", alice), 200, {own}, {}},
      {"profile update",
       server_.Do("PUT", "/api/auth/profile", R"({"bio":"b"})", alice),
       200,
       {own},
       {}},
      {"own comment", comment, 201, {own}, {}},
      {"own micro-post", micro, 201, {own}, {}},
      {"own micro-post edited", update, 200, {own}, {}},
      // Public lists hide every author, the caller's own entries and replies included.
      {"comment list",
       server_.Get("/api/comments?post_id=p", alice),
       200,
       {hidden, userWith("bob", false)},
       {"@example.com"}},
      {"reply by another", reply, 201, {userWith("bob", true)}, {"alice@example.com"}},
      {"micro feed", server_.Get("/api/micros", alice), 200, {hidden}, {"@example.com"}},
      {"micro read by its author",
       server_.Get("/api/micros/" + micro_id, alice),
       200,
       {hidden},
       {"@example.com"}},
      {"micro read by another",
       server_.Get("/api/micros/" + micro_id, bob),
       200,
       {hidden},
       {"@example.com"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.r.status, c.status) << c.r.body;
    for (const auto& want : c.present)
      EXPECT_NE(c.r.body.find(want), std::string::npos) << c.r.body;
    for (const auto& not_want : c.absent)
      EXPECT_EQ(c.r.body.find(not_want), std::string::npos) << c.r.body;
  }
  // The hidden address keeps its key and place in the user object.
  Response feed = server_.Get("/api/micros");
  // The first member of the feed object has to be the list of posts. Its front entry exists
  // because the micro-post was created above, and items.front() on an empty list would be
  // undefined.
  const json::Value v = e2e::ParseJSON(feed.body);
  const auto* user = e2e::Path(v.members.front().second.items.front(), {"user"});
  // This has to be an ASSERT, because the next check dereferences the pointer.
  ASSERT_NE(user, nullptr);
  // Vectors compare element by element, so a key that is added, dropped or moved fails here.
  EXPECT_EQ(e2e::Keys(*user),
            (std::vector<std::string>{"id", "created_at", "updated_at", "username", "email",
                                      "nickname", "avatar", "role", "bio"}));
}

TEST_F(PrivacyTest, RegisterAnswersWithTheNewAccountsEmail) {
  Response r =
      server_.Post("/api/auth/register",
                   R"({"username":"carol","email":"carol@example.com","password":"secret123"})");
  EXPECT_EQ(r.status, 201);
  EXPECT_NE(r.body.find(userWith("carol", true)), std::string::npos) << r.body;
}

TEST_F(PrivacyTest, ProfileTextsAreBoundedInCharacters) {
  const auto auth = Bearer(alice_.token);
  struct Case {
    const char* field;
    const char* name;
    size_t max;
  };
  const Case cases[] = {
      {"nickname", "Nickname", 1000}, {"avatar", "Avatar", 2000}, {"bio", "Bio", 10000}};
  // The cases share alice's row, so values accepted in one round are still stored in the next.
  // That does no harm, as each check compares with the round's own length or with the text
  // "written?".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // Two-byte characters: the limit counts characters, not bytes.
    const std::string at_limit = repeat("é", c.max);
    Response ok = server_.Do("PUT", "/api/auth/profile",
                             std::string("{\"") + c.field + "\":" + quote(at_limit) + "}", auth);
    EXPECT_EQ(ok.status, 200) << ok.body.substr(0, 200);
    // A valid field beside the failing one is not written either.
    const std::string other = std::string(c.field) == "avatar" ? "bio" : "avatar";
    // One ASCII character on top of the limit makes 1001 characters for the nickname. The second
    // field is valid by itself, so only the failing one may be named in the error.
    Response over = server_.Do("PUT", "/api/auth/profile",
                               std::string("{\"") + c.field + "\":" + quote(at_limit + "x") +
                                   ",\"" + other + "\":\"written?\"}",
                               auth);
    EXPECT_EQ(over.status, 400);
    EXPECT_EQ(over.body, std::string(R"({"error":"Key: 'UpdateProfileRequest.)") + c.name +
                             "' Error:Field validation for '" + c.name +
                             R"(' failed on the 'max' tag"})");
    // SQLite's length() counts the characters of a text, so the nickname gives 1000 although it
    // takes 2000 bytes. A stored over-long value would give 1001.
    EXPECT_EQ(e2e::QueryScalar(server_.DbPath(), std::string("SELECT length(") + c.field +
                                                     ") FROM users WHERE username = 'alice'"),
              std::to_string(c.max));
    EXPECT_NE(e2e::QueryScalar(server_.DbPath(),
                               "SELECT " + other + " FROM users WHERE username = 'alice'"),
              "written?");
  }
}

TEST_F(PrivacyTest, MicroPostListsAreBounded) {
  // Each "界" takes three bytes in UTF-8, so this entry is 2000 characters in 6000 bytes, and a
  // limit counted in bytes would refuse it.
  const std::string entry = repeat("界", 2000);
  const std::string tag = repeat("界", 100);
  struct Case {
    const char* name;
    std::string field;  // JSON key and its value
    std::string want;   // "" for accepted, else the failing field
  };
  // The over-long tag follows a valid "a", so the error must name index 1, as in Tags[1]. The
  // over-long image stands alone and is reported as Images[0].
  const Case cases[] = {
      {"20 tags", R"("tags":)" + list(20, "t"), ""},
      {"21 tags", R"("tags":)" + list(21, "t"), "Tags"},
      {"tag of 100 characters", R"("tags":)" + list(1, tag), ""},
      {"tag of 101 characters", R"("tags":["a",)" + quote(tag + "x") + "]", "Tags[1]"},
      {"20 images", R"("images":)" + list(20, "http://i/x.png"), ""},
      {"21 images", R"("images":)" + list(21, "http://i/x.png"), "Images"},
      {"image of 2000 characters", R"("images":)" + list(1, entry), ""},
      {"image of 2001 characters", R"("images":)" + list(1, entry + "x"), "Images[0]"},
  };
  // This one post is the target of the PUT in all cases, while each accepted create adds a further
  // row.
  const uint64_t id = e2e::Publish(server_, alice_.token, "first");
  const std::string count_sql = "SELECT COUNT(*) FROM micro_posts";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = R"({"content":"c",)" + c.field + "}";
    // Count and lists are read afresh for each case, because the accepted cases before it have
    // changed both.
    const std::string before = e2e::QueryScalar(server_.DbPath(), count_sql);
    const std::string stored =
        e2e::QueryScalar(server_.DbPath(),
                         "SELECT tags || images FROM micro_posts WHERE id = " + std::to_string(id));
    // The record name selects the request, POST or PUT, and is also the prefix expected in the
    // error, as in CreateMicroRequest.Tags.
    for (const char* record : {"CreateMicroRequest", "UpdateMicroRequest"}) {
      SCOPED_TRACE(record);
      const bool create = std::string(record) == "CreateMicroRequest";
      Response r = create ? e2e::PostMicro(server_, alice_.token, body)
                          : server_.Do("PUT", "/api/micros/" + std::to_string(id), body,
                                       Bearer(alice_.token));
      if (c.want.empty()) {
        EXPECT_EQ(r.status, create ? 201 : 200) << r.body.substr(0, 200);
        continue;
      }
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, std::string(R"({"error":"Key: ')") + record + "." + c.want +
                            "' Error:Field validation for '" + c.want +
                            R"(' failed on the 'max' tag"})");
    }
    // Both requests of a rejected case have run by now, so the row count shows that the create
    // added nothing and the lists show that the edit changed nothing.
    if (!c.want.empty()) {
      EXPECT_EQ(e2e::QueryScalar(server_.DbPath(), count_sql), before);
      EXPECT_EQ(
          e2e::QueryScalar(server_.DbPath(), "SELECT tags || images FROM micro_posts WHERE id = " +
                                                 std::to_string(id)),
          stored);
    }
  }
}

TEST_F(PrivacyTest, EditOfAMicroPostDeletedMeanwhileAnswersNotFound) {
  const uint64_t id = e2e::Publish(server_, alice_.token, "original");
  // The delete lands between the handler's look-up and its update: the trigger deletes the
  // row and drops the update, as a concurrent DELETE would have.
  e2e::ExecSQL(server_.DbPath(),
               "CREATE TRIGGER race BEFORE UPDATE OF content ON micro_posts "
               "WHEN NEW.content = 'edited' BEGIN "
               "UPDATE micro_posts SET deleted_at = '2024-01-01 00:00:00+00:00' WHERE id = OLD.id; "
               "SELECT RAISE(IGNORE); END");
  // RAISE(IGNORE) drops the row's update without an SQL error and keeps what the trigger did
  // before it, so the handler sees a statement that succeeded but changed no row. The trigger's
  // own update sets only deleted_at and so does not fire it again.
  Response r = server_.Do("PUT", "/api/micros/" + std::to_string(id),
                          R"({"content":"edited","is_public":true})", Bearer(alice_.token));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"not found"})");
  // The comparison yields 1 for a live row and 0 for a deleted one, so "original/0" means the old
  // content is kept and the row is deleted.
  EXPECT_EQ(e2e::QueryScalar(server_.DbPath(),
                             "SELECT content || '/' || (deleted_at IS NULL) "
                             "FROM micro_posts WHERE id = " +
                                 std::to_string(id)),
            "original/0");
}

TEST_F(PrivacyTest, EditsRacingDeletesAreNeverConfirmedAfterTheDelete) {
  for (int trial = 0; trial < 5; ++trial) {
    const uint64_t id = e2e::Publish(server_, alice_.token, "x");
    const std::string path = "/api/micros/" + std::to_string(id);
    // The vector gets its full size before the threads start, and each thread writes only its own
    // element, so no lock is needed.
    std::vector<int> statuses(10);
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i) {
      // The loop counter is captured by value, since it changes while the threads run. The rest is
      // captured by reference and outlives them because of the join below.
      threads.emplace_back([&, i] {
        statuses[i] = server_
                          .Do("PUT", path, R"({"content":"edit )" + std::to_string(i) + R"("})",
                              Bearer(alice_.token))
                          .status;
      });
    }
    // The delete is sent from the main thread while the edits may still be under way, so an edit
    // can land on either side of it.
    const int deleted = server_.Do("DELETE", path, {}, Bearer(alice_.token)).status;
    // The statuses may be read only after the joins, and a thread destroyed without being joined
    // would end the program.
    for (auto& t : threads) t.join();
    EXPECT_EQ(deleted, 200);
    // Every confirmed edit is the content stored at the delete or one written before it.
    for (int s : statuses) EXPECT_TRUE(s == 200 || s == 404) << s;
    const std::string stored = e2e::QueryScalar(
        server_.DbPath(), "SELECT content FROM micro_posts WHERE id = " + std::to_string(id));
    // With no edit confirmed the content must still be "x", which catches an edit that was
    // answered 404 but written all the same.
    if (std::count(statuses.begin(), statuses.end(), 200) == 0) {
      EXPECT_EQ(stored, "x");
    } else {
      EXPECT_TRUE(stored.starts_with("edit ")) << stored;
    }
  }
}

TEST_F(PrivacyTest, ControlCharactersAreEscapedInBothLogs) {
  // These are the bytes that the percent escapes in the next request decode to: carriage return,
  // line feed, escape, bell, tab and delete among plain letters.
  const std::string raw_id = "a\r\nb\x1b[31mred\x07\tc\x7f";
  Response r = server_.Get("/api/comments?post_id=a%0D%0Ab%1B%5B31mred%07%09c%7F");
  EXPECT_EQ(r.status, 200);
  Response like = server_.Post("/api/likes", R"({"post_id":)" + quote(raw_id) + "}");
  EXPECT_EQ(like.status, 200) << like.body.substr(0, 300);
  const std::string out = server_.Stdout();
  // In a raw string the backslashes are literal characters, so this is the text as the log has to
  // print it: short escapes for \r, \n and \t, and \x with two hex digits for the others.
  const std::string escaped = R"("a\r\nb\x1b[31mred\x07\tc\x7f")";
  // Once from the comment list, and from the like's look-up, insert and counter.
  size_t seen = 0;
  for (size_t at = out.find(escaped); at != std::string::npos; at = out.find(escaped, at + 1))
    ++seen;
  EXPECT_GE(seen, 4u) << out;
  EXPECT_EQ(out.find(raw_id), std::string::npos);
  // The neighbouring letters are part of the search because the statement log holds colour
  // sequences of its own, which a search for the escape byte alone would find. The check above
  // would miss an id that was only partly escaped.
  EXPECT_EQ(out.find("b\x1b[31mred"), std::string::npos);
  // The request log shows the query as sent, percent escapes and all.
  EXPECT_NE(out.find(R"("/api/comments?post_id=a%0D%0Ab%1B%5B31mred%07%09c%7F")"),
            std::string::npos)
      << out;
}

}  // namespace

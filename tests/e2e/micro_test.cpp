// Publishing, editing, deleting, reading and liking micro-posts through the real server.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/micro_helpers.h"

namespace e2e {
namespace {

// Drives the micro-post endpoints as author, stranger, administrator and anonymous reader, and
// checks both the answer and what reached the database. Most tests register their accounts,
// publish through the shared helpers and then walk a table of cases, comparing exact status codes
// and bodies. Stored() reads single columns of a post from the file, which shows effects an answer
// alone cannot, such as a deleted post whose row remains. The fixture passes this password to the
// server, and tests that need the administrator log in with it.
constexpr char kAdminPassword[] = "admin-pass-1";

class MicroTest : public ServerTest {
 protected:
  Env Environment() override {
    Env env = Server::DefaultEnv();
    env["ADMIN_PASSWORD"] = kAdminPassword;
    return env;
  }

  // The column name goes into the SQL unchanged, so it must be a real column. Deleted posts are
  // found too, because the query does not filter on deleted_at.
  std::string Stored(uint64_t id, const std::string& column) {
    return QueryScalar(server_.DbPath(),
                       "SELECT " + column + " FROM micro_posts WHERE id = " + std::to_string(id));
  }
};

// Counts pieces, not bytes: "字" takes three bytes in UTF-8, so 2000 of them make 6000 bytes. Zero
// or a negative n gives an empty string.
std::string Repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST_F(MicroTest, PublishStoresListsAndFlagAsSent) {
  const Account alice = Register(server_, "alice");
  struct Case {
    std::string name;
    std::string body;
    // images and tags are expected as JSON text, such as ["x"], because the API returns each list
    // as a string.
    std::string content, images, tags;
    bool is_public;
  };
  const std::vector<Case> cases = {
      {"no lists and no flag", R"({"content":"hello"})", "hello", "[]", "[]", false},
      {"null lists and false", R"({"content":"a","images":null,"tags":null,"is_public":false})",
       "a", "[]", "[]", false},
      {"empty lists and true", R"({"content":"b","images":[],"tags":[],"is_public":true})", "b",
       "[]", "[]", true},
      {"lists kept in order", R"({"content":"c","images":["a.png","b.png"],"tags":["x","中文"]})",
       "c", R"(["a.png","b.png"])", R"(["x","中文"])", false},
      {"markup characters escaped", R"({"content":"d","images":["a<b>&c.png"],"is_public":true})",
       "d", R"(["a\u003cb\u003e\u0026c.png"])", "[]", true},
      {"content not trimmed", R"({"content":"  spaced  "})", "  spaced  ", "[]", "[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = PostMicro(server_, alice.token, c.body);
    ASSERT_EQ(r.status, 201) << r.body;
    json::Value v = ParseJSON(r.body);
    // Compares the order of the keys as well as their names.
    EXPECT_EQ(Keys(v), MicroResponseKeys());
    EXPECT_EQ(Member(v, "content")->text, c.content);
    EXPECT_EQ(Member(v, "images")->text, c.images);
    EXPECT_EQ(Member(v, "tags")->text, c.tags);
    EXPECT_EQ(Member(v, "is_public")->boolean, c.is_public);
    EXPECT_EQ(Member(v, "user_id")->text, std::to_string(alice.id));
    EXPECT_EQ(Path(v, {"user", "id"})->text, std::to_string(alice.id));
    EXPECT_EQ(Path(v, {"user", "username"})->text, "alice");
    EXPECT_EQ(Member(v, "like_count")->text, "0");
    // The kind is checked separately, so the flag has to be a JSON boolean.
    EXPECT_EQ(Member(v, "is_liked")->kind, json::Value::Kind::Bool);
    EXPECT_FALSE(Member(v, "is_liked")->boolean);

    const uint64_t id = std::stoull(Member(v, "id")->text);
    // The row must hold the same text as the answer, including the escapes inside the lists.
    EXPECT_EQ(Stored(id, "content"), c.content);
    EXPECT_EQ(Stored(id, "images"), c.images);
    EXPECT_EQ(Stored(id, "tags"), c.tags);
    EXPECT_EQ(Stored(id, "is_public"), c.is_public ? "1" : "0");
  }
  // The escapes are part of the stored text, so the answer carries them backslash-escaped.
  Response r = PostMicro(server_, alice.token, R"({"content":"e","images":["<"]})");
  EXPECT_NE(r.body.find(R"("images":"[\"\\u003c\"]")"), std::string::npos) << r.body;
}

TEST_F(MicroTest, PublishRejectsBadContent) {
  const Account alice = Register(server_, "alice");
  const std::string required =
      "Key: 'CreateMicroRequest.Content' Error:Field validation for 'Content' failed on the "
      "'required' tag";
  const std::string max =
      "Key: 'CreateMicroRequest.Content' Error:Field validation for 'Content' failed on the "
      "'max' tag";
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string error;  // "" for a success
  };
  // The limit is 2000 characters, not bytes: 2000 three-byte characters pass and one more fails.
  // Empty content breaks the "required" rule just as missing content does, and an empty body is
  // reported as "EOF" before either rule applies.
  const std::vector<Case> cases = {
      {"empty body", "", 400, "EOF"},
      {"missing content", R"({"is_public":true})", 400, required},
      {"empty content", R"({"content":""})", 400, required},
      {"2001 characters", R"({"content":")" + Repeat("字", 2001) + "\"}", 400, max},
      {"2000 characters", R"({"content":")" + Repeat("字", 2000) + "\"}", 201, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = PostMicro(server_, alice.token, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, ErrorBody(c.error));
    }
  }
  // Only the 2000-character post was stored; the refused ones left no row.
  EXPECT_EQ(QueryScalar(server_.DbPath(), "SELECT COUNT(*) FROM micro_posts"), "1");
}

TEST_F(MicroTest, EditWritesAllFourColumnsAndAnswersBareMicroPost) {
  const Account alice = Register(server_, "alice");
  Response created =
      PostMicro(server_, alice.token,
                R"({"content":"first","images":["a.png"],"tags":["t"],"is_public":true})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = Text(created.body, {"id"});
  const std::string created_at = Text(created.body, {"created_at"});

  // An edit replaces all four values instead of merging them, so sending content alone empties
  // both lists and makes the post private.
  Response r =
      server_.Do("PUT", "/api/micros/" + id, R"({"content":"second"})", Bearer(alice.token));
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value v = ParseJSON(r.body);
  // The edit's answer has no like_count or is_liked, unlike the one for publishing.
  EXPECT_EQ(Keys(v), MicroPostKeys());
  EXPECT_EQ(Member(v, "content")->text, "second");
  EXPECT_EQ(Member(v, "images")->text, "[]");
  EXPECT_EQ(Member(v, "tags")->text, "[]");
  EXPECT_FALSE(Member(v, "is_public")->boolean);
  EXPECT_EQ(Member(v, "created_at")->text, created_at);
  // The creation time stays fixed while the update time must move away from it.
  EXPECT_NE(Member(v, "updated_at")->text, created_at);
  EXPECT_EQ(Path(v, {"user", "username"})->text, "alice");
  EXPECT_EQ(Stored(std::stoull(id), "is_public"), "0");
  EXPECT_EQ(Stored(std::stoull(id), "tags"), "[]");

  // Now private: the feed no longer lists it.
  EXPECT_TRUE(FeedIDs(server_.Get("/api/micros").body).empty());

  r = server_.Do("PUT", "/api/micros/" + id,
                 R"({"content":"third","tags":["a","b"],"is_public":true})", Bearer(alice.token));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(ParseJSON(r.body).members.size() == MicroPostKeys().size());
  EXPECT_EQ(Text(r.body, {"tags"}), R"(["a","b"])");
  EXPECT_EQ(Stored(std::stoull(id), "is_public"), "1");
  // Public again, the post returns to the feed under its old id.
  EXPECT_EQ(FeedIDs(server_.Get("/api/micros").body), std::vector<uint64_t>{std::stoull(id)});
}

TEST_F(MicroTest, OnlyAuthorEditsWhileAuthorOrAdminDeletes) {
  const Account alice = Register(server_, "alice");
  const Account bob = Register(server_, "bob");
  const Account admin = Login(server_, "admin", kAdminPassword);
  const uint64_t post = Publish(server_, alice.token, "alice's");
  const std::string path = "/api/micros/" + std::to_string(post);

  struct Case {
    std::string name;
    std::string method;
    std::string token;
    std::string body;
    int status;
    std::string answer;
  };
  // The author check comes before the body is parsed, so a stranger's broken or empty body gets
  // 403 and not 400. The administrator is refused as well: that role may delete a post but not
  // edit it.
  const std::vector<Case> refused = {
      {"stranger edit with a broken body", "PUT", bob.token, "not json", 403,
       ErrorBody("无权修改")},
      {"stranger edit with an empty body", "PUT", bob.token, "", 403, ErrorBody("无权修改")},
      {"stranger edit", "PUT", bob.token, R"({"content":"x"})", 403, ErrorBody("无权修改")},
      {"administrator edit", "PUT", admin.token, R"({"content":"x"})", 403, ErrorBody("无权修改")},
      {"stranger delete", "DELETE", bob.token, "", 403, ErrorBody("无权删除")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Response r = server_.Do(c.method, path, c.body, Bearer(c.token));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  // None of the refused requests may have touched the post.
  EXPECT_EQ(Stored(post, "content"), "alice's");

  // The like stays in place after deletion.
  ASSERT_EQ(server_.Do("POST", path + "/like", "", Bearer(bob.token)).status, 200);

  Response r = server_.Do("DELETE", path, "", Bearer(admin.token));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"删除成功"})");
  // Deletion only fills deleted_at and keeps the row, so the column must no longer read as NULL.
  EXPECT_NE(Stored(post, "deleted_at"), "NULL");
  EXPECT_EQ(QueryScalar(server_.DbPath(), "SELECT COUNT(*) FROM micro_post_likes"), "1");

  // Sent with the author's token, so the 404 comes from the deletion and not from missing rights.
  const std::vector<Case> gone = {
      {"delete again", "DELETE", alice.token, "", 404, ErrorBody("not found")},
      {"edit deleted", "PUT", alice.token, R"({"content":"x"})", 404, ErrorBody("not found")},
      {"read deleted", "GET", alice.token, "", 404, ErrorBody("not found")},
  };
  for (const auto& c : gone) {
    SCOPED_TRACE(c.name);
    Response g = server_.Do(c.method, path, c.body, Bearer(c.token));
    EXPECT_EQ(g.status, c.status);
    EXPECT_EQ(g.body, c.answer);
  }
  r = server_.Do("POST", path + "/like", "", Bearer(bob.token));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, ErrorBody("not found"));
  EXPECT_TRUE(FeedIDs(server_.Get("/api/micros").body).empty());

  // The administrator deleted the first post, so a second one is needed to show that authors can
  // delete their own.
  const uint64_t own = Publish(server_, alice.token, "mine");
  r = server_.Do("DELETE", "/api/micros/" + std::to_string(own), "", Bearer(alice.token));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"删除成功"})");
}

TEST_F(MicroTest, PathIDsMustBeUnsigned32BitDecimals) {
  const Account alice = Register(server_, "alice");
  Publish(server_, alice.token, "one");
  struct Route {
    std::string method;
    std::string suffix;
  };
  const std::vector<Route> routes = {{"GET", ""}, {"PUT", ""}, {"DELETE", ""}, {"POST", "/like"}};
  struct Case {
    std::string id;
    int status;
    std::string answer;
  };
  // The largest accepted id is 4294967295, or 2^32 - 1; it parses and gives 404 because no such
  // post exists, while one more gives 400. Signs and decimal points are refused too. "0002" is
  // read as 2, which does not exist because only one post was published.
  const std::vector<Case> cases = {
      {"abc", 400, ErrorBody("invalid id")},       {"-1", 400, ErrorBody("invalid id")},
      {"+1", 400, ErrorBody("invalid id")},        {"4294967296", 400, ErrorBody("invalid id")},
      {"1.0", 400, ErrorBody("invalid id")},       {"0", 404, ErrorBody("not found")},
      {"4294967295", 404, ErrorBody("not found")}, {"0002", 404, ErrorBody("not found")},
  };
  for (const auto& route : routes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(route.method + " " + c.id + route.suffix);
      // The same valid body goes to every route, so an edit cannot fail on its content instead of
      // its id.
      Response r = server_.Do(route.method, "/api/micros/" + c.id + route.suffix,
                              R"({"content":"x"})", Bearer(alice.token));
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.answer);
    }
  }
  // Leading zeros still name the micro-post.
  EXPECT_EQ(server_.Get("/api/micros/0001").status, 200);
}

TEST_F(MicroTest, PrivateMicroIsSeenAndLikedOnlyByAuthorAndAdmin) {
  const Account alice = Register(server_, "alice");
  const Account bob = Register(server_, "bob");
  const Account admin = Login(server_, "admin", kAdminPassword);
  const uint64_t hidden = Publish(server_, alice.token, "hidden", /*is_public=*/false);
  const std::string path = "/api/micros/" + std::to_string(hidden);

  struct Case {
    std::string name;
    Headers headers;
    int status;
  };
  // Readers without the right to see the post get 404 rather than 403, so the answer does not
  // reveal that it exists. Unusable credentials count as anonymous instead of giving 401, and the
  // scheme must be written "Bearer": the author's own valid token after "bearer" is not accepted.
  const std::vector<Case> readers = {
      {"anonymous", {}, 404},
      {"basic credentials", {{"Authorization", "Basic YWxpY2U6eA=="}}, 404},
      {"bearer without token", {{"Authorization", "Bearer"}}, 404},
      {"bearer with garbage", {{"Authorization", "Bearer not-a-token"}}, 404},
      {"author's token after lower-case bearer", {{"Authorization", "bearer " + alice.token}}, 404},
      {"other user", Bearer(bob.token), 404},
      {"author", Bearer(alice.token), 200},
      {"administrator", Bearer(admin.token), 200},
  };
  for (const auto& c : readers) {
    SCOPED_TRACE(c.name);
    Response r = server_.Get(path, c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 404) {
      // The body is the same as for an id that does not exist.
      EXPECT_EQ(r.body, ErrorBody("not found"));
    } else {
      json::Value v = ParseJSON(r.body);
      EXPECT_EQ(Keys(v), MicroResponseKeys());
      EXPECT_EQ(Member(v, "content")->text, "hidden");
      EXPECT_FALSE(Member(v, "is_public")->boolean);
    }
  }

  // Liking follows the same visibility rule as reading.
  Response r = server_.Do("POST", path + "/like", "", Bearer(bob.token));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, ErrorBody("not found"));
  // Each account likes once, so both requests switch the like on and the count below reaches 2.
  for (const auto* liker : {&alice, &admin}) {
    r = server_.Do("POST", path + "/like", "", Bearer(liker->token));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"liked":true,"message":"点赞成功"})");
  }
  json::Value seen = ParseJSON(server_.Get(path, Bearer(alice.token)).body);
  EXPECT_EQ(Member(seen, "like_count")->text, "2");
  EXPECT_FALSE(Member(seen, "is_liked")->boolean);

  // Never in the feed, not even the author's own filtered one.
  const std::string own_feed = "/api/micros?user_id=" + std::to_string(alice.id);
  // Even with the author's token and filter the feed holds public posts only, and the total agrees
  // with the list.
  EXPECT_TRUE(FeedIDs(server_.Get(own_feed, Bearer(alice.token)).body).empty());
  EXPECT_EQ(Text(server_.Get(own_feed).body, {"pagination", "total"}), "0");
}

TEST_F(MicroTest, LikesToggleSeparatelyPerUserAndCountsFollow) {
  const Account alice = Register(server_, "alice");
  const Account bob = Register(server_, "bob");
  const uint64_t liked = Publish(server_, alice.token, "liked");
  const uint64_t other = Publish(server_, alice.token, "other");
  const std::string path = "/api/micros/" + std::to_string(liked);
  const std::string on = R"({"liked":true,"message":"点赞成功"})";
  const std::string off = R"({"liked":false,"message":"取消点赞"})";

  struct Step {
    std::string name;
    // Points at the accounts declared above, which outlive the steps.
    const Account* who;
    std::string answer;
    std::string count_after;
  };
  // One request both sets and removes a like, depending on whether that user already has one. The
  // count runs 1, 2, 1, 2, 1, which shows that alice's toggles leave bob's like alone and that a
  // like can be set again after being taken back.
  const std::vector<Step> steps = {
      {"alice likes", &alice, on, "1"},          {"bob likes", &bob, on, "2"},
      {"alice takes it back", &alice, off, "1"}, {"alice likes again", &alice, on, "2"},
      {"bob takes it back", &bob, off, "1"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    Response r = server_.Do("POST", path + "/like", "", Bearer(s.who->token));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, s.answer);

    // Read without a token, so is_liked stays false while the count includes everyone's likes.
    json::Value single = ParseJSON(server_.Get(path).body);
    EXPECT_EQ(Member(single, "like_count")->text, s.count_after);
    EXPECT_FALSE(Member(single, "is_liked")->boolean);

    json::Value feed = ParseJSON(server_.Get("/api/micros").body);
    const auto& data = Member(feed, "data")->items;
    // Both posts must be listed, or the loop below could pass without comparing them.
    ASSERT_EQ(data.size(), 2u);
    for (const auto& item : data) {
      const bool is_liked_post = Member(item, "id")->text == std::to_string(liked);
      // The second post keeps a count of 0, so likes must not spill over to other posts in the
      // list.
      EXPECT_EQ(Member(item, "like_count")->text, is_liked_post ? s.count_after : "0");
      EXPECT_FALSE(Member(item, "is_liked")->boolean);
    }
  }
  // Bob's last step took his like back, so the one that remains belongs to alice.
  EXPECT_EQ(QueryScalar(server_.DbPath(),
                        "SELECT user_id FROM micro_post_likes WHERE "
                        "micro_post_id = " +
                            std::to_string(liked)),
            std::to_string(alice.id));
  // The post nobody liked must have no rows at all, not just a count of 0 in the answers.
  EXPECT_EQ(QueryScalar(server_.DbPath(),
                        "SELECT COUNT(*) FROM micro_post_likes WHERE "
                        "micro_post_id = " +
                            std::to_string(other)),
            "0");
}

}  // namespace
}  // namespace e2e

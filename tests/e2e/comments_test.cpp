/*
 * Exercises creating, listing and deleting comments through a real server, with answers checked as
 * parsed JSON or as exact text. Helpers build request bodies and pull ids out of answers, while
 * the fixture wraps the requests and gives direct SQL access to the database. SQL serves two ends:
 * to see what answers leave out, such as soft-deleted rows, and to create states the tests do not
 * reach by request, such as pending comments and deleted authors. Ids are kept in order of
 * creation, and the expected list orders are derived from them.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/utils/jwt.h"
#include "tests/e2e/harness.h"

namespace {

using e2e::Account;
using e2e::Response;

// The author as written when the account can no longer be loaded: id 0, empty texts and times in
// year 1. It is searched for as raw text, so the key order has to match the server's exactly.
constexpr const char* kZeroUser =
    R"("user":{"id":0,"created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z",)"
    R"("username":"","email":"","nickname":"","avatar":"","role":"","bio":""})";

// {"error":message} for messages holding no character to escape but line feeds.
std::string errorBody(const std::string& message) {
  // Turns each line feed into a backslash and an n, as JSON writes it. Quotes and backslashes are
  // passed through as they are, hence the limit on messages.
  std::string escaped;
  for (char c : message) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  return R"({"error":")" + escaped + "\"}";
}

// Keeps the order of the document, so a test can check the sequence of keys or which one comes
// last.
std::vector<std::string> keysOf(const json::Value& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.members) keys.push_back(k);
  return keys;
}

// Gives 0 when there is no id. Stored comments have ids above 0, so the result cannot be mistaken
// for an expected one.
uint64_t idOf(const json::Value& comment) {
  const json::Value* id = e2e::Member(comment, "id");
  return id ? std::stoull(id->text) : 0;
}

// Ids of the comments of a list answer's "data", or of a comment's "replies".
std::vector<uint64_t> idsOf(const json::Value* list) {
  // A missing list and an empty one both give an empty result. A test that cares about the
  // difference has to check the pointer itself.
  std::vector<uint64_t> ids;
  if (list == nullptr) return ids;
  for (const auto& item : list->items) ids.push_back(idOf(item));
  return ids;
}

// Inserts both texts unescaped, so they have to be valid inside a JSON string already. Without a
// parent the key is left out; a parent of 0 is sent as 0, which the server treats differently.
std::string commentBody(const std::string& post_id, const std::string& content,
                        std::optional<uint64_t> parent = std::nullopt) {
  std::string body = R"({"post_id":")" + post_id + R"(","content":")" + content + "\"";
  if (parent) body += ",\"parent_id\":" + std::to_string(*parent);
  return body + "}";
}

// Wraps the comment endpoints for the tests below. Creating and deleting send the caller's token;
// listing sends none, because reading is open to everyone.
class CommentsTest : public e2e::ServerTest {
 protected:
  // Takes the finished body, so that tests can also send malformed JSON.
  Response create(const Account& who, const std::string& body) {
    return server_.Post("/api/comments", body, e2e::Bearer(who.token));
  }

  // Creates a comment and returns its id; 0 (and a test failure) when refused.
  uint64_t comment(const Account& who, const std::string& post_id, const std::string& content,
                   std::optional<uint64_t> parent = std::nullopt) {
    Response r = create(who, commentBody(post_id, content, parent));
    EXPECT_EQ(r.status, 201) << r.body;
    // std::stoull throws on text without a number, so the id is read only from a successful
    // answer. A refusal then appears as the failed check above.
    return r.status == 201 ? std::stoull(e2e::Text(r.body, {"id"})) : 0;
  }

  // The query is appended as it stands, which lets tests send incomplete ones such as "post_id"
  // without a value.
  Response list(const std::string& query) { return server_.Get("/api/comments?" + query); }

  Response remove(const Account& who, const std::string& id) {
    return server_.Do("DELETE", "/api/comments/" + id, {}, e2e::Bearer(who.token));
  }

  // Reads the tables directly and so also sees rows that the endpoints hide, including
  // soft-deleted ones.
  std::string sql(const std::string& query) { return e2e::QueryScalar(server_.DbPath(), query); }
};

TEST_F(CommentsTest, CreateAnswersTheStoredCommentWithItsAuthor) {
  const Account alice = e2e::Register(server_, "alice");
  Response r = create(alice, commentBody("hello-world", "First!"));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");

  const json::Value v = e2e::ParseJSON(r.body);
  // Comparing the whole key list fixes the order and also shows that a new comment carries no
  // "replies" key.
  EXPECT_EQ(keysOf(v),
            (std::vector<std::string>{"id", "created_at", "updated_at", "post_id", "user_id",
                                      "parent_id", "content", "status", "user"}));
  const uint64_t id = idOf(v);
  EXPECT_GT(id, 0u);
  EXPECT_EQ(e2e::Text(r.body, {"post_id"}), "hello-world");
  EXPECT_EQ(e2e::Text(r.body, {"user_id"}), std::to_string(alice.id));
  // A top-level comment has an explicit null here; the key is not left out.
  EXPECT_EQ(e2e::Path(v, {"parent_id"})->kind, json::Value::Kind::Null);
  EXPECT_EQ(e2e::Text(r.body, {"content"}), "First!");
  EXPECT_EQ(e2e::Text(r.body, {"status"}), "approved");
  EXPECT_EQ(e2e::Text(r.body, {"user", "id"}), std::to_string(alice.id));
  EXPECT_EQ(e2e::Text(r.body, {"user", "username"}), "alice");
  EXPECT_EQ(e2e::Text(r.body, {"created_at"}), e2e::Text(r.body, {"updated_at"}));
  EXPECT_EQ(r.body.find("password"), std::string::npos);

  // Confirms the stored row independently of the answer. SQL nulls come back from the helper as
  // the text "NULL".
  const auto rows = e2e::QuerySQL(server_.DbPath(),
                                  "SELECT post_id, user_id, parent_id, content, status, deleted_at "
                                  "FROM comments WHERE id = " +
                                      std::to_string(id));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"hello-world", std::to_string(alice.id), "NULL",
                                               "First!", "approved", "NULL"}));
}

// Covers bodies that are not JSON, bodies that break a field rule and bodies with a parent id of
// the wrong type. All are answered with 400, and the final count shows that none left a row.
TEST_F(CommentsTest, CreateRefusesBadBodiesWithoutStoringAnything) {
  const Account alice = e2e::Register(server_, "alice");
  struct Case {
    const char* name;
    std::string body;
    std::string want_error;  // exact, or the start of a decoder message when want_prefix
    bool want_prefix = false;
  };
  // The 2001-character row is one above the limit. When both fields are missing, the two messages
  // are joined by a line feed, with PostID first.
  const Case cases[] = {
      {"empty body", "", "EOF"},
      {"not JSON", "{\"post_id\" 1}", "invalid character '1' after object key"},
      {"content missing", R"({"post_id":"p"})",
       "Key: 'CreateCommentRequest.Content' Error:Field validation for 'Content' failed on the "
       "'required' tag"},
      {"content empty", R"({"post_id":"p","content":""})",
       "Key: 'CreateCommentRequest.Content' Error:Field validation for 'Content' failed on the "
       "'required' tag"},
      {"content of 2001 characters", commentBody("p", std::string(2001, 'x')),
       "Key: 'CreateCommentRequest.Content' Error:Field validation for 'Content' failed on the "
       "'max' tag"},
      {"both fields missing", "{}",
       "Key: 'CreateCommentRequest.PostID' Error:Field validation for 'PostID' failed on the "
       "'required' tag\n"
       "Key: 'CreateCommentRequest.Content' Error:Field validation for 'Content' failed on the "
       "'required' tag"},
      {"negative parent", R"({"post_id":"p","content":"c","parent_id":-1})",
       "json: cannot unmarshal number -1", true},
      {"fractional parent", R"({"post_id":"p","content":"c","parent_id":1.5})",
       "json: cannot unmarshal number 1.5", true},
      {"text parent", R"({"post_id":"p","content":"c","parent_id":"3"})",
       "json: cannot unmarshal string", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = create(alice, c.body);
    ASSERT_EQ(r.status, 400) << r.body;
    const std::string error = e2e::Text(r.body, {"error"});
    if (c.want_prefix) {
      // rfind with position 0 can match only at the start, so this is a prefix test. The next
      // check requires that the message also names the field; the text between them is left open.
      EXPECT_EQ(error.rfind(c.want_error, 0), 0u) << error;
      EXPECT_NE(error.find("CreateCommentRequest.parent_id"), std::string::npos) << error;
    } else {
      EXPECT_EQ(r.body, errorBody(c.want_error));
    }
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM comments"), "0");
}

// Being signed in is not enough: the user id in the token has to be usable as well.
TEST_F(CommentsTest, CreateNeedsACallerWithAnID) {
  Response anonymous = server_.Post("/api/comments", commentBody("p", "anonymous"));
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;

  // A validly signed token whose user id is 0 passes the middleware but names nobody.
  const auto token = utils::NewJWTManager("e2e-secret", 1).GenerateToken(0, "nobody", "user");
  ASSERT_TRUE(token.has_value());
  Response zero = server_.Post("/api/comments", commentBody("p", "zero"), e2e::Bearer(*token));
  EXPECT_EQ(zero.status, 401);
  EXPECT_EQ(zero.body, R"({"error":"请登录后再评论"})");
  // Covers both attempts, the one without a token and the one with id 0.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM comments"), "0");
}

// Pins two rules: the limit of 2000 counts characters and not bytes, and markup is stored as typed
// and escaped only on the way out.
TEST_F(CommentsTest, ContentLimitCountsCharactersAndTextIsEscapedOnlyInAnswers) {
  const Account alice = e2e::Register(server_, "alice");
  struct Case {
    const char* name;
    std::string content;   // as sent in the JSON string
    std::string stored;    // as found in the database
    std::string answered;  // as written in the answer, quotes included
  };
  std::string chinese;
  // Each of these characters takes three bytes in UTF-8, so the text is 6000 bytes long. A limit
  // that counted bytes would refuse it.
  for (int i = 0; i < 2000; ++i) chinese += "评";
  const Case cases[] = {
      {"2000 ASCII characters", std::string(2000, 'a'), std::string(2000, 'a'),
       "\"" + std::string(2000, 'a') + "\""},
      {"2000 three-byte characters", chinese, chinese, "\"" + chinese + "\""},
      {"markup", "<b>bold</b> & co", "<b>bold</b> & co",
       R"("\u003cb\u003ebold\u003c/b\u003e \u0026 co")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = create(alice, commentBody("limits", c.content));
    ASSERT_EQ(r.status, 201) << r.body.substr(0, 300);
    // Searches the raw body, because parsing would undo the very escapes under test. The comma
    // after the value makes sure that the content ends there.
    EXPECT_NE(r.body.find("\"content\":" + c.answered + ","), std::string::npos);
    EXPECT_EQ(sql("SELECT content FROM comments WHERE id = " + e2e::Text(r.body, {"id"})),
              c.stored);
  }
}

TEST_F(CommentsTest, ListRequiresPostID) {
  // An empty value, a key without an equals sign and a missing key are all treated as no post_id.
  for (const std::string query : {"", "post_id=", "page=1", "post_id"}) {
    SCOPED_TRACE(query);
    Response r = list(query);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"post_id is required"})");
  }
}

TEST_F(CommentsTest, ArticleWithoutCommentsListsEmptyData) {
  // An unknown article is not an error: the server answers 200 with an empty array, not null, and
  // zero pages.
  Response r = list("post_id=nobody-here");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"data":[],"pagination":{"page":1,"page_size":20,"total":0,"total_page":0}})");
}

TEST_F(CommentsTest, PagesHoldNewestFirstAndBadParametersFallBack) {
  const Account alice = e2e::Register(server_, "alice");
  std::vector<uint64_t> ids;  // oldest first
  // 21 comments are one more than the default page size of 20, which leaves exactly one comment
  // for the second page.
  for (int i = 0; i < 21; ++i) ids.push_back(comment(alice, "paged", fmt::format("c{}", i)));
  // Must not show up in a page or in the total of 21.
  comment(alice, "elsewhere", "not in this article");

  // Newest first: ids[20], ids[19], ...
  auto newest = [&](size_t skip, size_t n) {
    std::vector<uint64_t> out;
    // Counts back from the last of the 21 ids: newest(10, 5) gives ids[10] down to ids[6]. The 20
    // is the last index, so it has to change together with the number of comments created above.
    for (size_t i = skip; i < skip + n && i < ids.size(); ++i) out.push_back(ids[20 - i]);
    return out;
  };
  struct Case {
    const char* name;
    std::string query;
    int64_t page;
    int64_t page_size;
    int64_t total_page;
    std::vector<uint64_t> want;
  };
  // Out-of-range values fall back to the default and are not clamped: a page_size of 101 becomes
  // 20, not 100. With pages of 5, page 3 skips 10 comments, and 21 comments make 5 pages. The huge
  // page number does not fit into 64 bits and is reported as the largest int64; the server must
  // still answer an empty page although page times size would overflow.
  const Case cases[] = {
      {"defaults", "", 1, 20, 2, newest(0, 20)},
      {"second page holds the oldest", "&page=2", 2, 20, 2, newest(20, 1)},
      {"page past the last is empty", "&page=3", 3, 20, 2, {}},
      {"page 0 reads as 1", "&page=0", 1, 20, 2, newest(0, 20)},
      {"negative page reads as 1", "&page=-2", 1, 20, 2, newest(0, 20)},
      {"non-numeric page reads as 1", "&page=x", 1, 20, 2, newest(0, 20)},
      {"page_size 0 reads as 20", "&page_size=0", 1, 20, 2, newest(0, 20)},
      {"page_size 101 reads as 20", "&page_size=101", 1, 20, 2, newest(0, 20)},
      {"negative page_size reads as 20", "&page_size=-5", 1, 20, 2, newest(0, 20)},
      {"non-numeric page_size reads as 20", "&page_size=y", 1, 20, 2, newest(0, 20)},
      {"page_size 100 is kept", "&page_size=100", 1, 100, 1, newest(0, 21)},
      {"small pages", "&page=3&page_size=5", 3, 5, 5, newest(10, 5)},
      {"huge page is empty",
       "&page=99999999999999999999&page_size=100",
       9223372036854775807,
       100,
       1,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = list("post_id=paged" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    const json::Value v = e2e::ParseJSON(r.body);
    EXPECT_EQ(idsOf(e2e::Member(v, "data")), c.want);
    // Written out up to the closing brace of the body, so the check also fixes the key order and
    // that pagination comes last. The total stays 21 on pages past the end.
    const std::string pagination = "\"pagination\":{\"page\":" + std::to_string(c.page) +
                                   ",\"page_size\":" + std::to_string(c.page_size) +
                                   ",\"total\":21,\"total_page\":" + std::to_string(c.total_page) +
                                   "}}";
    EXPECT_TRUE(r.body.ends_with(pagination)) << r.body.substr(r.body.size() - 120);
  }
}

// Builds one thread with each kind of reply and checks which are shown. Comments are created in a
// deliberate order, since top-level ones are expected newest first and replies oldest first.
TEST_F(CommentsTest, RepliesAreListedOnlyUnderTheirParentOldestFirst) {
  const Account alice = e2e::Register(server_, "alice");
  const Account bob = e2e::Register(server_, "bob");
  const uint64_t older = comment(alice, "thread", "older top-level");
  const uint64_t parent = comment(alice, "thread", "parent");
  const uint64_t first = comment(bob, "thread", "first reply", parent);
  // Names a different article than its parent. The server accepts this and attaches the reply by
  // parent id alone.
  const uint64_t from_other_article = comment(bob, "other", "cross-article reply", parent);
  const uint64_t second = comment(alice, "thread", "second reply", parent);
  // Replies are listed one level deep, so a reply to a reply is stored but not shown.
  const uint64_t nested = comment(alice, "thread", "reply to a reply", first);
  // The parent does not have to exist: the comment is accepted, but there is nothing to list it
  // under.
  const uint64_t orphan = comment(alice, "thread", "reply to nothing", 999999);
  // The 0 is stored as it is and not turned into NULL, so the comment does not count as top-level
  // and has no parent to appear under.
  const uint64_t zero_parent = comment(alice, "thread", "parent id zero", 0);
  EXPECT_EQ(sql("SELECT parent_id FROM comments WHERE id = " + std::to_string(zero_parent)), "0");

  // A reply of any status is attached; a top-level comment needs "approved".
  e2e::ExecSQL(server_.DbPath(),
               "UPDATE comments SET status = 'pending' WHERE id = " + std::to_string(second));
  const uint64_t pending = comment(alice, "thread", "held back");
  e2e::ExecSQL(server_.DbPath(),
               "UPDATE comments SET status = 'pending' WHERE id = " + std::to_string(pending));

  Response r = list("post_id=thread");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value v = e2e::ParseJSON(r.body);
  const json::Value* data = e2e::Member(v, "data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(idsOf(data), (std::vector<uint64_t>{parent, older}));
  // Nine comments exist by now, but only approved top-level ones of this article count: parent and
  // older.
  EXPECT_EQ(e2e::Text(r.body, {"pagination", "total"}), "2");

  const json::Value& listed_parent = data->items[0];
  const json::Value* replies = e2e::Member(listed_parent, "replies");
  ASSERT_NE(replies, nullptr);
  // Includes the reply from the other article and the one set to pending.
  EXPECT_EQ(idsOf(replies), (std::vector<uint64_t>{first, from_other_article, second}));
  EXPECT_EQ(keysOf(listed_parent).back(), "replies");
  for (const auto& reply : replies->items) {
    SCOPED_TRACE(idOf(reply));
    EXPECT_EQ(keysOf(reply).back(), "user");  // a listed reply never has "replies"
    EXPECT_EQ(e2e::Path(reply, {"parent_id"})->text, std::to_string(parent));
  }
  EXPECT_EQ(e2e::Path(replies->items[0], {"user", "username"})->text, "bob");
  EXPECT_EQ(e2e::Path(replies->items[2], {"user", "username"})->text, "alice");
  EXPECT_EQ(keysOf(data->items[1]).back(), "user");  // no replies: no key

  for (uint64_t hidden : {nested, orphan, zero_parent, pending}) {
    // The quote before id keeps "user_id" from matching, and the comma keeps 1 from matching 10.
    // Listed users have an "id" key too, so the hidden comments' ids must differ from those of
    // alice and bob; being created sixth or later sees to that.
    EXPECT_EQ(r.body.find("\"id\":" + std::to_string(hidden) + ","), std::string::npos)
        << "comment " << hidden << " should not be listed";
  }

  // The cross-article reply shows in no list of its own article.
  Response other = list("post_id=other");
  // The total is 0 as well: the article's only row has a parent, so it is not counted as a
  // top-level comment.
  EXPECT_EQ(other.body,
            R"({"data":[],"pagination":{"page":1,"page_size":20,"total":0,"total_page":0}})");
}

// Deleting a parent does not cascade. The reply drops out of the list because nothing is left to
// show it under, but its row stays alive and its author can still delete it.
TEST_F(CommentsTest, DeletedParentHidesItsRepliesWhichStayDeletable) {
  const Account alice = e2e::Register(server_, "alice");
  const Account bob = e2e::Register(server_, "bob");
  const uint64_t parent = comment(alice, "gone", "parent");
  const uint64_t reply = comment(bob, "gone", "reply", parent);

  Response del = remove(alice, std::to_string(parent));
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, R"({"message":"comment deleted"})");
  EXPECT_EQ(list("post_id=gone").body,
            R"({"data":[],"pagination":{"page":1,"page_size":20,"total":0,"total_page":0}})");
  // SQLite gives 1 for a true condition, so the reply is not marked as deleted.
  EXPECT_EQ(sql("SELECT deleted_at IS NULL FROM comments WHERE id = " + std::to_string(reply)),
            "1");
  EXPECT_EQ(sql("SELECT deleted_at IS NOT NULL FROM comments WHERE id = " + std::to_string(parent)),
            "1");

  // No list shows this reply any more, but deleting goes by id and does not look at the parent.
  Response reply_del = remove(bob, std::to_string(reply));
  EXPECT_EQ(reply_del.status, 200) << reply_del.body;
  EXPECT_EQ(sql("SELECT COUNT(*) FROM comments WHERE deleted_at IS NULL"), "0");
}

// Comments outlive their author's account. They stay listed with the original user_id, and only
// the embedded user is blanked.
TEST_F(CommentsTest, AuthorDeletedLaterIsShownAsZeroUser) {
  const Account alice = e2e::Register(server_, "alice");
  const Account bob = e2e::Register(server_, "bob");
  const uint64_t top = comment(alice, "ghost", "by alice");
  comment(alice, "ghost", "alice replying", top);
  comment(bob, "ghost", "bob replying", top);
  e2e::ExecSQL(server_.DbPath(),
               "UPDATE users SET deleted_at = '2024-01-01 00:00:00+00:00' WHERE id = " +
                   std::to_string(alice.id));

  Response r = list("post_id=ghost");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value v = e2e::ParseJSON(r.body);
  // at() throws on an empty list, which ends the test instead of reading past the end. The
  // reference points into v, so v has to stay alive.
  const json::Value& listed = e2e::Member(v, "data")->items.at(0);
  EXPECT_EQ(idOf(listed), top);
  EXPECT_EQ(e2e::Path(listed, {"user_id"})->text, std::to_string(alice.id));
  // The top-level comment and alice's reply carry the zero user; bob's reply keeps bob.
  size_t zero_users = 0;
  // Counts the occurrences by restarting the search one character after each match, until find
  // reports none.
  for (size_t at = r.body.find(kZeroUser); at != std::string::npos;
       at = r.body.find(kZeroUser, at + 1))
    ++zero_users;
  EXPECT_EQ(zero_users, 2u) << r.body;
  // Replies come oldest first, so index 1 is bob's, written after alice's.
  EXPECT_EQ(e2e::Path(e2e::Member(listed, "replies")->items.at(1), {"user", "username"})->text,
            "bob");
}

TEST_F(CommentsTest, DeleteChecksThePathID) {
  const Account alice = e2e::Register(server_, "alice");
  comment(alice, "ids", "keep me");
  struct Case {
    const char* id;
    int status;
    const char* error;
  };
  // The boundary is that of an unsigned 32-bit number: 4294967295 still parses and is merely not
  // found, while 4294967296 is refused as an id. 0 is a valid number too, but no comment has it.
  const Case cases[] = {
      {"abc", 400, "invalid comment id"},        {"-1", 400, "invalid comment id"},
      {"4294967296", 400, "invalid comment id"}, {"1.0", 400, "invalid comment id"},
      {"0", 404, "comment not found"},           {"4294967295", 404, "comment not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Response r = remove(alice, c.id);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, errorBody(c.error));
  }
  // The one stored comment must have survived all these requests.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM comments WHERE deleted_at IS NULL"), "1");
}

// Sets the administrator's password, so that the tests can log in as admin. The literal has to
// match the one passed to Login below.
class CommentsAdminTest : public CommentsTest {
 protected:
  e2e::Env Environment() override {
    e2e::Env env = e2e::Server::DefaultEnv();
    env["ADMIN_PASSWORD"] = "admin-pass-1";
    return env;
  }
};

// Tries a stranger, an administrator and the author in turn. Alice writes two comments, because
// the first is used up by the administrator's deletion.
TEST_F(CommentsAdminTest, OnlyTheAuthorOrAnAdministratorDeletes) {
  const Account alice = e2e::Register(server_, "alice");
  const Account bob = e2e::Register(server_, "bob");
  const Account admin = e2e::Login(server_, "admin", "admin-pass-1");
  const uint64_t by_alice = comment(alice, "rights", "alice's");
  const uint64_t by_alice_too = comment(alice, "rights", "alice's second");
  const std::string id = std::to_string(by_alice);

  Response stranger = remove(bob, id);
  EXPECT_EQ(stranger.status, 403);
  EXPECT_EQ(stranger.body, R"({"error":"permission denied"})");
  // The 403 alone would not prove that the row was left untouched.
  EXPECT_EQ(sql("SELECT deleted_at IS NULL FROM comments WHERE id = " + id), "1");

  Response by_admin = remove(admin, id);
  EXPECT_EQ(by_admin.status, 200);
  EXPECT_EQ(by_admin.body, R"({"message":"comment deleted"})");

  // A soft-deleted comment counts as absent, even for an administrator, so repeating a deletion
  // gives 404 and not another success.
  Response again = remove(admin, id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"error":"comment not found"})");

  Response own = remove(alice, std::to_string(by_alice_too));
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(list("post_id=rights").body,
            R"({"data":[],"pagination":{"page":1,"page_size":20,"total":0,"total_page":0}})");
  // Soft delete: the rows stay.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM comments WHERE deleted_at IS NOT NULL"), "2");
}

}  // namespace

// Reads across articles and the blocking of accounts: the counts of many articles in one
// request, the newest comments of the site (list and feed), and a blocked account that writes
// nothing and, when hidden, is counted and shown nowhere.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/admin_harness.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/notify/receivers.h"

namespace e2e {
namespace {

constexpr const char* kAdminPassword = "admin-pass-1";

// The JSON is joined by hand with nothing escaped, so post_id and content must hold no quotes or
// backslashes. commentBody("a", "hi", "7") gives {"post_id":"a","content":"hi","parent_id":7}.
std::string commentBody(const std::string& post_id, const std::string& content,
                        const std::string& parent = "") {
  std::string body = R"({"post_id":")" + post_id + R"(","content":")" + content + "\"";
  // The parent goes in as a bare number, and the key is left out altogether for a top-level
  // comment.
  if (!parent.empty()) body += R"(,"parent_id":)" + parent;
  return body + "}";
}

// Returns the new comment's id as text, ready to be joined into JSON, SQL or a URL. It uses EXPECT
// because gtest's ASSERT macros work only in functions returning void; a refused post fails the
// test but does not stop it.
std::string post(const Server& s, const Account& who, const std::string& post_id,
                 const std::string& content, const std::string& parent = "") {
  Response r = s.Post("/api/comments", commentBody(post_id, content, parent), Bearer(who.token));
  EXPECT_EQ(r.status, 201) << r.body;
  return Text(r.body, {"id"});
}

// The "content" of every element of the answer's "data", replies included, in order.
std::vector<std::string> contents(const std::string& body) {
  std::vector<std::string> out;
  json::Value v = ParseJSON(body);
  const json::Value* data = Member(v, "data");
  // An answer without "data", such as an error body, gives an empty vector instead of a null
  // dereference.
  if (data == nullptr) return out;
  for (const json::Value& c : data->items) {
    out.push_back(Member(c, "content")->text);
    // "replies" is optional, since the site-wide list has none. Only one level is walked, so each
    // reply follows its own parent in the result.
    if (const json::Value* replies = Member(c, "replies")) {
      for (const json::Value& r : replies->items) out.push_back(Member(r, "content")->text);
    }
  }
  return out;
}

// The text of each <content> of an Atom document, in order.
std::vector<std::string> feedContents(const std::string& feed) {
  std::vector<std::string> out;
  const std::string open = "<content type=\"text\">";
  // The position moves past the opening tag before the text is cut, so the next search starts
  // behind this entry and the loop advances. The text is taken raw up to the next '<' and entities
  // are not decoded, so expected texts should need no escaping.
  for (size_t at = 0; (at = feed.find(open, at)) != std::string::npos;) {
    at += open.size();
    out.push_back(feed.substr(at, feed.find('<', at) - at));
  }
  return out;
}

// Article "a" with what its list shows (a top-level comment and a reply) and what it does not:
// a waiting, a spam and a deleted comment, replies under them, a reply to a reply, a reply
// naming no comment. Article "b" has one comment and two likes.
struct Articles {
  std::string top, reply;
};

// Posts ten comments on "a" and one on "b", of which three are listed. The order matters to
// callers: "top of b" comes last, so newest-first reads start with it.
Articles buildArticles(const Server& s, const Account& alice, const Account& bob) {
  Articles a;
  a.top = post(s, alice, "a", "top of a");
  a.reply = post(s, bob, "a", "reply on a", a.top);
  const std::string pending = post(s, alice, "a", "waiting");
  const std::string spam = post(s, alice, "a", "spam");
  const std::string gone = post(s, alice, "a", "deleted");
  // The statuses are set straight in the database. This happens before the replies below are
  // posted, so their parents are already waiting, spam or deleted, and the server is still
  // expected to answer 201.
  ExecSQL(s.DbPath(), "UPDATE comments SET status = 'pending' WHERE id = " + pending +
                          "; UPDATE comments SET status = 'spam' WHERE id = " + spam);
  EXPECT_EQ(s.Do("DELETE", "/api/comments/" + gone, {}, Bearer(alice.token)).status, 200);
  post(s, bob, "a", "under waiting", pending);
  post(s, bob, "a", "under spam", spam);
  post(s, bob, "a", "under deleted", gone);
  // Accepted with 201 like the others, yet the tests expect it in no list or count, because its
  // parent is itself a reply.
  post(s, alice, "a", "reply to a reply", a.reply);
  // No comment in the test's small database has this id, so the reply has no parent to be shown
  // under.
  post(s, bob, "a", "under nothing", "99999");
  post(s, bob, "b", "top of b");
  EXPECT_EQ(s.Post("/api/likes", R"({"post_id":"b"})").status, 200);
  EXPECT_EQ(s.Post("/api/likes", R"({"post_id":"b"})", {{"X-Forwarded-For", "10.0.0.9"}}).status,
            200);
  return a;
}

class Summary : public ServerTest {
 protected:
  Env Environment() override {
    Env env = Server::DefaultEnv();
    env["POST_SUMMARY"] = "on";
    // The test client connects from this address, so its X-Forwarded-For header is believed.
    // Without it both likes in buildArticles would seem to come from one reader.
    env["TRUSTED_PROXIES"] = "127.0.0.1";
    return env;
  }
};

// Each id as asked, repeated ids too; a comment counts exactly when a list shows it.
TEST_F(Summary, CountsWhatTheListsShowInTheOrderAsked) {
  const Account alice = Register(server_, "alice");
  const Account bob = Register(server_, "bob");
  buildArticles(server_, alice, bob);
  // Pins down what the list shows first, so that the count of 2 expected for "a" below is measured
  // against the list itself.
  ASSERT_EQ(contents(server_.Get("/api/comments?post_id=a").body),
            (std::vector<std::string>{"top of a", "reply on a"}));

  // "b" is asked for twice and "none" has no comments. The answer must repeat the first and give
  // zeros for the second, not merge or drop them.
  Response r = server_.Get("/api/posts/summary?post_id=b&post_id=none&post_id=a&post_id=b");
  EXPECT_EQ(r.status, 200);
  // The whole body is compared, so the order of entries, the order of keys and the absence of
  // further fields are all fixed here.
  EXPECT_EQ(r.body, R"({"data":[{"post_id":"b","comment_count":1,"like_count":2},)"
                    R"({"post_id":"none","comment_count":0,"like_count":0},)"
                    R"({"post_id":"a","comment_count":2,"like_count":0},)"
                    R"({"post_id":"b","comment_count":1,"like_count":2}]})");
}

// Tests both sides of the limit: 100 ids are answered, 101 are refused, and so is a request with
// no id or with an empty one.
TEST_F(Summary, AnswersOneHundredIdsAndRefusesMoreOrNone) {
  std::string hundred;
  // Builds "post_id=p0&post_id=p1" and so on up to p99, with no leading '&', so a case can put '?'
  // before it and "&post_id=x" behind it to reach 101.
  for (int i = 0; i < 100; ++i)
    hundred += (i ? "&" : "") + std::string("post_id=p") + std::to_string(i);
  struct Case {
    std::string name, query;
    int status;
    std::string error;  // "" for a 200
  };
  const Case cases[] = {
      {"no id", "", 400, R"({"error":"post_id is required"})"},
      {"other keys only", "?id=a", 400, R"({"error":"post_id is required"})"},
      {"an empty id among others", "?post_id=a&post_id=", 400,
       R"({"error":"post_id is required"})"},
      {"101 ids", "?" + hundred + "&post_id=x", 400, R"({"error":"at most 100 post_id values"})"},
      {"100 ids", "?" + hundred, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = server_.Get("/api/posts/summary" + c.query);
    EXPECT_EQ(r.status, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, c.error);
      continue;
    }
    json::Value v = ParseJSON(r.body);
    // Must be an ASSERT: with fewer elements, reading items[99] below would run past the end.
    ASSERT_EQ(Member(v, "data")->items.size(), 100u);
    EXPECT_EQ(Member(Member(v, "data")->items[99], "post_id")->text, "p99");
  }
  // Percent-escapes and odd bytes are post ids like any other.
  Response odd = server_.Get("/api/posts/summary?post_id=%2Fblog%2F%C3%A9t%C3%A9%3F");
  // The id comes back decoded: %2F as '/', %C3%A9 as the two UTF-8 bytes of 'é', %3F as '?'. An id
  // nobody has commented on is answered with zeros, not refused.
  EXPECT_EQ(odd.body, R"({"data":[{"post_id":"/blog/été?","comment_count":0,"like_count":0}]})");
}

// The server starts with its default settings, which turn on neither the summary nor the recent
// list, so both paths must be unknown (404).
TEST(SummaryOff, RouteExistsOnlyWithItsSetting) {
  Server s;
  ASSERT_TRUE(s.Start()) << s.Output();
  EXPECT_EQ(s.Get("/api/posts/summary?post_id=a").status, 404);
  EXPECT_EQ(s.Get("/api/comments/recent").status, 404);
}

class Recent : public ServerTest {
 protected:
  Env Environment() override {
    Env env = Server::DefaultEnv();
    env["RECENT_COMMENTS"] = "on";
    env["FEEDS"] = "on";
    // The feed's own links are built on this address, which FeedWithoutPostIDIsTheSitesFeed
    // checks.
    env["PUBLIC_URL"] = "https://blog.example.com";
    return env;
  }
};

// Newest first across articles, only what the lists show, public author fields only.
TEST_F(Recent, ListsTheSitesNewestListedComments) {
  const Account alice = Register(server_, "alice");
  const Account bob = Register(server_, "bob");
  buildArticles(server_, alice, bob);

  Response r = server_.Get("/api/comments/recent");
  ASSERT_EQ(r.status, 200) << r.body;
  // The list is flat and ordered by age alone: "reply on a" stands before its parent because it
  // was posted later.
  EXPECT_EQ(contents(r.body), (std::vector<std::string>{"top of b", "reply on a", "top of a"}));
  EXPECT_EQ(r.body.find("@example.com"), std::string::npos) << r.body;
  // Without a "replies" key anywhere, the order contents() returned above is the list's own and
  // not the result of flattening.
  EXPECT_EQ(r.body.find("replies"), std::string::npos) << r.body;
  json::Value v = ParseJSON(r.body);
  const json::Value& first = Member(v, "data")->items[0];
  EXPECT_EQ(Member(first, "post_id")->text, "b");
  EXPECT_EQ(Member(*Member(first, "user"), "username")->text, "bob");

  struct Case {
    std::string limit;
    size_t want;
  };
  // Only three comments are listed, so 3 means that the limit cut nothing. "0", "x" and "-4" are
  // not refused but treated like no limit; LimitIsBounded finds the actual bounds.
  for (const Case& c :
       {Case{"1", 1}, Case{"2", 2}, Case{"0", 3}, Case{"x", 3}, Case{"-4", 3}, Case{"999", 3}}) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(contents(server_.Get("/api/comments/recent?limit=" + c.limit).body).size(), c.want);
  }
}

// At most 50, whatever is asked; ten when nothing is.
TEST_F(Recent, LimitIsBounded) {
  const Account alice = Register(server_, "alice");
  // Makes 55 comments, c0 to c54, spread over p0, p1 and p2, which is enough to go beyond the
  // upper bound of 50.
  for (int i = 0; i < 55; ++i)
    post(server_, alice, "p" + std::to_string(i % 3), "c" + std::to_string(i));
  EXPECT_EQ(contents(server_.Get("/api/comments/recent").body).size(), 10u);
  const std::vector<std::string> all = contents(server_.Get("/api/comments/recent?limit=51").body);
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all.front(), "c54");
  // The newest 50 of c0 to c54 run from c54 down to c5; c0 to c4 fall off the end.
  EXPECT_EQ(all.back(), "c5");
}

// Without post_id the comments feed is the site's; with one it stays the article's.
TEST_F(Recent, FeedWithoutPostIDIsTheSitesFeed) {
  const Account alice = Register(server_, "alice");
  const Account bob = Register(server_, "bob");
  buildArticles(server_, alice, bob);
  Response site = server_.Get("/api/feed/comments.atom");
  ASSERT_EQ(site.status, 200) << site.body;
  EXPECT_EQ(feedContents(site.body),
            (std::vector<std::string>{"top of b", "reply on a", "top of a"}));
  // The title and the entry titles tell the site's feed from an article's: here each entry has to
  // say which article it is on.
  EXPECT_NE(site.body.find("<title>Recent comments</title>"), std::string::npos) << site.body;
  EXPECT_NE(site.body.find("Comment on b by bob"), std::string::npos) << site.body;
  EXPECT_NE(site.body.find("href=\"https://blog.example.com/api/feed/comments.atom\""),
            std::string::npos)
      << site.body;
  Response one = server_.Get("/api/feed/comments.atom?post_id=a");
  // The article's feed is newest first, so the reply precedes its parent, the reverse of the order
  // in /api/comments.
  EXPECT_EQ(feedContents(one.body), (std::vector<std::string>{"reply on a", "top of a"}));
}

// Feeds are on but RECENT_COMMENTS is not. The route therefore exists and answers 400 for the
// missing post_id, not 404 and not the site's feed.
TEST(RecentOff, FeedStillNeedsPostID) {
  Server s;
  Env env = Server::DefaultEnv();
  env["FEEDS"] = "on";
  env["PUBLIC_URL"] = "https://blog.example.com";
  ASSERT_TRUE(s.Start(env)) << s.Output();
  Response r = s.Get("/api/feed/comments.atom");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"post_id is required"})");
}

// Turns on every read that visible() and summaryOfA() use, so that hiding can be checked in each
// of them, along with guest comments and an administrator who can block.
class Blocking : public ServerTest {
 protected:
  Env Environment() override {
    Env env = Server::DefaultEnv();
    env["USER_BLOCKING"] = "on";
    env["POST_SUMMARY"] = "on";
    env["RECENT_COMMENTS"] = "on";
    env["FEEDS"] = "on";
    env["PUBLIC_URL"] = "https://blog.example.com";
    env["GUEST_COMMENTS"] = "on";
    env["ADMIN_PASSWORD"] = kAdminPassword;
    return env;
  }

  // Logs in as administrator on each call, so tests need not keep a token. The answer is returned
  // unchecked; callers must test its status.
  Response block(uint64_t id, const std::string& body) {
    const Account admin = Login(server_, "admin", kAdminPassword);
    return server_.Do("PUT", "/api/admin/users/" + std::to_string(id) + "/block", body,
                      Bearer(admin.token));
  }

  // Everything a reader can see of article "a" and of the site, as comment texts.
  std::set<std::string> visible() {
    // One set gathers four reads, so a text that still shows in any one of them stays in it.
    // Absence from the set means absence from all four.
    std::set<std::string> out;
    // limit=50 is the most the recent list gives, so its default of ten cannot cut a comment out.
    for (const std::string& target :
         {std::string("/api/comments?post_id=a"), std::string("/api/comments/recent?limit=50")}) {
      for (const std::string& c : contents(server_.Get(target).body)) out.insert(c);
    }
    for (const std::string& target : {std::string("/api/feed/comments.atom"),
                                      std::string("/api/feed/comments.atom?post_id=a")}) {
      for (const std::string& c : feedContents(server_.Get(target).body)) out.insert(c);
    }
    return out;
  }
  std::string summaryOfA() { return server_.Get("/api/posts/summary?post_id=a").body; }
  // The total counts top-level comments only, unlike comment_count, which includes replies. With
  // two of each it is 2 where the summary says 4.
  std::string totalOfA() {
    return Text(server_.Get("/api/comments?post_id=a").body, {"pagination", "total"});
  }
};

// Blocking ends the account's tokens; a new token reads but writes nothing. Its comments stay
// listed unless hidden.
TEST_F(Blocking, BlockedAccountWritesNothing) {
  const Account bob = Register(server_, "bob");
  const std::string mine = post(server_, bob, "a", "before the block");
  Response b = block(bob.id, R"({"blocked":true})");
  ASSERT_EQ(b.status, 200) << b.body;
  // hide_comments was not sent, and the answer shows that it defaults to false.
  EXPECT_EQ(b.body, R"({"user_id":)" + std::to_string(bob.id) +
                        R"(,"blocked":true,"hide_comments":false})");

  // 401 and not 403: the token issued before the block has ended, so the request fails as
  // unauthenticated before any question of blocking.
  Response old = server_.Post("/api/comments", commentBody("a", "old token"), Bearer(bob.token));
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(old.body, R"({"error":"invalid token"})");

  // Login still works for a blocked account. The fresh token is valid, so the refusals below come
  // from the block and not from the token.
  const Account again = Login(server_, "bob", "secret123");
  struct Case {
    std::string method, target, body;
  };
  const Case writes[] = {
      {"POST", "/api/comments", commentBody("a", "after the block")},
      {"DELETE", "/api/comments/" + mine, ""},
      {"PUT", "/api/auth/profile", R"({"nickname":"pest"})"},
      {"POST", "/api/micros", R"({"content":"hello"})"},
  };
  for (const Case& c : writes) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response r = server_.Do(c.method, c.target, c.body, Bearer(again.token));
    EXPECT_EQ(r.status, 403);
    // Comparing the body as well makes sure the 403 is about the block and not some other missing
    // permission.
    EXPECT_EQ(r.body, R"({"error":"account blocked"})");
  }
  EXPECT_EQ(server_.Get("/api/auth/profile", Bearer(again.token)).status, 200);
  EXPECT_EQ(visible().count("before the block"), 1u);
  // The refused post left no row behind, and the check above shows that the refused delete did not
  // take the comment away.
  EXPECT_EQ(QueryScalar(server_.DbPath(), "SELECT count(*) FROM comments"), "1");

  ASSERT_EQ(block(bob.id, R"({"blocked":false})").status, 200);
  // Unblocking removes the row; it is not kept with a false flag.
  EXPECT_EQ(QueryScalar(server_.DbPath(), "SELECT count(*) FROM user_blocks"), "0");
  // The token issued during the block is still good afterwards, so no new login is needed.
  EXPECT_EQ(
      server_.Post("/api/comments", commentBody("a", "unblocked"), Bearer(again.token)).status,
      201);
}

// A hidden account's comments, and the replies under them, leave every list, count and feed;
// unhiding brings them back.
TEST_F(Blocking, HiddenCommentsCountAndShowNowhere) {
  const Account alice = Register(server_, "alice");
  const Account bob = Register(server_, "bob");
  // The four comments cover each case: a visible comment, a hidden reply under it, a hidden
  // top-level comment, and a visible author's reply under that one.
  const std::string top = post(server_, alice, "a", "alice top");
  post(server_, bob, "a", "bob reply", top);
  const std::string bobs = post(server_, bob, "a", "bob top");
  post(server_, alice, "a", "alice under bob", bobs);
  const std::set<std::string> all = {"alice top", "bob reply", "bob top", "alice under bob"};
  ASSERT_EQ(visible(), all);
  ASSERT_EQ(summaryOfA(), R"({"data":[{"post_id":"a","comment_count":4,"like_count":0}]})");

  ASSERT_EQ(block(bob.id, R"({"blocked":true,"hide_comments":true})").status, 200);
  // "alice under bob" goes too although alice is not blocked, because its parent is no longer
  // shown.
  EXPECT_EQ(visible(), (std::set<std::string>{"alice top"}));
  EXPECT_EQ(summaryOfA(), R"({"data":[{"post_id":"a","comment_count":1,"like_count":0}]})");
  EXPECT_EQ(totalOfA(), "1");
  // Hiding deletes nothing: all four rows remain, which is why the comments can return below.
  EXPECT_EQ(QueryScalar(server_.DbPath(), "SELECT count(*) FROM comments"), "4");

  // Blocked without hiding: shown again, still blocked.
  ASSERT_EQ(block(bob.id, R"({"blocked":true,"hide_comments":false})").status, 200);
  EXPECT_EQ(visible(), all);
  // Two top-level comments, "alice top" and "bob top"; their replies are not part of this total.
  EXPECT_EQ(totalOfA(), "2");
}

TEST_F(Blocking, RefusesWhatItCannotBlock) {
  const Account bob = Register(server_, "bob");
  const Account admin = Login(server_, "admin", kAdminPassword);
  struct Case {
    std::string name, target, body;
    const Account* who;
    int status;
    // Empty where only the status is checked, as for the malformed bodies.
    std::string answer;
  };
  const std::string bob_block = "/api/admin/users/" + std::to_string(bob.id) + "/block";
  const Case cases[] = {
      {"an administrator", "/api/admin/users/" + std::to_string(admin.id) + "/block",
       R"({"blocked":true})", &admin, 400, R"({"error":"administrators cannot be blocked"})"},
      {"no such user", "/api/admin/users/9999/block", R"({"blocked":true})", &admin, 404,
       R"({"error":"user not found"})"},
      {"bad id", "/api/admin/users/x/block", R"({"blocked":true})", &admin, 400,
       R"({"error":"invalid user id"})"},
      {"blocked missing", bob_block, R"({"hide_comments":true})", &admin, 400, ""},
      {"blocked not a bool", bob_block, R"({"blocked":"yes"})", &admin, 400, ""},
      {"not JSON", bob_block, "blocked", &admin, 400, ""},
      {"null is no answer", bob_block, R"({"blocked":null})", &admin, 400, ""},
      {"hide_comments not a bool", bob_block, R"({"blocked":true,"hide_comments":1})", &admin, 400,
       ""},
      {"not an administrator", bob_block, R"({"blocked":true})", &bob, 403,
       R"({"error":"admin permission required"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = server_.Do("PUT", c.target, c.body, Bearer(c.who->token));
    EXPECT_EQ(r.status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
  }
  // No refused request may leave a row. This has to be checked before the request below, which
  // does block bob.
  EXPECT_EQ(QueryScalar(server_.DbPath(), "SELECT count(*) FROM user_blocks"), "0");
  // Keys match without regard to case, as every request body's keys do.
  Response folded =
      server_.Do("PUT", bob_block, R"({"Blocked":true,"HIDE_COMMENTS":true})", Bearer(admin.token));
  EXPECT_EQ(folded.body,
            R"({"user_id":)" + std::to_string(bob.id) + R"(,"blocked":true,"hide_comments":true})");
}

// A guest proves itself with its key, so the key of a blocked guest writes nothing.
TEST_F(Blocking, BlockedGuestKeyWritesNothing) {
  // Left without its closing brace on purpose: the first request adds only "}", the second adds
  // the guest_key and then the brace, so both name the same visitor.
  const std::string body =
      R"({"post_id":"a","content":"hi","nickname":"visitor","email":"v@example.com")";
  Response first = server_.Post("/api/comments/guest", body + "}");
  ASSERT_EQ(first.status, 201) << first.body;
  const std::string key = Text(first.body, {"guest_key"});
  // A guest has a user id like any account, so the same administrator route can block it.
  const uint64_t guest = std::stoull(Text(first.body, {"user_id"}));
  ASSERT_EQ(block(guest, R"({"blocked":true,"hide_comments":true})").status, 200);
  Response again = server_.Post("/api/comments/guest", body + R"(,"guest_key":")" + key + "\"}");
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, R"({"error":"account blocked"})");
  // Only the first comment was stored. It is hidden with its author, so the list below is empty
  // while the row remains.
  EXPECT_EQ(QueryScalar(server_.DbPath(), "SELECT count(*) FROM comments"), "1");
  EXPECT_EQ(contents(server_.Get("/api/comments?post_id=a").body).size(), 0u);
}

// The admin tool blocks by name, with the server running.
TEST_F(Blocking, AdminToolBlocksAndUnblocks) {
  const Account bob = Register(server_, "bob");
  post(server_, bob, "a", "bob top");
  AdminRun hide = RunAdmin(server_.DbPath(), {"user", "block", "bob", "--hide"}, AdminOptions{});
  ASSERT_EQ(hide.status, 0) << hide.out << hide.err;
  EXPECT_EQ(hide.out, "bob blocked, comments hidden; their tokens ended\n");
  // The tool wrote to the database file beside the running server, and the very next read must
  // already reflect it, with no restart.
  EXPECT_EQ(totalOfA(), "0");
  EXPECT_EQ(server_.Post("/api/comments", commentBody("a", "x"), Bearer(bob.token)).status, 401);

  AdminRun lift = RunAdmin(server_.DbPath(), {"user", "unblock", "bob"}, AdminOptions{});
  ASSERT_EQ(lift.status, 0) << lift.out << lift.err;
  // Unblocking also lifts the hiding, so bob's comment is counted again.
  EXPECT_EQ(totalOfA(), "1");

  AdminRun admin = RunAdmin(server_.DbPath(), {"user", "block", "admin"}, AdminOptions{});
  // Failures must show in the exit status as well as on the error stream, so that scripts calling
  // the tool notice them.
  EXPECT_NE(admin.status, 0);
  EXPECT_NE(admin.err.find("administrators cannot be blocked"), std::string::npos) << admin.err;
  AdminRun nobody = RunAdmin(server_.DbPath(), {"user", "block", "nobody"}, AdminOptions{});
  EXPECT_NE(nobody.status, 0);
  EXPECT_NE(nobody.err.find("user not found: nobody"), std::string::npos) << nobody.err;
}

// A reply under a hidden comment is listed nowhere, so no webhook announces it. The worker
// delivers in order, so once the last comment's call has arrived, one about the reply before
// it would have too.
TEST(BlockingNotifications, NoWebhookIsAboutAReplyUnderAHiddenComment) {
  using notify_receivers::Child;
  using notify_receivers::jsonLines;
  using notify_receivers::str;
  Server server;
  const std::string hooks = server.dir() + "/hooks.jsonl";
  // The receiver has to run before the server starts, since its port is known only after WaitReady
  // and goes into the webhook URL. Both sides are given the same secret.
  Child hook("http_receiver.py", {"0", hooks, "blocking-secret"});
  const int hook_port = hook.WaitReady();
  ASSERT_GT(hook_port, 0);
  Env env = Server::DefaultEnv();
  env["USER_BLOCKING"] = "on";
  env["ADMIN_PASSWORD"] = kAdminPassword;
  env["NOTIFY_WEBHOOK_URL"] = "http://127.0.0.1:" + std::to_string(hook_port) + "/hook";
  env["NOTIFY_WEBHOOK_SECRET"] = "blocking-secret";
  ASSERT_TRUE(server.Start(env)) << server.Output();

  const Account alice = Register(server, "alice");
  const Account bob = Register(server, "bob");
  // Posted before the block, so its webhook is still due; the reply below comes after the block
  // and must cause none.
  const std::string bobs = post(server, bob, "a", "bob top");
  const Account admin = Login(server, "admin", kAdminPassword);
  ASSERT_EQ(server
                .Do("PUT", "/api/admin/users/" + std::to_string(bob.id) + "/block",
                    R"({"blocked":true,"hide_comments":true})", Bearer(admin.token))
                .status,
            200);
  const std::string under = post(server, alice, "a", "under a hidden comment", bobs);
  const std::string last = post(server, alice, "a", "last");

  // Each recorded line is JSON whose "body" is a string holding the webhook's own JSON, so it is
  // parsed a second time to reach the comment's id.
  auto about = [](const json::Value& h) {
    return str(ParseJSON(str(h, {"body"})), {"comment", "id"});
  };
  std::vector<json::Value> got;
  // Reads the whole file again every 20 ms until the call about the last comment is there, for at
  // most 30 seconds. On a timeout the comparison below fails with whatever has arrived.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    got = jsonLines(hooks);
    bool seen = false;
    for (const auto& h : got) seen = seen || about(h) == last;
    if (seen) break;
  }
  std::vector<std::string> ids;
  for (const auto& h : got) ids.push_back(about(h));
  // An exact match: one call each, in posting order, and none about the reply in between.
  EXPECT_EQ(ids, (std::vector<std::string>{bobs, last})) << server.Output();
  // Shows that the reply was really created, so the missing call is not due to a missing comment.
  EXPECT_FALSE(under.empty());
}

// With the setting off the block table is not even read: a row put there blocks nothing.
TEST(BlockingOff, StoredBlockIsIgnored) {
  Server s;
  ASSERT_TRUE(s.Start()) << s.Output();
  const Account bob = Register(s, "bob");
  // The table is made by hand, and a plain CREATE TABLE would fail if it existed, so this relies
  // on a server without the setting not creating it. The stored row asks for hiding as well as
  // blocking.
  ExecSQL(s.DbPath(),
          "CREATE TABLE user_blocks (user_id integer PRIMARY KEY, hide_comments integer NOT NULL "
          "DEFAULT 0, blocked_at datetime); INSERT INTO user_blocks VALUES (" +
              std::to_string(bob.id) + ", 1, NULL)");
  EXPECT_EQ(s.Post("/api/comments", commentBody("a", "still writes"), Bearer(bob.token)).status,
            201);
  // The comment is listed even though the stored row has hide_comments set to 1.
  EXPECT_EQ(contents(s.Get("/api/comments?post_id=a").body).size(), 1u);
  // No token is sent, so 404 and not 401 shows that the route itself is absent.
  EXPECT_EQ(s.Do("PUT", "/api/admin/users/1/block", R"({"blocked":true})").status, 404);
}

}  // namespace
}  // namespace e2e

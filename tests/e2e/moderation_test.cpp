// Held comments, the administrators' moderation routes and the reply bound of the list.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using e2e::Account;
using e2e::Response;

// Runs a server with various comment settings and checks, over HTTP, which comments wait, who may
// change a status and which replies the public list attaches. Fixtures derived from Moderation
// supply their settings through Extra(), which Environment() merges into the server's environment;
// SetUp() then logs the administrator in. Tests create comments with comment(), change them with
// setStatus() or approve(), and read them back with listed() or adminList(). Facts the API does
// not show are read from the database file or from the statement log on the server's output. The
// settings test at the end uses no fixture and expects its servers to exit.
constexpr const char* kAdminPassword = "admin-pass-1";

// The texts are pasted in without JSON escaping, so they must not hold quotes, backslashes or
// control characters. With post "p", content "hi" and parent 7 the result is
// {"post_id":"p","content":"hi","parent_id":7}; without a parent the member is left out rather
// than sent as null.
std::string commentBody(const std::string& post_id, const std::string& content,
                        std::optional<uint64_t> parent = std::nullopt) {
  std::string body = R"({"post_id":")" + post_id + R"(","content":")" + content + "\"";
  if (parent) body += ",\"parent_id\":" + std::to_string(*parent);
  return body + "}";
}

// Keeps the order of the list, which the tests compare. A null list gives an empty result, so a
// comment without a "replies" member reads as one with no replies. Each item must have a numeric
// "id".
std::vector<uint64_t> idsOf(const json::Value* list) {
  std::vector<uint64_t> ids;
  if (list == nullptr) return ids;
  for (const auto& item : list->items) ids.push_back(std::stoull(e2e::Member(item, "id")->text));
  return ids;
}

// A server with the default administrator and the extra settings of the test.
class Moderation : public e2e::ServerTest {
 protected:
  // The hook by which a derived fixture turns comment settings on. Tests on Moderation itself run
  // with none of them set.
  virtual e2e::Env Extra() { return {}; }
  e2e::Env Environment() override {
    e2e::Env env = e2e::Server::DefaultEnv();
    env["ADMIN_PASSWORD"] = kAdminPassword;
    // Applied last, so a fixture's value replaces a default of the same name. ADMIN_PASSWORD must
    // stay as set above, because SetUp() logs in with the same constant.
    for (auto& [k, v] : Extra()) env[k] = v;
    return env;
  }
  void SetUp() override {
    e2e::ServerTest::SetUp();
    // A fatal assertion in the base SetUp() returns only from that function, so without this check
    // the login would go to a server that may not have started.
    if (HasFatalFailure()) return;
    admin_ = e2e::Login(server_, "admin", kAdminPassword);
  }

  // Returns the raw answer without expecting anything, for tests that need the whole body or judge
  // the status themselves.
  Response post(const Account& who, const std::string& post_id, const std::string& content,
                std::optional<uint64_t> parent = std::nullopt) {
    return server_.Post("/api/comments", commentBody(post_id, content, parent),
                        e2e::Bearer(who.token));
  }
  // Creates a comment, expecting 201 with `status`; returns its id.
  uint64_t comment(const Account& who, const std::string& post_id, const std::string& content,
                   const std::string& status, std::optional<uint64_t> parent = std::nullopt) {
    Response r = post(who, post_id, content, parent);
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(e2e::Text(r.body, {"status"}), status) << r.body;
    // The expectations above let the test go on after a refusal, so a refused creation yields 0
    // instead of running std::stoull on an error body.
    return r.status == 201 ? std::stoull(e2e::Text(r.body, {"id"})) : 0;
  }
  // Takes the id and the body as plain text and the caller's account, so that StatusRouteRefusals
  // can send malformed ids, bodies that are not JSON and an ordinary user's token.
  Response setStatus(const Account& who, const std::string& id, const std::string& body) {
    return server_.Do("PUT", "/api/admin/comments/" + id + "/status", body, e2e::Bearer(who.token));
  }
  Response approve(uint64_t id) {
    return setStatus(admin_, std::to_string(id), R"({"status":"approved"})");
  }
  // The query is appended as it stands, so it must already be in URL form. An empty one asks for
  // the unfiltered list.
  Response adminList(const std::string& query) {
    return server_.Get("/api/admin/comments?" + query, e2e::Bearer(admin_.token));
  }
  // Ids of the article's public list, top level.
  std::vector<uint64_t> listed(const std::string& post_id) {
    // Sent without a token, so this is the list an anonymous visitor gets.
    Response r = server_.Get("/api/comments?post_id=" + post_id);
    EXPECT_EQ(r.status, 200) << r.body;
    json::Value v = e2e::ParseJSON(r.body);
    return idsOf(e2e::Member(v, "data"));
  }

  // Filled by SetUp(); approve() and adminList() depend on its token.
  Account admin_;
};

// Here an author's comments wait until the administrator has approved one of them.
class ModerationFirst : public Moderation {
  e2e::Env Extra() override { return {{"COMMENT_MODERATION", "first"}}; }
};

TEST_F(ModerationFirst, AuthorWaitsUntilOneOfTheirCommentsIsApproved) {
  const Account alice = e2e::Register(server_, "alice");
  const uint64_t first = comment(alice, "p", "hello", "pending");
  const uint64_t second = comment(alice, "p", "again", "pending");
  EXPECT_TRUE(listed("p").empty());
  // The total must leave out waiting comments too, or it would reveal that two exist while the
  // page is empty.
  Response empty = server_.Get("/api/comments?post_id=p");
  EXPECT_EQ(e2e::Text(empty.body, {"pagination", "total"}), "0");

  Response approved = approve(first);
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(e2e::Text(approved.body, {"status"}), "approved");
  EXPECT_EQ(e2e::Text(approved.body, {"user", "email"}), "alice@example.com");
  EXPECT_EQ(listed("p"), std::vector<uint64_t>{first});

  // Trusted now: later comments are approved at once; the earlier one still waits.
  const uint64_t third = comment(alice, "p", "trusted", "approved");
  // Top-level comments come newest first. The parentheses keep the comma of the initializer list
  // from splitting the macro's arguments.
  EXPECT_EQ(listed("p"), (std::vector<uint64_t>{third, first}));
  // Read from the file, because the public list shows only that the comment is absent, not that it
  // is still pending.
  EXPECT_EQ(e2e::QueryScalar(server_.DbPath(),
                             "SELECT status FROM comments WHERE id = " + std::to_string(second)),
            "pending");
  // The administrator is never held.
  comment(admin_, "p", "from the blogger", "approved");
}

TEST_F(ModerationFirst, WaitingReplyIsNotListedUnderItsParent) {
  const Account alice = e2e::Register(server_, "alice");
  const Account bob = e2e::Register(server_, "bob");
  // The administrator's comment is approved at once, which gives the waiting reply a parent that
  // is already listed.
  const uint64_t top = comment(admin_, "p", "post", "approved");
  const uint64_t reply = comment(bob, "p", "reply", "pending", top);
  Response r = server_.Get("/api/comments?post_id=p");
  json::Value v = e2e::ParseJSON(r.body);
  // A fatal check, since the next line indexes the first item.
  ASSERT_EQ(e2e::Member(v, "data")->items.size(), 1u) << r.body;
  // With no reply to show, the member is absent altogether; an empty array would fail here.
  EXPECT_EQ(e2e::Member(e2e::Member(v, "data")->items[0], "replies"), nullptr) << r.body;

  ASSERT_EQ(approve(reply).status, 200);
  v = e2e::ParseJSON(server_.Get("/api/comments?post_id=p").body);
  EXPECT_EQ(idsOf(e2e::Member(e2e::Member(v, "data")->items[0], "replies")),
            std::vector<uint64_t>{reply});

  // Marked as spam afterwards, it leaves the list again.
  ASSERT_EQ(setStatus(admin_, std::to_string(reply), R"({"status":"spam"})").status, 200);
  v = e2e::ParseJSON(server_.Get("/api/comments?post_id=p").body);
  EXPECT_EQ(e2e::Member(e2e::Member(v, "data")->items[0], "replies"), nullptr);
  (void)alice;
}

// Under this setting an earlier approval earns the author nothing.
class ModerationAll : public Moderation {
  e2e::Env Extra() override { return {{"COMMENT_MODERATION", "all"}}; }
};

TEST_F(ModerationAll, EveryCommentOfANonAdministratorWaits) {
  const Account alice = e2e::Register(server_, "alice");
  const uint64_t first = comment(alice, "p", "one", "pending");
  ASSERT_EQ(approve(first).status, 200);
  // The same steps as under "first", where this second comment would be approved because one
  // already was.
  comment(alice, "p", "two", "pending");
  comment(admin_, "p", "three", "approved");
  // The two are "one", approved by hand, and "three", written by the administrator; "two" still
  // waits.
  EXPECT_EQ(listed("p").size(), 2u);
}

// The administrators' routes exist once a comment can be held; a link limit alone is enough.
class AdminRoutes : public Moderation {
  // The comments in these tests contain no links, so a limit of 5 holds none of them and they
  // start out approved, while the routes are there.
  e2e::Env Extra() override { return {{"COMMENT_HOLD_LINKS", "5"}}; }
};

// With a limit of 1, a comment with one link passes and one with two waits.
class HoldLinks : public Moderation {
  e2e::Env Extra() override { return {{"COMMENT_HOLD_LINKS", "1"}}; }
};

TEST_F(HoldLinks, CommentWithMoreLinksThanAllowedWaitsWhileModerationIsOff) {
  const Account alice = e2e::Register(server_, "alice");
  struct Case {
    const char* content;
    const char* status;
  };
  const Case cases[] = {
      {"no links at all", "approved"},
      {"see https://example.com/a", "approved"},
      {"http://a.example and https://b.example", "pending"},
      {"HTTP://A.EXAMPLE and Https://b.example", "pending"},
      {"ftp://a.example and www.b.example", "approved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    comment(alice, "p", c.content, c.status);
  }
  // Three links are over the limit, yet the administrator's comment is not held.
  comment(admin_, "p", "http://a.example http://b.example http://c.example", "approved");
}

TEST_F(AdminRoutes, AdministratorListsCommentsOfEveryArticleNewestFirstWithAuthorsEmail) {
  const Account alice = e2e::Register(server_, "alice");
  const uint64_t a = comment(alice, "p1", "a", "approved");
  // A reply to a comment of another article, so the checks below can tell the reply's own post_id,
  // p2, from that of its parent, p1.
  const uint64_t b = comment(alice, "p2", "b", "approved", a);
  const uint64_t c = comment(alice, "p1", "c", "approved");
  ASSERT_EQ(setStatus(admin_, std::to_string(c), R"({"status":"spam"})").status, 200);
  // Created last, so it would head the list if deleted comments were included. The expected total
  // of 3 shows that it is not counted either.
  const uint64_t gone = comment(alice, "p1", "d", "approved");
  ASSERT_EQ(
      server_.Do("DELETE", "/api/comments/" + std::to_string(gone), {}, e2e::Bearer(alice.token))
          .status,
      200);

  Response all = adminList("");
  ASSERT_EQ(all.status, 200) << all.body;
  json::Value v = e2e::ParseJSON(all.body);
  EXPECT_EQ(idsOf(e2e::Member(v, "data")), (std::vector<uint64_t>{c, b, a}));
  EXPECT_EQ(e2e::Text(all.body, {"pagination", "total"}), "3");
  // The middle item of c, b, a is the reply. It appears as a row of its own that names its parent,
  // not nested under it.
  const json::Value& reply = e2e::Member(v, "data")->items[1];
  EXPECT_EQ(e2e::Member(reply, "post_id")->text, "p2");
  EXPECT_EQ(e2e::Member(reply, "parent_id")->text, std::to_string(a));
  EXPECT_EQ(e2e::Member(*e2e::Member(reply, "user"), "email")->text, "alice@example.com");
  EXPECT_EQ(e2e::Member(reply, "replies"), nullptr);

  struct Case {
    std::string query;
    std::vector<uint64_t> want;
    std::string total;
  };
  // The total counts all matches, not the page: page 2 of size 2 holds only a, yet the total stays
  // 3. An empty status means no filter, and a page size of 0 still returns all three comments
  // instead of an empty page.
  const Case cases[] = {
      {"status=spam", {c}, "1"},
      {"status=approved", {b, a}, "2"},
      {"status=", {c, b, a}, "3"},
      {"post_id=p1", {c, a}, "2"},
      {"status=approved&post_id=p1", {a}, "1"},
      {"page=2&page_size=2", {a}, "3"},
      {"page_size=0", {c, b, a}, "3"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.query);
    Response r = adminList(k.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(idsOf(e2e::Member(e2e::ParseJSON(r.body), "data")), k.want);
    EXPECT_EQ(e2e::Text(r.body, {"pagination", "total"}), k.total);
  }
  // The spam comment has left the public list.
  EXPECT_EQ(listed("p1"), std::vector<uint64_t>{a});
}

TEST_F(AdminRoutes, StatusRouteRefusals) {
  const Account alice = e2e::Register(server_, "alice");
  const uint64_t id = comment(alice, "p", "text", "approved");
  const uint64_t gone = comment(alice, "p", "text", "approved");
  ASSERT_EQ(
      server_.Do("DELETE", "/api/comments/" + std::to_string(gone), {}, e2e::Bearer(alice.token))
          .status,
      200);
  // A valid request that would change the status, so the cases using it can be refused only for
  // their id or their caller.
  const std::string ok = R"({"status":"pending"})";
  struct Case {
    std::string name;
    Account who;
    std::string id, body;
    int status;
    std::string error;
  };
  // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold, and counts as a
  // malformed id (400). 999 is well formed but names no comment (404), and a deleted comment
  // answers the same as one that never existed.
  const Case cases[] = {
      {"unknown status", admin_, std::to_string(id), R"({"status":"deleted"})", 400,
       "status must be approved, pending or spam"},
      {"no status", admin_, std::to_string(id), "{}", 400,
       "status must be approved, pending or spam"},
      {"status in capitals", admin_, std::to_string(id), R"({"status":"APPROVED"})", 400,
       "status must be approved, pending or spam"},
      {"not json", admin_, std::to_string(id), "x", 400,
       "invalid character 'x' looking for beginning of value"},
      {"bad id", admin_, "abc", ok, 400, "invalid comment id"},
      {"id too large", admin_, "4294967296", ok, 400, "invalid comment id"},
      {"unknown id", admin_, "999", ok, 404, "comment not found"},
      {"deleted comment", admin_, std::to_string(gone), ok, 404, "comment not found"},
      {"not an administrator", alice, std::to_string(id), ok, 403, "admin permission required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = setStatus(c.who, c.id, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(e2e::Text(r.body, {"error"}), c.error);
  }
  // After all the refusals the row must be unchanged; had one of the requests with the valid body
  // gone through, it would read "pending".
  EXPECT_EQ(e2e::QueryScalar(server_.DbPath(),
                             "SELECT status FROM comments WHERE id = " + std::to_string(id)),
            "approved");

  // No token gives 401, a valid token of an ordinary user 403.
  EXPECT_EQ(server_.Get("/api/admin/comments").status, 401);
  EXPECT_EQ(server_.Get("/api/admin/comments", e2e::Bearer(alice.token)).status, 403);
  EXPECT_EQ(adminList("status=deleted").status, 400);
  EXPECT_EQ(e2e::Text(adminList("status=deleted").body, {"error"}),
            "status must be approved, pending or spam");
  // Other paths under the admin prefix are 404 even for the administrator.
  EXPECT_EQ(server_.Get("/api/admin", e2e::Bearer(admin_.token)).status, 404);
  EXPECT_EQ(server_.Get("/api/admin/users", e2e::Bearer(admin_.token)).status, 404);
}

// A widget shows "edited" from updated_at, so moderation must not move it.
TEST_F(AdminRoutes, StatusChangeKeepsUpdatedAt) {
  const Account alice = e2e::Register(server_, "alice");
  // Uses post() because the creation's whole body is needed: its updated_at is the value to
  // compare with.
  Response created = post(alice, "p", "text");
  const std::string id = e2e::Text(created.body, {"id"});
  Response r = setStatus(admin_, id, R"({"status":"spam"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e2e::Text(r.body, {"updated_at"}), e2e::Text(created.body, {"updated_at"}));
  EXPECT_EQ(e2e::Text(r.body, {"status"}), "spam");
}

// The administrator's token is valid here, so the 404 does not come from a lack of permission: the
// same list request answers 200 under AdminRoutes.
TEST_F(Moderation, AdministratorRoutesDoNotExistWithoutASetting) {
  EXPECT_EQ(adminList("").status, 404);
  EXPECT_EQ(setStatus(admin_, "1", R"({"status":"spam"})").status, 404);
}

// One account cannot make every visitor download thousands of replies: the newest 100 of each
// listed comment are attached, oldest first.
TEST_F(Moderation, ListAttachesTheNewestHundredRepliesOfEachComment) {
  const Account alice = e2e::Register(server_, "alice");
  const uint64_t busy = comment(alice, "p", "busy", "approved");
  const uint64_t quiet = comment(alice, "p", "quiet", "approved");
  const uint64_t small = comment(alice, "p", "small", "approved");
  // Written straight into the file as 130 approved rows: i from 1 to 120 become replies to the
  // busy comment, 121 to 130 the ten replies to the small one. They share one created_at, so time
  // alone cannot order them.
  e2e::ExecSQL(server_.DbPath(),
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 130) "
               "INSERT INTO comments (created_at, updated_at, post_id, user_id, parent_id, "
               "content, status) SELECT '2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00', "
               "'p', " +
                   std::to_string(alice.id) + ", CASE WHEN i <= 120 THEN " + std::to_string(busy) +
                   " ELSE " + std::to_string(small) + " END, 'r' || i, 'approved' FROM n");
  comment(alice, "p", "reply to quiet", "approved", quiet);
  Response r = server_.Get("/api/comments?post_id=p");
  ASSERT_EQ(r.status, 200);
  json::Value v = e2e::ParseJSON(r.body);
  const auto& data = e2e::Member(v, "data")->items;
  ASSERT_EQ(data.size(), 3u);
  // Gives an empty list both for a comment without replies and for one missing from the page.
  auto replies = [&](uint64_t id) {
    for (const auto& c : data) {
      if (std::stoull(e2e::Member(c, "id")->text) == id) return idsOf(e2e::Member(c, "replies"));
    }
    return std::vector<uint64_t>{};
  };
  const std::vector<uint64_t> kept = replies(busy);
  ASSERT_EQ(kept.size(), 100u);
  // The rows came from a single INSERT, so the busy comment's replies have consecutive ids
  // starting at this one.
  const uint64_t first_reply = std::stoull(e2e::QueryScalar(
      server_.DbPath(), "SELECT min(id) FROM comments WHERE parent_id = " + std::to_string(busy)));
  // Of 120 replies the oldest 20 are dropped: kept[0] is the first id plus 20, kept[99] the first
  // id plus 119, in ascending order.
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], first_reply + 20 + i);
  EXPECT_EQ(replies(small).size(), 10u);
  EXPECT_EQ(replies(quiet).size(), 1u);
}

// The bound counts only the replies the list shows: deleted ones, and with moderation on the
// ones not approved, neither take a place among the newest 100 nor appear. Each parent's
// attached replies are compared with a plain look-up of the same rule on the file.
void ExpectNewestListedReplies(e2e::Server& server, const Account& author, bool moderated) {
  const std::string uid = std::to_string(author.id);
  // Places counted from the newest reply (1).
  struct Parent {
    const char* name;
    int replies;
    // The two lists must not overlap, or a reply would be both deleted and held and the case would
    // test less than its name says.
    std::vector<int> deleted, held;
  };
  // In the first case 115 of 120 replies are not deleted, so with moderation off places 6 to 105
  // are attached; with it on, the three held ones drop out too and places 9 to 108 are. The second
  // case leaves 99, the third exactly 100. In the last, 99 are attached with moderation off and 98
  // with it on.
  const Parent parents[] = {
      {"deleted and held among the newest", 120, {1, 2, 3, 4, 5}, {6, 7, 8}},
      {"exactly the bound, one deleted", 100, {50}, {}},
      {"one over, the oldest deleted", 101, {101}, {}},
      {"one over, the oldest held", 101, {}, {101}},
      {"under the bound, the newest held", 99, {}, {1}},
  };
  // The leading 0 keeps the SQL list from being empty, and it matches no reply because places
  // start at 1. For {6, 7, 8} the result is "0,6,7,8".
  const auto places = [](const std::vector<int>& at) {
    std::string list = "0";
    for (int p : at) list += "," + std::to_string(p);
    return list;
  };
  std::vector<uint64_t> ids;
  for (const Parent& p : parents) {
    e2e::ExecSQL(server.DbPath(),
                 "INSERT INTO comments (created_at, updated_at, post_id, user_id, content, status) "
                 "VALUES ('2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00', 'bound', " +
                     uid + ", '" + p.name + "', 'approved')");
    // The parent inserted just above has the highest id, as nothing else writes comments
    // meanwhile.
    const std::string id = e2e::QueryScalar(server.DbPath(), "SELECT max(id) FROM comments");
    ids.push_back(std::stoull(id));
    // Counts the siblings with the same or a higher id, so the newest reply has place 1. Deleted
    // and held siblings count as well, so the first UPDATE does not shift the places the second
    // one uses.
    const std::string place = "(SELECT count(*) FROM comments AS o WHERE o.parent_id = " + id +
                              " AND o.id >= comments.id)";
    e2e::ExecSQL(server.DbPath(),
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(p.replies) +
                     ") INSERT INTO comments (created_at, updated_at, post_id, user_id, "
                     "parent_id, content, status) SELECT '2026-01-01 00:00:00+00:00', "
                     "'2026-01-01 00:00:00+00:00', 'bound', " +
                     uid + ", " + id + ", 'r' || i, 'approved' FROM n; " +
                     "UPDATE comments SET deleted_at = '2026-01-02 00:00:00+00:00' WHERE "
                     "parent_id = " +
                     id + " AND " + place + " IN (" + places(p.deleted) +
                     "); UPDATE comments SET status = 'pending' WHERE parent_id = " + id + " AND " +
                     place + " IN (" + places(p.held) + ")");
  }
  Response r = server.Get("/api/comments?post_id=bound");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value v = e2e::ParseJSON(r.body);
  const auto& data = e2e::Member(v, "data")->items;
  ASSERT_EQ(data.size(), std::size(parents));
  for (size_t i = 0; i < std::size(parents); ++i) {
    SCOPED_TRACE(parents[i].name);
    const uint64_t id = ids[i];
    std::vector<uint64_t> want;
    // The inner query takes the newest 100 that qualify, the outer one puts them in ascending
    // order as the server attaches them. With moderation off the status is not looked at, so
    // replies marked pending are expected in the list.
    for (const auto& row : e2e::QuerySQL(
             server.DbPath(),
             "SELECT id FROM (SELECT id FROM comments WHERE parent_id = " + std::to_string(id) +
                 " AND deleted_at IS NULL" + (moderated ? " AND status = 'approved'" : "") +
                 " ORDER BY id DESC LIMIT 100) ORDER BY id")) {
      want.push_back(std::stoull(row.at(0)));
    }
    // Stays empty if the parent is missing from the page, and the comparison then fails.
    std::vector<uint64_t> got;
    for (const auto& c : data) {
      if (std::stoull(e2e::Member(c, "id")->text) == id) got = idsOf(e2e::Member(c, "replies"));
    }
    EXPECT_EQ(got, want);
  }
}

TEST_F(Moderation, BoundCountsOnlyListedReplies) {
  ExpectNewestListedReplies(server_, e2e::Register(server_, "alice"), false);
}

// The same rows as in the unmoderated test, but here pending replies must be left out before the
// 100 are counted.
TEST_F(ModerationFirst, BoundCountsOnlyListedReplies) {
  ExpectNewestListedReplies(server_, e2e::Register(server_, "alice"), true);
}

// Quoted stored times ("2026-01-02 03:04:05.678+00:00") replaced by <t>.
std::string maskTimes(const std::string& text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // For a quote that opens a time, this is the quote that ends it.
    const size_t close = text.find('"', i + 1);
    // Counted from the opening quote, the year fills offsets 1 to 4, the first dash is at 5 and
    // the space between date and time at 11. The length check comes first so that none of these
    // reads passes the end.
    if (text[i] == '"' && i + 12 < text.size() && digit(text[i + 1]) && digit(text[i + 4]) &&
        text[i + 5] == '-' && text[i + 11] == ' ' && close != std::string::npos) {
      out += "<t>";
      // Continues at the closing quote, which the loop's increment then skips, so it is not taken
      // for the start of another text.
      i = close;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The SQL of each statement-log entry written after `from` bytes of the output, with stored
// times shown as <t>.
std::vector<std::string> statementsSince(const std::string& out, size_t from) {
  std::vector<std::string> sql;
  // The end of the bracketed row count in a log entry, a colour reset and a space; the SQL follows
  // directly.
  const std::string marker = "]\x1b[0m ";
  size_t pos = from;
  while ((pos = out.find("[rows:", pos)) != std::string::npos) {
    const size_t start = out.find(marker, pos);
    // An entry cut off before its SQL ends the search.
    if (start == std::string::npos) break;
    // Each entry's SQL is taken to be on one line. If the output ends without a newline, end is
    // npos: substr() takes the rest and the next find() stops the loop.
    const size_t end = out.find('\n', start);
    std::string text = out.substr(start + marker.size(), end - start - marker.size());
    sql.push_back(maskTimes(text));
    pos = end;
  }
  return sql;
}

// The order matters, since the statements are compared as whole texts: a column added to the
// table's SELECT has to be added here too.
constexpr const char* kCommentColumns =
    "`id`,`created_at`,`updated_at`,`deleted_at`,`post_id`,`user_id`,`parent_id`,`content`,"
    "`status`";
constexpr const char* kUserColumns =
    "`id`,`created_at`,`updated_at`,`deleted_at`,`username`,`email`,`password`,`nickname`,"
    "`avatar`,`role`,`bio`";

// The look-up of the writer's account (existence, role, token epoch) that every write starts
// with.
std::string accountCheck(uint64_t id) {
  return "SELECT u.role, e.not_before FROM users u LEFT JOIN user_token_epochs e ON e.user_id = "
         "u.id WHERE u.id = " +
         std::to_string(id) + " AND u.deleted_at IS NULL";
}

// Without any comment setting a creation runs exactly the statements it ran before moderation
// existed, after the account check of every write; with one, the check adds its statement
// after that.
TEST_F(Moderation, CreationRunsNoExtraStatementWithoutSettings) {
  const Account alice = e2e::Register(server_, "alice");
  // Taken after the registration, so that its statements stay out of the comparison.
  const size_t before = server_.Stdout().size();
  ASSERT_EQ(post(alice, "p", "hi").status, 201);
  const std::string uid = std::to_string(alice.id);
  // The expected order is the account check, the insert, reading the comment back and loading its
  // author. The id is 1 because this is the first comment in a new database. In SQLite the unary
  // plus before a column keeps that condition from using an index.
  const std::vector<std::string> want = {
      accountCheck(alice.id),
      "INSERT INTO `comments` (`created_at`,`updated_at`,`deleted_at`,`post_id`,`user_id`,"
      "`parent_id`,`content`,`status`) VALUES (<t>,<t>,NULL,\"p\"," +
          uid + ",NULL,\"hi\",\"approved\")",
      std::string("SELECT ") + kCommentColumns +
          " FROM `comments` WHERE (`id` = 1) AND `comments`.`deleted_at` IS NULL ORDER BY "
          "`comments`.`id` LIMIT 1",
      std::string("SELECT ") + kUserColumns + " FROM `users` WHERE `users`.`id` IN (" + uid +
          ") AND +`users`.`deleted_at` IS NULL",
  };
  // Compares the whole sequence, so an added, missing or reordered statement fails the test.
  EXPECT_EQ(statementsSince(server_.Stdout(), before), want);
}

TEST_F(ModerationFirst, CreationChecksTheAuthorsApprovedCommentsFirst) {
  const Account alice = e2e::Register(server_, "alice");
  const size_t before = server_.Stdout().size();
  ASSERT_EQ(post(alice, "p", "hi").status, 201);
  const std::vector<std::string> sql = statementsSince(server_.Stdout(), before);
  // The held comment also records why it waits, right after its insert.
  ASSERT_EQ(sql.size(), 6u);
  EXPECT_EQ(sql[0], accountCheck(alice.id));
  EXPECT_EQ(sql[1], "SELECT count(*) FROM `comments` WHERE (user_id = " + std::to_string(alice.id) +
                        " AND status = \"approved\") AND `comments`.`deleted_at` IS NULL");
  // rfind() with position 0 can match only at the start, so this tests the beginning of the
  // statement and leaves its values open.
  EXPECT_EQ(sql[2].rfind("INSERT INTO `comments`", 0), 0u) << sql[2];
  EXPECT_EQ(sql[3].rfind("INSERT OR REPLACE INTO `comment_holds`", 0), 0u) << sql[3];
}

// A comment setting the server does not understand stops the start, naming the setting.
TEST(CommentSettings, UnknownValueEndsTheStartWithStatusOne) {
  struct Case {
    std::string name, value, message;
  };
  // Values are matched exactly, so "ALL" is refused where "all" is accepted. 525600 minutes are
  // 365 days of 24 hours, and 525601 is the first number over that limit.
  const Case cases[] = {
      {"COMMENT_MODERATION", "sometimes",
       "COMMENT_MODERATION must be off, first or all, not \"sometimes\""},
      {"COMMENT_MODERATION", "ALL", "COMMENT_MODERATION must be off, first or all, not \"ALL\""},
      {"GUEST_COMMENTS", "yes", "GUEST_COMMENTS must be on or off, not \"yes\""},
      {"COMMENT_HOLD_LINKS", "-1",
       "COMMENT_HOLD_LINKS must be a number of links (0 or more), not \"-1\""},
      {"COMMENT_HOLD_LINKS", "two",
       "COMMENT_HOLD_LINKS must be a number of links (0 or more), not \"two\""},
      {"COMMENT_EDIT_MINUTES", "5m",
       "COMMENT_EDIT_MINUTES must be a number of minutes from 0 to 525600, not \"5m\""},
      {"COMMENT_EDIT_MINUTES", "525601",
       "COMMENT_EDIT_MINUTES must be a number of minutes from 0 to 525600, not \"525601\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    // A new server for each case, so the error output read below belongs to this start alone.
    e2e::Server server;
    e2e::Env env = e2e::Server::DefaultEnv();
    env[c.name] = c.value;
    EXPECT_EQ(server.RunToExit(env, std::chrono::seconds(20)), 1);
    const std::string err = server.Stderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // One newline means that the message is the only line written to the error output.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

}  // namespace

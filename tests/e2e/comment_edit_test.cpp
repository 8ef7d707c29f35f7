// Authors changing their comments within COMMENT_EDIT_MINUTES.

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/harness.h"

namespace {

using e2e::Account;
using e2e::Response;

// Goes into the server's environment and is used again for the login in Refusals, so both have to
// use this constant.
constexpr const char* kAdminPassword = "admin-pass-1";

// Starts a server with an edit window of five minutes and an administrator who can log in. Derived
// fixtures change the settings through Extra() alone and inherit the helpers.
class Editing : public e2e::ServerTest {
 protected:
  // An override replaces this map entirely and does not add to it. A derived fixture that still
  // wants editing has to repeat the window.
  virtual e2e::Env Extra() { return {{"COMMENT_EDIT_MINUTES", "5"}}; }
  e2e::Env Environment() override {
    e2e::Env env = e2e::Server::DefaultEnv();
    env["ADMIN_PASSWORD"] = kAdminPassword;
    // Applied last, so an entry from Extra() wins over the defaults and the administrator's
    // password.
    for (auto& [k, v] : Extra()) env[k] = v;
    return env;
  }
  // Content is inserted unescaped, so it must not hold quotes or backslashes. The status check is
  // non-fatal because gtest's ASSERT macros cannot be used in a function that returns a value.
  std::string create(const Account& who, const std::string& content) {
    Response r = server_.Post("/api/comments", R"({"post_id":"p","content":")" + content + "\"}",
                              e2e::Bearer(who.token));
    EXPECT_EQ(r.status, 201) << r.body;
    return e2e::Text(r.body, {"id"});
  }
  // The id is text, not a number, so that a test can send one the server must reject, such as
  // "-1".
  Response edit(const Account& who, const std::string& id, const std::string& body) {
    return server_.Do("PUT", "/api/comments/" + id, body, e2e::Bearer(who.token));
  }
  std::string sql(const std::string& q) { return e2e::QueryScalar(server_.DbPath(), q); }
};

// Posts directly instead of through create(), because the timestamps of the first answer are
// needed for the comparison.
TEST_F(Editing, AuthorChangesTheContentAndUpdatedAtMoves) {
  const Account alice = e2e::Register(server_, "alice");
  Response created = server_.Post("/api/comments", R"({"post_id":"p","content":"teh typo"})",
                                  e2e::Bearer(alice.token));
  const std::string id = e2e::Text(created.body, {"id"});
  Response r = edit(alice, id, R"({"content":"the typo"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e2e::Text(r.body, {"content"}), "the typo");
  EXPECT_EQ(e2e::Text(r.body, {"status"}), "approved");
  EXPECT_EQ(e2e::Text(r.body, {"created_at"}), e2e::Text(created.body, {"created_at"}));
  // Compares strings, which follows the order in time because both timestamps are written in the
  // same layout and the same zone.
  EXPECT_GT(e2e::Text(r.body, {"updated_at"}), e2e::Text(created.body, {"updated_at"}));
  EXPECT_EQ(e2e::Text(r.body, {"user", "username"}), "alice");
  EXPECT_EQ(sql("SELECT content FROM comments WHERE id = " + id), "the typo");
}

TEST_F(Editing, Refusals) {
  const Account alice = e2e::Register(server_, "alice");
  const Account bob = e2e::Register(server_, "bob");
  const Account admin = e2e::Login(server_, "admin", kAdminPassword);
  const std::string id = create(alice, "original");
  const std::string old = create(alice, "old");
  // Ages the comment by six minutes, just past the five-minute window, without waiting. datetime()
  // writes no zone, so the UTC offset is appended.
  e2e::ExecSQL(server_.DbPath(),
               "UPDATE comments SET created_at = datetime('now', '-6 minutes') "
               "|| '+00:00' WHERE id = " +
                   old);
  const std::string gone = create(alice, "gone");
  ASSERT_EQ(server_.Do("DELETE", "/api/comments/" + gone, {}, e2e::Bearer(alice.token)).status,
            200);
  const std::string ok = R"({"content":"new"})";
  struct Case {
    std::string name;
    Account who;
    std::string id, body;
    int status;
    std::string error;
  };
  // Each row spoils one thing about an edit that would otherwise succeed. Being an administrator
  // does not help here, although it does for deleting. A closed window is a 409, apart from the
  // 403 for someone else's comment.
  const Case cases[] = {
      {"another user", bob, id, ok, 403, "permission denied"},
      {"an administrator", admin, id, ok, 403, "permission denied"},
      {"unknown comment", alice, "999", ok, 404, "comment not found"},
      {"deleted comment", alice, gone, ok, 404, "comment not found"},
      {"bad id", alice, "-1", ok, 400, "invalid comment id"},
      {"empty content", alice, id, R"({"content":""})", 400,
       "Key: 'UpdateCommentRequest.Content' Error:Field validation for 'Content' failed on the "
       "'required' tag"},
      {"content of 2001", alice, id, R"({"content":")" + std::string(2001, 'x') + "\"}", 400,
       "Key: 'UpdateCommentRequest.Content' Error:Field validation for 'Content' failed on the "
       "'max' tag"},
      {"empty body", alice, id, "", 400, "EOF"},
      {"window closed", alice, old, ok, 409, "edit window closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = edit(c.who, c.id, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(e2e::Text(r.body, {"error"}), c.error);
  }
  // SQL still sees the soft-deleted row, so all three texts can be checked at once, joined into
  // one value. None of the refused edits may have written "new".
  EXPECT_EQ(sql("SELECT group_concat(content, ',') FROM comments ORDER BY id"),
            "original,old,gone");
  // Sent without a token: a valid body for an existing comment is still refused.
  EXPECT_EQ(server_.Do("PUT", "/api/comments/" + id, ok).status, 401);
}

// Adds a link limit of 0, so a single link is enough to hold a comment back.
class EditingHeld : public Editing {
  e2e::Env Extra() override { return {{"COMMENT_EDIT_MINUTES", "5"}, {"COMMENT_HOLD_LINKS", "0"}}; }
};

// Posting a clean text and adding links once it is listed does not get past the link limit.
TEST_F(EditingHeld, ApprovedCommentThatGainsLinksWaitsAgainAndPendingStaysPending) {
  const Account alice = e2e::Register(server_, "alice");
  const std::string clean = create(alice, "clean");
  Response r = edit(alice, clean, R"({"content":"now with https://spam.example"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e2e::Text(r.body, {"status"}), "pending");

  // The opposite direction: this comment is held from the start, and removing its link must not
  // release it. An edit can move a comment into waiting but not out of it.
  const std::string held = create(alice, "https://a.example");
  r = edit(alice, held, R"({"content":"no links now"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e2e::Text(r.body, {"status"}), "pending");
}

// Leaves the edit window unset, which switches the feature off.
class EditingOff : public Editing {
  e2e::Env Extra() override { return {}; }
};

TEST_F(EditingOff, RouteDoesNotExist) {
  const Account alice = e2e::Register(server_, "alice");
  const std::string id = create(alice, "original");
  Response r = edit(alice, id, R"({"content":"new"})");
  // The author edits her own new comment, which would answer 200 with a window set. The 404
  // therefore comes from the absent route, and the stored text confirms that nothing was written.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(sql("SELECT content FROM comments WHERE id = " + id), "original");
}

}  // namespace

// Bearer tokens end with what they stood for: a demoted administrator, a deleted account, a
// changed password or role and a deliberate logout each stop older tokens from writing and
// from administrator actions, while reads behind a token answer as before.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/utils/jwt.h"
#include "tests/e2e/admin_harness.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

constexpr const char* kAdminPassword = "admin-pass-1";
constexpr const char* kInvalidToken = R"({"error":"invalid token"})";

std::string commentBody(const std::string& content) {
  return R"({"post_id":"p","content":")" + content + "\"}";
}

std::string describe(const AdminRun& r) {
  return "status " + std::to_string(r.status) + "\n" + r.out + r.err;
}

// Every moderation route on (held comments need COMMENT_MODERATION), the default administrator.
class Tokens : public ServerTest {
 protected:
  Env Environment() override {
    Env env = Server::DefaultEnv();
    env["ADMIN_PASSWORD"] = kAdminPassword;
    env["COMMENT_MODERATION"] = "all";
    return env;
  }

  std::string sql(const std::string& query) { return QueryScalar(server_.DbPath(), query); }
  std::string count(const std::string& table) { return sql("SELECT count(*) FROM " + table); }

  // A user made administrator in the file, as any other tool would, and logged in.
  Account promoted(const std::string& name) {
    Register(server_, name, "secret123");
    ExecSQL(server_.DbPath(), "UPDATE users SET role = 'admin' WHERE username = '" + name + "'");
    return Login(server_, name, "secret123");
  }

  Response comment(const Account& who, const std::string& content) {
    return server_.Post("/api/comments", commentBody(content), Bearer(who.token));
  }
  Response list(const Account& who) {
    return server_.Get("/api/admin/comments", Bearer(who.token));
  }
  Response approve(const Account& who, const std::string& id) {
    return server_.Do("PUT", "/api/admin/comments/" + id + "/status", R"({"status":"approved"})",
                      Bearer(who.token));
  }
  std::string pendingComment(const Account& author) {
    Response r = comment(author, "waiting");
    EXPECT_EQ(r.status, 201) << r.body;
    return Text(r.body, {"id"});
  }

  AdminRun admin(std::vector<std::string> args, const std::string& input = "") {
    return RunAdmin(server_.DbPath(), std::move(args), input);
  }

  // The writes and reads a token may try, with what each answered.
  struct Outcome {
    int comment, micro, profile_put, micro_like, admin_list, me, profile_get;
  };
  Outcome tryAll(const Account& who, const std::string& micro_id) {
    const Headers auth = Bearer(who.token);
    return {
        comment(who, "again").status,
        server_.Post("/api/micros", R"({"content":"m","is_public":true})", auth).status,
        server_.Do("PUT", "/api/auth/profile", R"({"bio":"new bio"})", auth).status,
        server_.Post("/api/micros/" + micro_id + "/like", "", auth).status,
        list(who).status,
        server_.Get("/api/auth/me", auth).status,
        server_.Get("/api/auth/profile", auth).status,
    };
  }
};

// Role taken from the account, not from the token: demoted in the file, the old token of an
// administrator is an ordinary user's; demoted by the tool, it is ended altogether.
TEST_F(Tokens, DemotedAdministratorsTokenNoLongerModerates) {
  const Account alice = Register(server_, "alice");
  const std::string held = pendingComment(alice);
  const Account bob = promoted("bob");
  const Account carol = promoted("carol");
  ASSERT_EQ(list(bob).status, 200);
  ASSERT_EQ(list(carol).status, 200);
  // A private micro-post of alice's, which only she and administrators may read.
  Response micro =
      server_.Post("/api/micros", R"({"content":"mine","is_public":false})", Bearer(alice.token));
  ASSERT_EQ(micro.status, 201) << micro.body;
  const std::string micro_path = "/api/micros/" + Text(micro.body, {"id"});
  ASSERT_EQ(server_.Get(micro_path, Bearer(bob.token)).status, 200);

  ExecSQL(server_.DbPath(), "UPDATE users SET role = 'user' WHERE username = 'bob'");
  Response listed = list(bob);
  EXPECT_EQ(listed.status, 403);
  EXPECT_EQ(listed.body, R"({"error":"admin permission required"})");
  Response approved = approve(bob, held);
  EXPECT_EQ(approved.status, 403);
  EXPECT_EQ(approved.body, R"({"error":"admin permission required"})");
  Response removed = server_.Do("DELETE", "/api/comments/" + held, "", Bearer(bob.token));
  EXPECT_EQ(removed.status, 403);
  EXPECT_EQ(removed.body, R"({"error":"permission denied"})");
  EXPECT_EQ(server_.Get(micro_path, Bearer(bob.token)).status, 404);
  // Nor is its comment taken for an administrator's, which would skip moderation.
  Response own = comment(bob, "from bob");
  ASSERT_EQ(own.status, 201) << own.body;
  EXPECT_EQ(Text(own.body, {"status"}), "pending");

  const AdminRun demoted = admin({"user", "set-role", "carol", "user"});
  ASSERT_EQ(demoted.status, 0) << describe(demoted);
  EXPECT_EQ(list(carol).status, 401);
  EXPECT_EQ(list(carol).body, kInvalidToken);
  EXPECT_EQ(approve(carol, held).status, 401);
  const Account carol_again = Login(server_, "carol", "secret123");
  EXPECT_EQ(list(carol_again).status, 403);

  EXPECT_EQ(sql("SELECT status FROM comments WHERE id = " + held), "pending");
  EXPECT_EQ(sql("SELECT deleted_at IS NULL FROM comments WHERE id = " + held), "1");
}

// A deleted account writes nothing and moderates nothing; its reads answer as they did.
TEST_F(Tokens, DeletedAccountsTokenIsRefusedForWritesAndAdministration) {
  const Account alice = Register(server_, "alice");
  const Account boss = promoted("boss");
  const std::string held = pendingComment(alice);
  Response micro =
      server_.Post("/api/micros", R"({"content":"m","is_public":true})", Bearer(alice.token));
  ASSERT_EQ(micro.status, 201) << micro.body;
  const std::string micro_id = Text(micro.body, {"id"});
  ExecSQL(server_.DbPath(),
          "UPDATE users SET deleted_at = '2026-01-01 00:00:00+00:00' WHERE username IN "
          "('alice', 'boss')");
  const std::string comments = count("comments"), micros = count("micro_posts");

  const Outcome a = tryAll(alice, micro_id);
  EXPECT_EQ(a.comment, 401);
  EXPECT_EQ(a.micro, 401);
  EXPECT_EQ(a.profile_put, 401);
  EXPECT_EQ(a.micro_like, 401);
  EXPECT_EQ(a.admin_list, 401);
  // Reads keep their answers for a deleted account.
  EXPECT_EQ(a.me, 404);
  EXPECT_EQ(a.profile_get, 404);
  EXPECT_EQ(comment(alice, "x").body, kInvalidToken);
  EXPECT_EQ(server_.Do("DELETE", "/api/comments/" + held, "", Bearer(alice.token)).status, 401);

  EXPECT_EQ(list(boss).status, 401);
  EXPECT_EQ(list(boss).body, kInvalidToken);
  EXPECT_EQ(approve(boss, held).status, 401);
  EXPECT_EQ(comment(boss, "x").status, 401);

  EXPECT_EQ(count("comments"), comments);
  EXPECT_EQ(count("micro_posts"), micros);
  EXPECT_EQ(count("micro_post_likes"), "0");
  EXPECT_EQ(sql("SELECT status || bio FROM comments, users WHERE comments.id = " + held +
                " AND users.username = 'alice'"),
            "pending");
}

// set-password, set-role and logout each end the tokens issued before them; a login after
// them works at once, and reads behind an ended token answer as before.
TEST_F(Tokens, AdminToolChangesEndOlderTokens) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string password_after;
    std::string role_after;
  };
  const Case cases[] = {
      {"set-password", {"user", "set-password", "user1"}, "fresh-pass-1\n", "fresh-pass-1", "user"},
      {"set-role", {"user", "set-role", "user2", "admin"}, "", "secret123", "admin"},
      {"logout", {"user", "logout", "user3"}, "", "secret123", "user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.args[2];
    const Account old = Register(server_, name);
    ASSERT_EQ(comment(old, "before").status, 201);

    const AdminRun run = admin(c.args, c.input);
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(
        sql("SELECT count(*) FROM user_token_epochs WHERE user_id = " + std::to_string(old.id)),
        "1");

    const Outcome o = tryAll(old, "1");
    EXPECT_EQ(o.comment, 401);
    EXPECT_EQ(o.micro, 401);
    EXPECT_EQ(o.profile_put, 401);
    EXPECT_EQ(o.micro_like, 401);
    EXPECT_EQ(o.admin_list, 401);
    EXPECT_EQ(o.me, 200);
    EXPECT_EQ(o.profile_get, 200);
    EXPECT_EQ(comment(old, "after").body, kInvalidToken);

    // Usually in the same second as the change: the login is still honoured for writes.
    const Account fresh = Login(server_, name, c.password_after);
    Response r = comment(fresh, "new token");
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(list(fresh).status, c.role_after == "admin" ? 200 : 403);
  }
}

// Tokens carry whole seconds. A change in second S ends every token of S, and a login in S
// after the change still gets a token that is honoured.
TEST_F(Tokens, ALoginInTheSecondOfTheChangeIsHonoured) {
  const Account alice = Register(server_, "alice");
  const auto claims = utils::NewJWTManager("e2e-secret", 1).ParseToken(alice.token);
  ASSERT_TRUE(claims && claims->GetIssuedAt());
  const int64_t issued = *claims->GetIssuedAt();
  // The epoch a change in the token's own second writes.
  ExecSQL(server_.DbPath(), "INSERT INTO user_token_epochs (user_id, not_before) VALUES (" +
                                std::to_string(alice.id) + ", " + std::to_string(issued + 1) + ")");
  EXPECT_EQ(comment(alice, "same second").status, 401);

  const Account fresh = Login(server_, "alice", "secret123");
  const auto fresh_claims = utils::NewJWTManager("e2e-secret", 1).ParseToken(fresh.token);
  ASSERT_TRUE(fresh_claims && fresh_claims->GetIssuedAt());
  EXPECT_GE(*fresh_claims->GetIssuedAt(), issued + 1);
  Response r = comment(fresh, "new token");
  EXPECT_EQ(r.status, 201) << r.body;
}

// An account with no epoch keeps every token it was given, whatever its age.
TEST_F(Tokens, TokensOfAccountsWithoutAnEpochKeepWorking) {
  const Account alice = Register(server_, "alice");
  const Account bob = Register(server_, "bob");
  ASSERT_EQ(admin({"user", "logout", "bob"}).status, 0);
  EXPECT_EQ(comment(alice, "still mine").status, 201);
  EXPECT_EQ(comment(bob, "ended").status, 401);
  const Account admin_user = Login(server_, "admin", kAdminPassword);
  EXPECT_EQ(list(admin_user).status, 200);
}

TEST(TokensAdmin, LogoutRefusesUnknownUsersAndBadUsage) {
  Server server;
  ASSERT_TRUE(server.Start()) << server.Output();
  const AdminRun unknown = RunAdmin(server.DbPath(), {"user", "logout", "nobody"});
  EXPECT_EQ(unknown.status, 1) << describe(unknown);
  EXPECT_NE(unknown.err.find("user not found: nobody"), std::string::npos) << unknown.err;
  const AdminRun bare = RunAdmin(server.DbPath(), {"user", "logout"});
  EXPECT_EQ(bare.status, 2) << describe(bare);
  const AdminRun help = RunAdmin(server.DbPath(), {"--help"});
  EXPECT_NE(help.out.find("user logout NAME"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace e2e

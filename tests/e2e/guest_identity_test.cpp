// Nobody becomes someone else by typing an address: trust, names and registrations belong to
// an account or a guest key, never to an e-mail address (GUEST_COMMENTS=on,
// COMMENT_MODERATION=first).

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/e2e/admin_harness.h"
#include "tests/e2e/harness.h"

namespace {

using e2e::Account;
using e2e::Response;

constexpr const char* kAdminPassword = "admin-pass-1";

std::string guestBody(const std::string& nickname, const std::string& email,
                      const std::string& content, const std::string& key = "") {
  std::string body = R"({"post_id":"p","content":")" + content + R"(","nickname":")" + nickname +
                     R"(","email":")" + email + "\"";
  if (!key.empty()) body += R"(,"guest_key":")" + key + "\"";
  return body + "}";
}

class GuestIdentity : public e2e::ServerTest {
 protected:
  e2e::Env Environment() override {
    e2e::Env env = e2e::Server::DefaultEnv();
    env["ADMIN_PASSWORD"] = kAdminPassword;
    env["GUEST_COMMENTS"] = "on";
    env["COMMENT_MODERATION"] = "first";
    return env;
  }
  void SetUp() override {
    e2e::ServerTest::SetUp();
    if (HasFatalFailure()) return;
    admin_ = e2e::Login(server_, "admin", kAdminPassword);
  }
  Response guest(const std::string& body) { return server_.Post("/api/comments/guest", body); }
  std::string sql(const std::string& q) { return e2e::QueryScalar(server_.DbPath(), q); }
  // The administrator's approval, straight in the file: what is tested is what trust follows.
  void approveAll() { e2e::ExecSQL(server_.DbPath(), "UPDATE comments SET status = 'approved'"); }

  Account admin_;
};

// Under `first`, trust follows the guest key or the account: another guest typing a trusted
// commenter's address waits like any newcomer, and renames nobody.
TEST_F(GuestIdentity, TrustedAddressIsNeitherTrustedNorRenamed) {
  Response first = guest(guestBody("Trudy", "trudy@example.com", "hello"));
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(e2e::Text(first.body, {"status"}), "pending");
  const std::string key = e2e::Text(first.body, {"guest_key"});
  const std::string trudy = e2e::Text(first.body, {"user_id"});
  const Account reg = e2e::Register(server_, "regina");  // regina@example.com
  ASSERT_EQ(
      server_.Post("/api/comments", R"({"post_id":"p","content":"mine"})", e2e::Bearer(reg.token))
          .status,
      201);
  approveAll();

  for (const char* address : {"trudy@example.com", "TRUDY@example.com", "regina@example.com"}) {
    SCOPED_TRACE(address);
    Response evil = guest(guestBody("I am evil", address, "spam"));
    ASSERT_EQ(evil.status, 201) << evil.body;
    EXPECT_EQ(e2e::Text(evil.body, {"status"}), "pending");
    EXPECT_NE(e2e::Text(evil.body, {"user_id"}), trudy);
    EXPECT_NE(e2e::Text(evil.body, {"user_id"}), std::to_string(reg.id));
  }
  EXPECT_EQ(sql("SELECT nickname FROM users WHERE id = " + trudy), "Trudy");
  EXPECT_EQ(sql("SELECT nickname FROM users WHERE id = " + std::to_string(reg.id)), "");
  Response list = server_.Get("/api/comments?post_id=p");
  EXPECT_EQ(list.body.find("I am evil"), std::string::npos) << list.body;

  // The key is what makes Trudy trusted.
  Response back = guest(guestBody("Trudy", "trudy@example.com", "again", key));
  ASSERT_EQ(back.status, 201) << back.body;
  EXPECT_EQ(e2e::Text(back.body, {"user_id"}), trudy);
  EXPECT_EQ(e2e::Text(back.body, {"status"}), "approved");
}

// A guest's address never blocks a registration, in any case; the administrators still see
// the address the guest gave.
TEST_F(GuestIdentity, GuestAddressDoesNotBlockARegistration) {
  Response g = guest(guestBody("Ceo", "ceo@bigcorp.test", "hi"));
  ASSERT_EQ(g.status, 201) << g.body;
  Response owner =
      server_.Post("/api/auth/register",
                   R"({"username":"ceo","email":"CEO@bigcorp.test","password":"secret123"})");
  EXPECT_EQ(owner.status, 201) << owner.body;
  // A second registration differing only in case is the same address: one person, one address.
  Response twin =
      server_.Post("/api/auth/register",
                   R"({"username":"ceo2","email":"ceo@bigcorp.test","password":"secret123"})");
  EXPECT_EQ(twin.status, 409) << twin.body;
  EXPECT_EQ(twin.body, R"({"error":"email already exists"})");
  Response list = server_.Get("/api/admin/comments", e2e::Bearer(admin_.token));
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find(R"("email":"ceo@bigcorp.test")"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find(R"("guest":true)"), std::string::npos) << list.body;

  e2e::AdminRun tool = e2e::RunAdmin(server_.DbPath(), {"comments", "list"});
  ASSERT_EQ(tool.status, 0) << tool.err;
  EXPECT_NE(tool.out.find("\tceo@bigcorp.test\t"), std::string::npos) << tool.out;
  EXPECT_EQ(tool.out.find("guest.invalid"), std::string::npos) << tool.out;
}

// A database written before: password-less accounts (guests, imported commenters) hold real
// addresses in users.email. The migration moves them to the contacts, so the address no
// longer blocks a registration and no guest comment finds the account by it.
TEST_F(GuestIdentity, MigrationMakesOldPasswordlessAccountsUnclaimable) {
  server_.Stop();
  const std::string db = server_.DbPath();
  e2e::ExecSQL(db,
               "INSERT INTO users (created_at, updated_at, username, email, password, nickname, "
               "role) VALUES ('2020-01-01 00:00:00+00:00', '2020-01-01 00:00:00+00:00', "
               "'oldguest', 'Old.Guest@example.com', '', 'Old Guest', 'user');"
               "INSERT INTO comments (created_at, updated_at, post_id, user_id, content, status) "
               "SELECT created_at, updated_at, 'p', id, 'trusted long ago', 'approved' FROM users "
               "WHERE username = 'oldguest'");
  ASSERT_TRUE(server_.Start(Environment())) << server_.Output();
  const std::string id = sql("SELECT id FROM users WHERE username = 'oldguest'");
  EXPECT_TRUE(sql("SELECT email FROM users WHERE id = " + id).ends_with("@guest.invalid"));
  EXPECT_EQ(sql("SELECT email FROM guest_contacts WHERE user_id = " + id), "Old.Guest@example.com");

  // A guest comment with that address is a newcomer, held, and renames nobody.
  Response g = guest(guestBody("Someone", "old.guest@example.com", "I am them"));
  ASSERT_EQ(g.status, 201) << g.body;
  EXPECT_NE(e2e::Text(g.body, {"user_id"}), id);
  EXPECT_EQ(e2e::Text(g.body, {"status"}), "pending");
  EXPECT_EQ(sql("SELECT nickname FROM users WHERE id = " + id), "Old Guest");
  // Nor can a guest take the old account's user name as nickname.
  Response named = guest(guestBody("OldGuest", "x@example.com", "as them"));
  EXPECT_EQ(named.status, 400) << named.body;
  // Its owner can register with the address.
  Response r = server_.Post(
      "/api/auth/register",
      R"({"username":"oldowner","email":"Old.Guest@example.com","password":"secret123"})");
  EXPECT_EQ(r.status, 201) << r.body;
  // A second start moves nothing again.
  server_.Stop();
  ASSERT_TRUE(server_.Start(Environment())) << server_.Output();
  EXPECT_EQ(sql("SELECT count(*) FROM guest_contacts"), "2");
}

// An imported commenter with approved comments is trusted as an account, but typing their
// address in a guest comment makes nobody them: no trust, no rename, not their name.
TEST_F(GuestIdentity, ImportedCommenterCannotBeClaimed) {
  const std::string file = server_.dir() + "/disqus.xml";
  {
    std::ofstream(file, std::ios::binary)
        << R"(<?xml version="1.0"?><disqus xmlns:dsq="http://disqus.com/disqus-internals">)"
        << R"(<thread dsq:id="1"><link>https://b.example/p/</link></thread>)"
        << R"(<post dsq:id="1"><message>an old comment</message>)"
        << R"(<createdAt>2013-01-01T00:00:01Z</createdAt><author><name>Ivy</name>)"
        << R"(<email>ivy@example.com</email></author><thread dsq:id="1"/></post></disqus>)";
  }
  e2e::AdminRun r = e2e::RunAdmin(server_.DbPath(), {"import-disqus", file});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string ivy = sql("SELECT id FROM users WHERE username = 'Ivy'");
  ASSERT_FALSE(ivy.empty());
  EXPECT_EQ(sql("SELECT email FROM guest_contacts WHERE user_id = " + ivy), "ivy@example.com");
  EXPECT_TRUE(sql("SELECT email FROM users WHERE id = " + ivy).ends_with("@import.invalid"));

  Response claim = guest(guestBody("Ivy Again", "IVY@example.com", "it is me"));
  ASSERT_EQ(claim.status, 201) << claim.body;
  EXPECT_NE(e2e::Text(claim.body, {"user_id"}), ivy);
  EXPECT_EQ(e2e::Text(claim.body, {"status"}), "pending");
  EXPECT_EQ(sql("SELECT nickname FROM users WHERE id = " + ivy), "Ivy");
  EXPECT_EQ(guest(guestBody("ivy", "x@example.com", "as Ivy")).status, 400);
  // The imported comment is still listed under Ivy's own name, marked as a guest's.
  Response list = server_.Get("/api/comments?post_id=/p/");
  EXPECT_NE(list.body.find(R"("username":"Ivy","email":"","nickname":"Ivy")"), std::string::npos)
      << list.body;
  EXPECT_NE(list.body.find(R"("guest":true)"), std::string::npos) << list.body;
  // And Ivy may register with the address.
  Response reg = server_.Post(
      "/api/auth/register",
      R"({"username":"ivy_for_real","email":"ivy@example.com","password":"secret123"})");
  EXPECT_EQ(reg.status, 201) << reg.body;
}

// Guest nicknames are marked, and "admin" in any disguise is refused.
TEST_F(GuestIdentity, GuestCannotShowAsTheAdministrator) {
  for (const char* name :
       {"admin", "ADMIN", "\xef\xbd\x81\xef\xbd\x84\xef\xbd\x8d\xef\xbd\x89\xef\xbd\x8e",
        "ad\xe2\x80\x8bmin", "admin "}) {
    SCOPED_TRACE(name);
    Response r = guest(guestBody(name, "x@example.com", "I am the blogger"));
    EXPECT_EQ(r.status, 400) << r.body;
  }
  EXPECT_EQ(sql("SELECT count(*) FROM comments"), "0");
}

// The admin tool lists twins stored before the rule; registrations refuse new ones.
TEST_F(GuestIdentity, AdminToolListsStoredTwins) {
  e2e::Register(server_, "Case.Twin");
  const std::string hash = sql("SELECT password FROM users WHERE username = 'Case.Twin'");
  e2e::ExecSQL(server_.DbPath(),
               "INSERT INTO users (username, email, password, role) VALUES ('case.twin', "
               "'CASE.TWIN@example.com', '" +
                   hash +
                   "', 'user'), ('ad\xe2\x80\x8bmin', "
                   "'z@example.com', '" +
                   hash + "', 'user')");
  e2e::AdminRun r = e2e::RunAdmin(server_.DbPath(), {"user", "twins"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("username\tcase.twin\t2\tCase.Twin\t"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("username\tcase.twin\t3\tcase.twin\t"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("email\tcase.twin@example.com\t2\t"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("username\tadmin\t1\tadmin\t"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("username\tadmin\t4\t"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("3 groups of twins"), std::string::npos) << r.err;
}

// An export carries the guests' contacts and key hashes: after an import elsewhere, the
// guest's key still makes the same guest, and the administrators still see the address.
TEST_F(GuestIdentity, ExportAndImportKeepGuestsAndTheirKeys) {
  Response g = guest(guestBody("Gwen", "gwen@example.com", "before the move"));
  ASSERT_EQ(g.status, 201) << g.body;
  const std::string key = e2e::Text(g.body, {"guest_key"});
  const std::string id = e2e::Text(g.body, {"user_id"});
  e2e::AdminRun out = e2e::RunAdmin(server_.DbPath(), {"export"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_NE(out.out.find(R"({"table":"guest_contacts","row":{"user_id":)" + id), std::string::npos)
      << out.out;
  EXPECT_NE(out.out.find(R"({"table":"guest_keys","row":{"key_hash":")"), std::string::npos);
  EXPECT_EQ(out.out.find(key), std::string::npos) << "only the key's hash is stored";
  server_.Stop();

  const std::string file = server_.dir() + "/blog.jsonl";
  { std::ofstream(file, std::ios::binary) << out.out; }
  const std::string moved = server_.dir() + "/moved.db";
  e2e::AdminRun in = e2e::RunAdmin(moved, {"import", file});
  ASSERT_EQ(in.status, 0) << in.out << in.err;
  e2e::Env env = Environment();
  env["DB_PATH"] = moved;
  ASSERT_TRUE(server_.Start(env)) << server_.Output();
  Response back = guest(guestBody("Gwen", "gwen@example.com", "after the move", key));
  ASSERT_EQ(back.status, 201) << back.body;
  EXPECT_EQ(e2e::Text(back.body, {"user_id"}), id);
  EXPECT_EQ(e2e::Text(back.body, {"user", "email"}), "gwen@example.com");

  // A key row naming no account, or a hash of the wrong form, is refused with its line.
  const std::string bad = server_.dir() + "/bad.jsonl";
  {
    std::ofstream(bad, std::ios::binary)
        << R"({"table":"guest_keys","row":{"key_hash":"x","user_id":1}})"
        << "\n";
  }
  e2e::AdminRun refused = e2e::RunAdmin(server_.dir() + "/other.db", {"import", bad});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("guest_keys"), std::string::npos) << refused.err;
}

}  // namespace

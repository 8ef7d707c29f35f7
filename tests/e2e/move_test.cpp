// Moving a blog to a new file with wrenfold-admin export and import: what an XML import
// remembered, the readers' opt-outs and confirmations, and comments longer than a request
// allows all survive, and the new server mails as the old one would have.

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/admin_harness.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/notify/receivers.h"

namespace e2e {
namespace {

using notify_receivers::Child;
using notify_receivers::jsonLines;
using notify_receivers::str;

std::string Describe(const AdminRun& r) {
  return "status " + std::to_string(r.status) + "\n--- stdout ---\n" + r.out.substr(0, 4000) +
         "\n--- stderr ---\n" + r.err.substr(0, 4000);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

AdminRun Admin(const std::string& db, std::vector<std::string> args, const std::string& in = "") {
  return RunAdmin(db, std::move(args), AdminOptions{.input = in, .tz = "UTC"});
}

// The accounts and comments as one text, to compare two files.
std::string Records(const std::string& db) {
  std::string out;
  for (const char* sql : {"SELECT id, username, nickname, password FROM users ORDER BY id",
                          "SELECT id, post_id, user_id, ifnull(parent_id, '-'), length(content), "
                          "status, created_at FROM comments ORDER BY id"}) {
    for (const auto& row : QuerySQL(db, sql)) {
      for (const std::string& col : row) out += col + "|";
      out += "\n";
    }
  }
  return out;
}

// A Disqus export: a comment, a reply to it and a second thread.
std::string DisqusFile() {
  return R"(<?xml version="1.0" encoding="utf-8"?>
<disqus xmlns="http://disqus.com" xmlns:dsq="http://disqus.com/disqus-internals">
  <thread dsq:id="1"><link>https://blog.example.com/long-read/</link><title>Long</title></thread>
  <thread dsq:id="2"><link>https://blog.example.com/short/</link><title>Short</title></thread>
  <post dsq:id="11">
    <message><![CDATA[<p>An essay.</p>]]></message>
    <createdAt>2013-05-01T10:00:00Z</createdAt>
    <isDeleted>false</isDeleted><isSpam>false</isSpam>
    <author><email>essayist@example.net</email><name>Essayist</name></author>
    <thread dsq:id="1"/>
  </post>
  <post dsq:id="12">
    <message><![CDATA[<p>Too long; read it anyway.</p>]]></message>
    <createdAt>2013-05-02T10:00:00Z</createdAt>
    <isDeleted>false</isDeleted><isSpam>false</isSpam>
    <author><email>reader@example.net</email><name>Reader</name></author>
    <thread dsq:id="1"/><parent dsq:id="11"/>
  </post>
  <post dsq:id="13">
    <message><![CDATA[<p>Short and sweet.</p>]]></message>
    <createdAt>2013-05-03T10:00:00Z</createdAt>
    <isDeleted>false</isDeleted><isSpam>false</isSpam>
    <author><email>reader@example.net</email><name>Reader</name></author>
    <thread dsq:id="2"/>
  </post>
</disqus>
)";
}

// Import from Disqus, export, import the export into a new file, then import the same Disqus
// file into the new file again: it adds nothing. An imported comment longer than a request
// may be (the XML imports store texts up to their own bound) arrives whole.
TEST(Move, XmlImportSurvivesExportAndImport) {
  const std::string dir = MakeTempDir();
  const std::string old_db = dir + "/old.db", new_db = dir + "/new.db";
  const std::string xml = dir + "/disqus.xml";
  WriteFile(xml, DisqusFile());

  AdminRun first = Admin(old_db, {"import-disqus", xml});
  ASSERT_EQ(first.status, 0) << Describe(first);
  ASSERT_EQ(QueryScalar(old_db, "SELECT count(*) FROM comments"), "3");
  std::string long_text;
  while (long_text.size() < 4762) long_text += "An essay that goes on and on. ";
  long_text.resize(4762);
  ExecSQL(old_db, "UPDATE comments SET content = '" + long_text + "' WHERE content = 'An essay.'");
  ASSERT_EQ(QueryScalar(old_db, "SELECT max(length(content)) FROM comments"), "4762");

  AdminRun exported = Admin(old_db, {"export"});
  ASSERT_EQ(exported.status, 0) << Describe(exported);
  EXPECT_NE(exported.out.find(R"({"table":"import_sources","row":{)"), std::string::npos);
  const std::string jsonl = dir + "/blog.jsonl";
  WriteFile(jsonl, exported.out);
  AdminRun imported = Admin(new_db, {"import", jsonl});
  ASSERT_EQ(imported.status, 0) << Describe(imported);
  EXPECT_EQ(Records(new_db), Records(old_db));
  EXPECT_EQ(QueryScalar(new_db, "SELECT count(*) FROM import_sources"),
            QueryScalar(old_db, "SELECT count(*) FROM import_sources"));

  AdminRun again = Admin(new_db, {"import-disqus", xml});
  ASSERT_EQ(again.status, 0) << Describe(again);
  EXPECT_NE(again.out.find("imported 0 comments"), std::string::npos) << again.out;
  EXPECT_EQ(Records(new_db), Records(old_db));

  // The moved file exports again to the same lines.
  AdminRun second = Admin(new_db, {"export"});
  ASSERT_EQ(second.status, 0) << Describe(second);
  EXPECT_EQ(second.out, exported.out);
  std::filesystem::remove_all(dir);
}

// The JSON-lines import takes a comment of any length up to the bound of a stored text, and
// still refuses what no import ever stores.
TEST(Move, ImportTakesCommentsUpToTheStoredBound) {
  const std::string user =
      R"({"table":"users","row":{"id":1,"username":"alice","email":"alice@example.com",)"
      R"("password":"","role":"user"}})";
  auto comment = [](const std::string& content) {
    return R"({"table":"comments","row":{"id":1,"post_id":"p","user_id":1,"content":")" + content +
           R"(","status":"approved"}})";
  };
  // Three bytes a character: the request's 2000 characters are 6000 bytes.
  std::string wide;
  for (int i = 0; i < 2001; ++i) wide += "\u20ac";
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // "" when it is imported
  } cases[] = {
      {"the request's limit", std::string(2000, 'x'), ""},
      {"beyond the request's limit", std::string(4762, 'x'), ""},
      {"wide characters", wide, ""},
      {"the bound exactly", std::string(65536, 'x'), ""},
      {"one byte beyond the bound", std::string(65537, 'x'),
       "content: longer than 65536 bytes, the bound of a stored text"},
      {"empty", "", "failed on the 'required' tag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = MakeTempDir();
    WriteFile(dir + "/in.jsonl", user + "\n" + comment(c.content) + "\n");
    AdminRun r = Admin(dir + "/new.db", {"import", dir + "/in.jsonl"});
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << Describe(r);
      EXPECT_EQ(QueryScalar(dir + "/new.db", "SELECT length(CAST(content AS BLOB)) FROM comments"),
                std::to_string(c.content.size()));
    } else {
      EXPECT_EQ(r.status, 1) << Describe(r);
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
    std::filesystem::remove_all(dir);
  }
}

// Rows of the moved tables that no server writes are refused with their line.
TEST(Move, ImportChecksTheMovedTables) {
  const std::string user =
      R"({"table":"users","row":{"id":1,"username":"alice","email":"alice@example.com",)"
      R"("password":"","role":"user"}})";
  struct Case {
    const char* name;
    std::string line;
    std::string error;
  } cases[] = {
      {"opt-out of nobody", R"({"table":"notify_unsubscribes","row":{"user_id":7}})",
       "notify_unsubscribes.user_id: 7 names no row of users before this line"},
      {"mapping without a local id",
       R"({"table":"import_sources","row":{"source":"disqus:x","kind":"comment",)"
       R"("source_id":"1","local_id":0}})",
       "import_sources.local_id: must be a positive integer"},
      {"confirmation without an address",
       R"({"table":"confirmed_addresses","row":{"user_id":1,"address_folded":""}})",
       "confirmed_addresses.address_folded: must be a text that is not empty"},
      {"epoch that is no number",
       R"({"table":"user_token_epochs","row":{"user_id":1,"not_before":"soon"}})",
       "user_token_epochs.not_before: must be a 64-bit integer"},
      {"unreadable time",
       R"({"table":"notify_unsubscribes","row":{"user_id":1,"created_at":"yesterday"}})",
       "notify_unsubscribes.created_at: not a time the server can read"},
      {"a sign-in link, which no move carries",
       R"({"table":"email_link_tokens","row":{"token_hash":"x"}})",
       "unknown table email_link_tokens"},
      {"rendered markup, which only the server's renderer writes",
       R"({"table":"comment_html","row":{"comment_id":1,"html":"<img src=x onerror=alert(1)>"}})",
       "unknown table comment_html"},
      {"a kept score that is no number",
       R"({"table":"comment_scores","row":{"comment_id":1,"ups":1,"downs":0,"best":"high"}})",
       "comment_scores.best: must be a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = MakeTempDir();
    WriteFile(dir + "/in.jsonl", user + "\n" + c.line + "\n");
    AdminRun r = Admin(dir + "/new.db", {"import", dir + "/in.jsonl"});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find("in.jsonl:2: " + c.error), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir + "/new.db"));
    std::filesystem::remove_all(dir);
  }
}

// A token ended by a logout before the move stays ended on the new host (same JWT_SECRET);
// a new login works there.
TEST(Move, EndedTokensStayEndedAfterTheMove) {
  Server old_host, new_host;
  ASSERT_TRUE(old_host.Start()) << old_host.Output();
  const Account alice = Register(old_host, "alice");
  ASSERT_EQ(Admin(old_host.DbPath(), {"user", "logout", "alice"}).status, 0);
  old_host.Stop();
  AdminRun exported = Admin(old_host.DbPath(), {"export"});
  ASSERT_EQ(exported.status, 0) << Describe(exported);
  WriteFile(new_host.dir() + "/blog.jsonl", exported.out);
  AdminRun imported = Admin(new_host.DbPath(), {"import", new_host.dir() + "/blog.jsonl"});
  ASSERT_EQ(imported.status, 0) << Describe(imported);
  ASSERT_TRUE(new_host.Start()) << new_host.Output();
  const std::string body = R"({"post_id":"p","content":"after the move"})";
  EXPECT_EQ(new_host.Post("/api/comments", body, Bearer(alice.token)).status, 401);
  const Account again = Login(new_host, "alice", "secret123");
  EXPECT_EQ(new_host.Post("/api/comments", body, Bearer(again.token)).status, 201);
}

// ---- Mail after the move, through an SMTP server on loopback ----

constexpr const char* kOwner = "owner@example.com";

std::string rcpt(const json::Value& mail) { return Member(mail, "rcpt_tos")->items[0].text; }

// The value after `marker` in the text of `mail`, up to the end of the line.
std::string after(const json::Value& mail, std::string_view marker) {
  const std::string text = str(mail, {"text"});
  const size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  const size_t start = at + marker.size();
  return text.substr(start, text.find('\n', start) - start);
}

class MoveMail : public ::testing::Test {
 protected:
  void SetUp() override {
    mails_ = old_.dir() + "/mails.jsonl";
    smtp_ = std::make_unique<Child>("smtp_receiver.py", std::vector<std::string>{"0", mails_});
    smtp_port_ = smtp_->WaitReady();
    ASSERT_GT(smtp_port_, 0);
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << old_.Output() << "\n" << new_.Output() << std::endl;
  }

  Env env() const {
    Env env = Server::DefaultEnv();
    env["NOTIFY_EMAIL"] = kOwner;
    env["NOTIFY_REPLIES"] = "on";
    env["SMTP_URL"] = "smtp://127.0.0.1:" + std::to_string(smtp_port_);
    env["SMTP_FROM"] = "Blog <blog@example.com>";
    env["PUBLIC_URL"] = "https://blog.example.com";
    return env;
  }

  // The mails to `who` once they number at least `n` (bounded wait).
  std::vector<json::Value> until(const std::string& who, size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      std::vector<json::Value> mine = to(who);
      if (mine.size() >= n || std::chrono::steady_clock::now() > end) return mine;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::vector<json::Value> to(const std::string& who) const {
    std::vector<json::Value> out;
    for (const json::Value& m : jsonLines(mails_)) {
      if (rcpt(m) == who) out.push_back(m);
    }
    return out;
  }

  static std::string comment(const Server& s, const Account& who, const std::string& content,
                             const std::string& parent = "") {
    const Response r = s.Post("/api/comments",
                              R"({"post_id":"hello","content":")" + content + "\"" +
                                  (parent.empty() ? "" : R"(,"parent_id":)" + parent) + "}",
                              Bearer(who.token));
    EXPECT_EQ(r.status, 201) << r.body;
    return Text(r.body, {"id"});
  }

  Server old_, new_;
  std::string mails_;
  std::unique_ptr<Child> smtp_;
  int smtp_port_ = 0;
};

// Alice and Bob confirm their addresses; Alice unsubscribes from the first reply mailed to
// her. After the move, a reply to Bob reaches him and a reply to Alice mails nobody.
TEST_F(MoveMail, OptOutsAndConfirmationsSurviveTheMove) {
  ASSERT_TRUE(old_.Start(env())) << old_.Output();
  const Account alice = Register(old_, "alice");
  const Account bob = Register(old_, "bob");
  const Account carol = Register(old_, "carol");
  const std::string to_alice = comment(old_, alice, "Alice writes");
  const std::string to_bob = comment(old_, bob, "Bob writes");
  for (const char* who : {"alice@example.com", "bob@example.com"}) {
    const auto asked = until(who, 1);
    ASSERT_EQ(asked.size(), 1u) << who;
    const std::string token = after(asked[0], "https://blog.example.com/api/notify/confirm?token=");
    ASSERT_EQ(old_.Post("/api/notify/confirm?token=" + token, "").status, 200) << who;
  }
  comment(old_, carol, "Carol answers Alice", to_alice);
  const auto replied = until("alice@example.com", 2);
  ASSERT_EQ(replied.size(), 2u);
  const std::string unsubscribe =
      after(replied[1], "https://blog.example.com/api/notify/unsubscribe?token=");
  ASSERT_FALSE(unsubscribe.empty()) << str(replied[1], {"text"});
  ASSERT_EQ(old_.Post("/api/notify/unsubscribe?token=" + unsubscribe, "").status, 200);
  ASSERT_EQ(QueryScalar(old_.DbPath(), "SELECT count(*) FROM notify_unsubscribes"), "1");
  old_.Stop();

  AdminRun exported = Admin(old_.DbPath(), {"export"});
  ASSERT_EQ(exported.status, 0) << Describe(exported);
  const std::string jsonl = new_.dir() + "/blog.jsonl";
  WriteFile(jsonl, exported.out);
  AdminRun imported = Admin(new_.DbPath(), {"import", jsonl});
  ASSERT_EQ(imported.status, 0) << Describe(imported);
  ASSERT_TRUE(new_.Start(env())) << new_.Output();

  const size_t alice_before = to("alice@example.com").size();
  const Account carol_again = Login(new_, "carol", "secret123");
  comment(new_, carol_again, "Carol answers Alice after the move", to_alice);
  comment(new_, carol_again, "Carol answers Bob after the move", to_bob);
  // Bob's reply comes from the later comment: Alice's mail, were it sent, came before it.
  const auto bobs = until("bob@example.com", 2);
  ASSERT_EQ(bobs.size(), 2u) << "the confirmation did not move";
  EXPECT_NE(str(bobs[1], {"text"}).find("Carol answers Bob after the move"), std::string::npos);
  EXPECT_EQ(to("alice@example.com").size(), alice_before) << "the opt-out did not move";
}

// Neither an imported commenter nor a guest is mailed, even with an address confirmed before
// (here as a sign-in link would have confirmed it). A first password from the administrator
// forgets that confirmation; the owner then signs in, comments, confirms, and is mailed.
TEST_F(MoveMail, ImportedAndGuestAccountsGetNoReplyMailUntilTheirOwnerOptsIn) {
  const std::string xml = old_.dir() + "/disqus.xml";
  WriteFile(xml, DisqusFile());
  ASSERT_EQ(Admin(old_.DbPath(), {"import-disqus", xml}).status, 0);
  Env with_guests = env();
  with_guests["GUEST_COMMENTS"] = "on";
  ASSERT_TRUE(old_.Start(with_guests)) << old_.Output();
  const std::string db = old_.DbPath();
  const auto essayist = QuerySQL(db,
                                 "SELECT u.id, u.username FROM users u JOIN guest_contacts g ON "
                                 "g.user_id = u.id WHERE g.email = 'essayist@example.net'");
  ASSERT_EQ(essayist.size(), 1u);
  const std::string essay = QueryScalar(db, "SELECT id FROM comments WHERE content = 'An essay.'");
  const std::string essay_post =
      QueryScalar(db, "SELECT post_id FROM comments WHERE id = " + essay);
  ExecSQL(db, "INSERT INTO confirmed_addresses (user_id, address_folded, confirmed_at) VALUES (" +
                  essayist[0][0] + ", 'essayist@example.net', '2026-01-01 00:00:00')");
  const Response guest = old_.Post(
      "/api/comments/guest",
      R"({"post_id":"hello","nickname":"Gus","email":"gus@example.com","content":"guest here"})");
  ASSERT_EQ(guest.status, 201) << guest.body;

  const Account carol = Register(old_, "carol");
  auto reply = [&](const std::string& post, const std::string& parent, const std::string& text) {
    const Response r = old_.Post(
        "/api/comments",
        R"({"post_id":")" + post + R"(","content":")" + text + R"(","parent_id":)" + parent + "}",
        Bearer(carol.token));
    EXPECT_EQ(r.status, 201) << r.body;
  };
  reply(essay_post, essay, "Carol answers the essay");
  reply("hello", Text(guest.body, {"id"}), "Carol answers the guest");
  // Dave's confirmation comes after every e-mail of the replies before it.
  comment(old_, Register(old_, "dave"), "Dave writes");
  ASSERT_EQ(until("dave@example.com", 1).size(), 1u);
  EXPECT_EQ(to("essayist@example.net").size(), 0u);
  EXPECT_EQ(to("gus@example.com").size(), 0u);

  AdminRun password =
      Admin(db, {"user", "set-password", essayist[0][1]}, std::string("essay-pass-1\n"));
  ASSERT_EQ(password.status, 0) << Describe(password);
  EXPECT_EQ(
      QueryScalar(db, "SELECT count(*) FROM confirmed_addresses WHERE user_id = " + essayist[0][0]),
      "0");
  const Account owner = Login(old_, essayist[0][1], "essay-pass-1");
  comment(old_, owner, "Signed in at last");
  const auto asked = until("essayist@example.net", 1);
  ASSERT_EQ(asked.size(), 1u);
  const std::string token = after(asked[0], "https://blog.example.com/api/notify/confirm?token=");
  ASSERT_EQ(old_.Post("/api/notify/confirm?token=" + token, "").status, 200);
  reply(essay_post, essay, "Carol answers the essay again");
  const auto mailed = until("essayist@example.net", 2);
  ASSERT_EQ(mailed.size(), 2u);
  EXPECT_NE(str(mailed[1], {"text"}).find("Carol answers the essay again"), std::string::npos);
}

}  // namespace
}  // namespace e2e

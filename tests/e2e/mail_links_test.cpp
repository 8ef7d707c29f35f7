// Links mailed to an address, through the real server and an SMTP server on loopback: reply
// e-mails go only to addresses their owners confirmed, the confirmation e-mails are limited
// and carry nobody's text, and the sign-in link by e-mail answers alike for every address,
// signs in once and expires.
//
// The worker sends one event's e-mails in order and the events in the order they came, and
// every comment first mails the blogger: so once the blogger's e-mail about a later comment has
// arrived, every e-mail an earlier comment could have caused has arrived too. That is how these
// tests know that an e-mail did not come.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/notify/receivers.h"

namespace {

using e2e::QueryScalar;
using e2e::Server;
using e2e::notify_receivers::Child;
using e2e::notify_receivers::jsonLines;
using e2e::notify_receivers::str;
using e2e::notify_receivers::waitForLines;

constexpr const char* kOwner = "owner@example.com";

std::string rcpt(const json::Value& mail) { return e2e::Member(mail, "rcpt_tos")->items[0].text; }

std::string subject(const json::Value& mail) {
  for (const json::Value& pair : e2e::Member(mail, "headers")->items) {
    if (pair.items[0].text == "Subject") return pair.items[1].text;
  }
  return "";
}

// The value after `marker` in the text of `mail`, up to the end of the line.
std::string after(const json::Value& mail, std::string_view marker) {
  const std::string text = str(mail, {"text"});
  const size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  const size_t start = at + marker.size();
  return text.substr(start, text.find('\n', start) - start);
}

class MailLinks : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) std::cerr << server_.Output() << std::endl;
  }

  // Starts the SMTP receiver and the server with e-mail working and `extra` on top.
  void start(const e2e::Env& extra) {
    mails_ = server_.dir() + "/mails.jsonl";
    smtp_ = std::make_unique<Child>("smtp_receiver.py", std::vector<std::string>{"0", mails_});
    const int port = smtp_->WaitReady();
    ASSERT_GT(port, 0);
    e2e::Env env = Server::DefaultEnv();
    env["NOTIFY_EMAIL"] = kOwner;
    env["SMTP_URL"] = "smtp://127.0.0.1:" + std::to_string(port);
    env["SMTP_FROM"] = "Blog <blog@example.com>";
    env["PUBLIC_URL"] = "https://blog.example.com";
    for (const auto& [k, v] : extra) env[k] = v;
    ASSERT_TRUE(server_.Start(env)) << server_.Output();
  }

  // The id of a new guest comment.
  std::string guest(const std::string& email, const std::string& content,
                    const std::string& parent = "") {
    const std::string body = R"({"post_id":"hello","nickname":"Name )" + email + R"(","email":")" +
                             email + R"(","content":")" + content + "\"" +
                             (parent.empty() ? "" : R"(,"parent_id":)" + parent) + "}";
    const e2e::Response r = server_.Post("/api/comments/guest", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return e2e::Text(r.body, {"id"});
  }

  // The id of a new comment by the account `name` (name@example.com), registered on first use.
  // Reply e-mails go to accounts only: guests never agreed to mail from the blog.
  std::string member(const std::string& name, const std::string& content,
                     const std::string& parent = "") {
    auto it = accounts_.find(name);
    if (it == accounts_.end()) it = accounts_.emplace(name, e2e::Register(server_, name)).first;
    const e2e::Response r =
        server_.Post("/api/comments",
                     R"({"post_id":"hello","content":")" + content + "\"" +
                         (parent.empty() ? "" : R"(,"parent_id":)" + parent) + "}",
                     e2e::Bearer(it->second.token));
    EXPECT_EQ(r.status, 201) << r.body;
    return e2e::Text(r.body, {"id"});
  }

  // Waits (bounded) until `who` has `n` e-mails; returns every e-mail received.
  std::vector<json::Value> until(const std::string& who, size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      std::vector<json::Value> all = jsonLines(mails_);
      if (to(all, who).size() >= n || std::chrono::steady_clock::now() > end) return all;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  static std::vector<json::Value> to(const std::vector<json::Value>& all, const std::string& who) {
    std::vector<json::Value> out;
    for (const json::Value& m : all) {
      if (rcpt(m) == who) out.push_back(m);
    }
    return out;
  }

  Server server_;
  std::string mails_;
  std::unique_ptr<Child> smtp_;
  std::map<std::string, e2e::Account> accounts_;
};

// Someone replies with an advertisement to a comment whose author has not confirmed their
// address: the reply is not mailed there. The owner gets one confirmation e-mail without
// anybody's text; opening the link changes nothing, its button's POST confirms, and replies
// reach them then.
TEST_F(MailLinks, RepliesReachOnlyConfirmedAddresses) {
  start({{"NOTIFY_REPLIES", "on"}, {"GUEST_COMMENTS", "on"}});
  const std::string victim = "victim@example.com";
  const std::string spammer = "spammer@example.com";
  const std::string top = member("victim", "A harmless remark");
  member("spammer", "BUY NOW at http://spam.test", top);
  // The spammer's own confirmation comes last: after the reply e-mail that is not sent.
  auto all = until(spammer, 1);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(to(all, kOwner).size(), 2u);
  ASSERT_EQ(to(all, victim).size(), 1u);
  const json::Value ask = to(all, victim)[0];
  EXPECT_EQ(subject(ask), "Confirm your address for reply e-mails");
  const std::string text = str(ask, {"text"});
  for (const char* foreign : {"harmless", "BUY NOW", "spam.test", "Name "}) {
    EXPECT_EQ(text.find(foreign), std::string::npos) << foreign << " in " << text;
  }
  EXPECT_NE(server_.Stderr().find("1 reply e-mail(s) not sent: the address is not confirmed"),
            std::string::npos)
      << server_.Stderr();

  const std::string token = after(ask, "https://blog.example.com/api/notify/confirm?token=");
  ASSERT_EQ(token.size(), 43u) << text;
  const std::string link = "/api/notify/confirm?token=" + token;
  // A mail scanner's GET shows the button and confirms nothing.
  const e2e::Response page = server_.Get(link);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<form method=\"post\" action=\"confirm?token="), std::string::npos)
      << page.body;
  EXPECT_EQ(QueryScalar(server_.DbPath(), "SELECT count(*) FROM confirmed_addresses"), "0");
  // The waiting confirmations hold the tokens' hashes only.
  EXPECT_EQ(QueryScalar(server_.DbPath(), "SELECT count(*) FROM address_confirmations"), "2");
  EXPECT_EQ(QueryScalar(server_.DbPath(),
                        "SELECT count(*) FROM address_confirmations WHERE token_hash = '" + token +
                            "' OR token_hash LIKE '%" + token.substr(0, 20) + "%'"),
            "0");
  const e2e::Response yes = server_.Post(link, "");
  EXPECT_EQ(yes.status, 200) << yes.body;
  EXPECT_EQ(yes.body, R"({"message":"address confirmed"})");
  EXPECT_EQ(QueryScalar(server_.DbPath(), "SELECT address_folded FROM confirmed_addresses"),
            victim);
  const e2e::Response again = server_.Post(link, "");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, R"({"error":"invalid token"})");
  const e2e::Response form =
      server_.Do("POST", link, "", {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(form.status, 400);
  EXPECT_NE(form.body.find("not valid or has expired"), std::string::npos) << form.body;

  // Confirmed: the next reply is mailed. The spammer was asked already: no second request
  // before carol's first.
  member("spammer", "Second try", top);
  member("carol", "Hello");
  all = until("carol@example.com", 1);
  const auto victims = to(all, victim);
  ASSERT_EQ(victims.size(), 2u);
  EXPECT_NE(str(victims[1], {"text"}).find("Second try"), std::string::npos);
  EXPECT_EQ(to(all, spammer).size(), 1u);
}

// A confirmation belongs to the account that was asked: a new guest who types an address its
// owner confirmed for their own comments gets no reply e-mail sent there.
TEST_F(MailLinks, ConfirmationBelongsToTheAccountThatWasAsked) {
  start({{"NOTIFY_REPLIES", "on"}, {"GUEST_COMMENTS", "on"}});
  const std::string victim = "victim@example.com";
  member("victim", "My own remark");
  auto all = until(victim, 1);
  ASSERT_EQ(to(all, victim).size(), 1u);
  const std::string token =
      after(to(all, victim)[0], "https://blog.example.com/api/notify/confirm?token=");
  ASSERT_EQ(server_.Post("/api/notify/confirm?token=" + token, "").status, 200);

  const std::string bait = guest(victim, "Bait under the victim's address");
  guest("spammer@example.com", "BUY NOW at http://spam.test", bait);
  // Carol's confirmation comes after every e-mail of the reply.
  member("carol", "Hello");
  all = until("carol@example.com", 1);
  ASSERT_EQ(to(all, "carol@example.com").size(), 1u);
  EXPECT_EQ(to(all, victim).size(), 1u) << "the reply was mailed to the confirmed address";
}

// A comment that waits for approval asks nobody until it is approved, and one client causes
// only NOTIFY_CLIENT_MAILS confirmation e-mails a minute.
TEST_F(MailLinks, ConfirmationMailsAreLimited) {
  start({{"NOTIFY_REPLIES", "on"},
         {"GUEST_COMMENTS", "on"},
         {"NOTIFY_CLIENT_MAILS", "2"},
         {"COMMENT_HOLD_LINKS", "0"},
         {"ADMIN_PASSWORD", "admin-secret-1"}});
  const e2e::Account alice = e2e::Register(server_, "alice");
  const e2e::Response held =
      server_.Post("/api/comments", R"({"post_id":"hello","content":"see https://example.org"})",
                   e2e::Bearer(alice.token));
  ASSERT_EQ(held.status, 201);
  member("guest0", "Hi");
  auto all = until("guest0@example.com", 1);
  EXPECT_EQ(to(all, "alice@example.com").size(), 0u);  // waits: nobody is asked
  // The fourth guest's confirmation, were it sent, would come before the blogger's e-mail
  // about a fifth guest's comment.
  for (int i = 1; i < 5; ++i) member("guest" + std::to_string(i), "Hi");
  all = until(kOwner, 6);
  size_t asked = 0;
  for (int i = 0; i < 4; ++i) asked += to(all, "guest" + std::to_string(i) + "@example.com").size();
  EXPECT_EQ(asked, 2u);

  // The administrator's approval asks alice, whatever the client allowance says.
  const e2e::Account admin = e2e::Login(server_, "admin", "admin-secret-1");
  const e2e::Response ok =
      server_.Do("PUT", "/api/admin/comments/" + e2e::Text(held.body, {"id"}) + "/status",
                 R"({"status":"approved"})", e2e::Bearer(admin.token));
  ASSERT_EQ(ok.status, 200) << ok.body;
  ASSERT_EQ(waitForLines(mails_, all.size() + 1).size(), all.size() + 1);
  EXPECT_EQ(to(jsonLines(mails_), "alice@example.com").size(), 1u);
}

// The sign-in link: the same answer for an address nobody has, a known one in other letter
// case and a guest's password-less account; a link works once, and the account it signs in is
// the one that holds the address.
TEST_F(MailLinks, EmailLinkSignsInOnce) {
  start({{"EMAIL_LOGIN", "on"},
         {"GUEST_COMMENTS", "on"},
         {"NOTIFY_CLIENT_MAILS", "100"},
         {"RATE_LIMIT_MAILS", "100"}});
  e2e::Register(server_, "alice");
  guest("imported@example.com", "From the old blog");
  auto ask = [&](const std::string& email) {
    const e2e::Response r = server_.Post("/api/auth/email-link", R"({"email":")" + email + "\"}");
    EXPECT_EQ(r.status, 200);
    return r.body;
  };
  const std::string nobody = ask("nobody@example.com");
  EXPECT_EQ(nobody,
            R"({"message":"if an account has this address, a sign-in link has been sent to it"})");
  EXPECT_EQ(ask("ALICE@Example.com"), nobody);
  EXPECT_EQ(ask("imported@example.com"), nobody);
  auto all = until("imported@example.com", 1);
  ASSERT_EQ(all.size(), 3u);  // the blogger's about the guest comment, and two links
  EXPECT_EQ(to(all, "nobody@example.com").size(), 0u);
  ASSERT_EQ(to(all, "ALICE@Example.com").size(), 1u);
  const json::Value mail = to(all, "ALICE@Example.com")[0];
  EXPECT_EQ(subject(mail), "Your sign-in link");
  const std::string token = after(mail, "https://blog.example.com/api/auth/email-link#token=");
  ASSERT_EQ(token.size(), 43u) << str(mail, {"text"});

  EXPECT_EQ(QueryScalar(server_.DbPath(), "SELECT count(*) FROM email_link_tokens"), "2");
  EXPECT_EQ(
      QueryScalar(server_.DbPath(),
                  "SELECT count(*) FROM email_link_tokens WHERE token_hash = '" + token + "'"),
      "0");

  // Opening the page uses nothing up; the redeem answers the login answer once.
  EXPECT_EQ(server_.Get("/api/auth/email-link").status, 200);
  const std::string redeem = R"({"token":")" + token + "\"}";
  const e2e::Response in = server_.Post("/api/auth/email-link/redeem", redeem);
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(e2e::Text(in.body, {"user", "username"}), "alice");
  const e2e::Response me = server_.Get("/api/auth/me", e2e::Bearer(e2e::Text(in.body, {"token"})));
  EXPECT_EQ(me.status, 200) << me.body;
  const e2e::Response twice = server_.Post("/api/auth/email-link/redeem", redeem);
  EXPECT_EQ(twice.status, 401);
  EXPECT_EQ(twice.body, R"({"error":"invalid or expired link"})");
  EXPECT_EQ(server_.Post("/api/auth/email-link/redeem", R"({"token":"made-up"})").status, 401);

  // The password-less account signs in with its own link.
  const json::Value guest_mail = to(all, "imported@example.com").at(0);
  const std::string guest_token =
      after(guest_mail, "https://blog.example.com/api/auth/email-link#token=");
  const e2e::Response g =
      server_.Post("/api/auth/email-link/redeem", R"({"token":")" + guest_token + "\"}");
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(e2e::Text(g.body, {"user", "email"}), "imported@example.com");

  // At most three links an hour per address; the answer does not change.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ask("alice@example.com"), nobody);
  ask("imported@example.com");
  all = until("imported@example.com", 2);
  EXPECT_EQ(all.size(), 6u);
  size_t alices = 0;
  for (const json::Value& m : all) alices += e2e::ToLower(rcpt(m)) == "alice@example.com" ? 1 : 0;
  EXPECT_EQ(alices, 3u);
}

TEST_F(MailLinks, EmailLinkExpires) {
  start({{"EMAIL_LOGIN", "on"}, {"EMAIL_LINK_MS", "1"}});
  e2e::Register(server_, "alice");
  ASSERT_EQ(server_.Post("/api/auth/email-link", R"({"email":"alice@example.com"})").status, 200);
  const auto all = waitForLines(mails_, 1);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_NE(str(all[0], {"text"}).find("within less than a minute"), std::string::npos);
  const std::string token = after(all[0], "#token=");
  const e2e::Response r =
      server_.Post("/api/auth/email-link/redeem", R"({"token":")" + token + "\"}");
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_EQ(r.body, R"({"error":"invalid or expired link"})");
}

// Without EMAIL_LOGIN and NOTIFY_REPLIES the routes and tables do not exist; a setting that
// cannot work is named at start-up.
TEST(MailLinkSettings, OffUnlessSwitchedOnAndUsable) {
  struct Case {
    const char* name;
    e2e::Env env;
    int link_status;
    int confirm_status;
    const char* line;
  } cases[] = {
      {"off by default", {}, 404, 404, ""},
      {"sign-in link without e-mail",
       {{"EMAIL_LOGIN", "on"}, {"PUBLIC_URL", "https://blog.example.com"}},
       404,
       404,
       "SMTP_URL is not an smtp:// or smtps:// URL"},
      {"sign-in link without public URL",
       {{"EMAIL_LOGIN", "on"}, {"SMTP_URL", "smtp://127.0.0.1:9"}, {"SMTP_FROM", "b@example.com"}},
       404,
       404,
       "EMAIL_LOGIN=on needs PUBLIC_URL for the sign-in link"},
      {"sign-in link",
       {{"EMAIL_LOGIN", "on"},
        {"SMTP_URL", "smtp://127.0.0.1:9"},
        {"SMTP_FROM", "b@example.com"},
        {"PUBLIC_URL", "https://blog.example.com"}},
       200,
       404,
       ""},
      {"replies",
       {{"NOTIFY_REPLIES", "on"},
        {"SMTP_URL", "smtp://127.0.0.1:9"},
        {"SMTP_FROM", "b@example.com"},
        {"PUBLIC_URL", "https://blog.example.com"}},
       404,
       400,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server s;
    e2e::Env env = Server::DefaultEnv();
    env["NOTIFY_RETRIES"] = "0";
    for (const auto& [k, v] : c.env) env[k] = v;
    ASSERT_TRUE(s.Start(env)) << s.Output();
    EXPECT_EQ(s.Post("/api/auth/email-link", R"({"email":"x@example.com"})").status, c.link_status);
    EXPECT_EQ(s.Post("/api/notify/confirm?token=abc", "").status, c.confirm_status);
    if (*c.line) {
      EXPECT_NE(s.Stderr().find(c.line), std::string::npos) << s.Stderr();
    }
    // The tables follow the settings as written, usable or not.
    const bool tables = c.env.contains("EMAIL_LOGIN") || c.env.contains("NOTIFY_REPLIES");
    EXPECT_EQ(QueryScalar(s.DbPath(),
                          "SELECT count(*) FROM sqlite_master WHERE name IN "
                          "('confirmed_addresses','address_confirmations',"
                          "'email_link_tokens')"),
              tables ? "3" : "0");
  }
}

}  // namespace

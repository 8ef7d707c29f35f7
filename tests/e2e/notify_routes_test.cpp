// The notification settings as the real server reads them: the reply opt-out route, its table
// across restarts, and the start-up lines for settings that cannot work.

#include <string>

#include "internal/notify/message.h"
#include "tests/e2e/harness.h"

namespace {

using e2e::QueryScalar;
using e2e::Server;

constexpr const char* kUnsubscribe = "/api/notify/unsubscribe";

// Complete settings for reply mails, which the settings test then changes one case at a time. No
// test here posts a comment, so nothing has to listen on the SMTP port. The password is a marker
// that the last test searches for in the log.
e2e::Env repliesOn() {
  e2e::Env env = Server::DefaultEnv();
  env["NOTIFY_REPLIES"] = "on";
  env["SMTP_URL"] = "smtp://127.0.0.1:9";
  env["SMTP_FROM"] = "Blog <blog@example.com>";
  env["SMTP_PASSWORD"] = "smtp-pass-value";
  env["PUBLIC_URL"] = "https://blog.example.com";
  return env;
}

// Computes the token in the test process from the JWT_SECRET the server is started with, so no
// mail has to be received first. It works only while repliesOn() leaves that secret at its
// default.
std::string tokenFor(uint64_t user_id) {
  return notify::UnsubscribeToken(notify::UnsubscribeKey(Server::DefaultEnv().at("JWT_SECRET")),
                                  user_id);
}

TEST(NotifyUnsubscribe, LinkStoresTheOptOutAcrossRestarts) {
  Server s;
  ASSERT_TRUE(s.Start(repliesOn())) << s.Output();
  const e2e::Account alice = e2e::Register(s, "alice");
  const std::string target = std::string(kUnsubscribe) + "?token=" + tokenFor(alice.id);

  // Following the link shows a page; its button opts out.
  const e2e::Response page = s.Get(target);
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.Header("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_EQ(QueryScalar(s.DbPath(), "SELECT count(*) FROM notify_unsubscribes"), "0");
  const e2e::Response done =
      s.Post(target, "page=1", {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_NE(done.body.find("no more e-mails about replies"), std::string::npos) << done.body;
  EXPECT_EQ(QueryScalar(s.DbPath(), "SELECT group_concat(user_id) FROM notify_unsubscribes"),
            std::to_string(alice.id));

  s.Stop();
  ASSERT_TRUE(s.Start(repliesOn())) << s.Output();
  EXPECT_EQ(QueryScalar(s.DbPath(), "SELECT group_concat(user_id) FROM notify_unsubscribes"),
            std::to_string(alice.id));
  // A mail client's one-click request (RFC 8058) on the same link; nothing is added twice.
  const e2e::Response click = s.Post(target, "List-Unsubscribe=One-Click",
                                     {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(click.status, 200);
  EXPECT_EQ(click.body, R"({"message":"unsubscribed"})");
  EXPECT_EQ(QueryScalar(s.DbPath(), "SELECT count(*) FROM notify_unsubscribes"), "1");
}

TEST(NotifyUnsubscribe, ForeignTokensAreRefused) {
  Server s;
  ASSERT_TRUE(s.Start(repliesOn())) << s.Output();
  const std::string good = tokenFor(7);
  // The same user id under another key, so only the signature part can give it away.
  const std::string forged = notify::UnsubscribeToken(notify::UnsubscribeKey("other"), 7);
  // In turn: no token, the bare id without a signature, the good token with its first character
  // changed to 8, and the one made with the wrong key.
  for (const std::string& token : {std::string(), std::string("7"), "8" + good.substr(1), forged}) {
    SCOPED_TRACE(token);
    const std::string target = std::string(kUnsubscribe) + "?token=" + token;
    const e2e::Response page = s.Get(target);
    // A browser's GET is refused with a readable page, the one-click POST below with JSON.
    EXPECT_EQ(page.status, 400);
    EXPECT_NE(page.body.find("not valid"), std::string::npos) << page.body;
    const e2e::Response click = s.Post(target, "List-Unsubscribe=One-Click");
    EXPECT_EQ(click.status, 400);
    EXPECT_EQ(click.body, R"({"error":"invalid token"})");
  }
  EXPECT_EQ(QueryScalar(s.DbPath(), "SELECT count(*) FROM notify_unsubscribes"), "0");
}

// Settings that cannot work leave the route absent and say why in one start-up line, which
// never holds the SMTP password.
TEST(NotifySettings, UnusableSettingsAreNamedAndSwitchedOff) {
  struct Case {
    const char* name;
    // Laid over repliesOn(), so a case names only the settings in which it differs.
    e2e::Env change;
    // Text expected in stderr; an empty string skips the check and does not demand a silent start.
    const char* line;
    // Stays true where only the webhook or the blogger's address is at fault, since reply mails do
    // not depend on those.
    bool route;
  } cases[] = {
      {"off by default", {{"NOTIFY_REPLIES", "\x01unset"}}, "", false},
      {"usable", {}, "", true},
      {"no public URL", {{"PUBLIC_URL", "\x01unset"}}, "NOTIFY_REPLIES=on needs PUBLIC_URL", false},
      {"no SMTP URL",
       {{"SMTP_URL", "\x01unset"}},
       "SMTP_URL is not an smtp:// or smtps:// URL",
       false},
      {"malformed sender",
       {{"SMTP_FROM", "Blog <blog>"}},
       "SMTP_FROM is not an address such as Blog <blog@example.com>",
       false},
      {"webhook without secret",
       {{"NOTIFY_WEBHOOK_URL", "http://127.0.0.1:9/hook"}},
       "NOTIFY_WEBHOOK_SECRET is empty: webhook requests go out unsigned",
       true},
      {"webhook of another scheme",
       {{"NOTIFY_WEBHOOK_URL", "file:///etc/passwd"}},
       "NOTIFY_WEBHOOK_URL is not an http:// or https:// URL: no webhook",
       true},
      {"malformed blogger address",
       {{"NOTIFY_EMAIL", "owner@example.com, not-an-address"}},
       "Ignoring malformed NOTIFY_EMAIL entry \"not-an-address\"",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so stderr holds the lines of this case alone.
    Server s;
    e2e::Env env = repliesOn();
    for (const auto& [k, v] : c.change) env[k] = v;
    // Start has to succeed in every case: a bad setting costs the feature, not the server.
    ASSERT_TRUE(s.Start(env)) << s.Output();
    // The token is valid, so the status depends only on whether the route exists. No account is
    // registered here, and 200 is expected all the same.
    const e2e::Response r = s.Get(std::string(kUnsubscribe) + "?token=" + tokenFor(1));
    EXPECT_EQ(r.status, c.route ? 200 : 404) << r.body;
    const std::string err = s.Stderr();
    if (*c.line) {
      EXPECT_NE(err.find(c.line), std::string::npos) << err;
    }
    EXPECT_EQ(err.find("smtp-pass-value"), std::string::npos) << err;
  }
}

}  // namespace

// The reply e-mail opt-out as a person and a mail client meet it: following the link changes
// nothing until the page's button is pressed, a one-click request opts out at once, and the
// confirmation offers to subscribe again through a link of its own.

#include <string>

#include "internal/notify/message.h"
#include "tests/e2e/harness.h"

namespace {

using e2e::QueryScalar;
using e2e::Server;

const e2e::Headers kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};

e2e::Env repliesOn(const std::string& site_name) {
  e2e::Env env = Server::DefaultEnv();
  env["NOTIFY_REPLIES"] = "on";
  env["SMTP_URL"] = "smtp://127.0.0.1:9";
  env["SMTP_FROM"] = "Blog <blog@example.com>";
  env["PUBLIC_URL"] = "https://blog.example.com";
  if (!site_name.empty()) env["SITE_NAME"] = site_name;
  return env;
}

const std::string& key() {
  static const std::string k = notify::UnsubscribeKey(Server::DefaultEnv().at("JWT_SECRET"));
  return k;
}

// The action of the page's one form, as written (relative to the page).
std::string formAction(const std::string& page) {
  const std::string marker = "<form method=\"post\" action=\"";
  const size_t at = page.find(marker);
  if (at == std::string::npos) return "";
  const size_t from = at + marker.size();
  return page.substr(from, page.find('"', from) - from);
}

class UnsubscribePage : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) std::cerr << server_.Output() << std::endl;
  }
  std::string optOuts() const {
    return QueryScalar(server_.DbPath(), "SELECT count(*) FROM notify_unsubscribes");
  }
  Server server_;
};

TEST_F(UnsubscribePage, TheLinkAloneChangesNothingAndTheButtonOptsOut) {
  ASSERT_TRUE(server_.Start(repliesOn("Tom & Jerry's <Blog>"))) << server_.Output();
  const e2e::Account alice = e2e::Register(server_, "alice");
  const std::string token = notify::UnsubscribeToken(key(), alice.id);
  const std::string target = "/api/notify/unsubscribe?token=" + token;

  // A mail scanner opens the link, twice: a page, and no opt-out.
  for (int i = 0; i < 2; ++i) {
    const e2e::Response page = server_.Get(target);
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.Header("Content-Type").value_or(""), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("Tom &amp; Jerry&#39;s &lt;Blog&gt;"), std::string::npos) << page.body;
    EXPECT_EQ(page.body.find("<Blog>"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("replies to your comments"), std::string::npos) << page.body;
    EXPECT_EQ(formAction(page.body), "unsubscribe?token=" + token) << page.body;
  }
  EXPECT_EQ(optOuts(), "0");

  // The button: the opt-out, and a page that offers to take it back.
  const e2e::Response done = server_.Post(target, "page=1", kForm);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.Header("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_NE(done.body.find("no more e-mails about replies"), std::string::npos) << done.body;
  EXPECT_EQ(optOuts(), "1");
  const std::string again = formAction(done.body);
  ASSERT_EQ(again, "resubscribe?token=" + notify::ResubscribeToken(key(), alice.id)) << done.body;

  // The "subscribe again" link is a page too; its button takes the opt-out back and offers
  // the opt-out once more.
  const std::string again_target = "/api/notify/" + again;
  const e2e::Response offer = server_.Get(again_target);
  ASSERT_EQ(offer.status, 200) << offer.body;
  EXPECT_EQ(formAction(offer.body), again);
  EXPECT_EQ(optOuts(), "1");
  const e2e::Response back = server_.Post(again_target, "page=1", kForm);
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_NE(back.body.find("You will get an e-mail again"), std::string::npos) << back.body;
  EXPECT_EQ(formAction(back.body), "unsubscribe?token=" + token);
  EXPECT_EQ(optOuts(), "0");

  // A mail client's one-click request opts out directly, answered in JSON.
  const e2e::Response click = server_.Post(target, "List-Unsubscribe=One-Click", kForm);
  EXPECT_EQ(click.status, 200);
  EXPECT_EQ(click.body, R"({"message":"unsubscribed"})");
  EXPECT_EQ(optOuts(), "1");
  const e2e::Response api = server_.Post(again_target, "");
  EXPECT_EQ(api.status, 200);
  EXPECT_EQ(api.body, R"({"message":"subscribed"})");
  EXPECT_EQ(optOuts(), "0");
}

// Every page is self-contained: a policy that loads nothing and lets the form go only to this
// server, no referrer to other sites (the address holds the token), no caching; and nothing outside
// it is referred to.
TEST_F(UnsubscribePage, PagesLoadNothingAndLeakNoToken) {
  ASSERT_TRUE(server_.Start(repliesOn(""))) << server_.Output();
  const std::string token = notify::UnsubscribeToken(key(), 5);
  const std::string again = notify::ResubscribeToken(key(), 5);
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::string body;
    int status;
  } cases[] = {
      {"unsubscribe page", "GET", "/api/notify/unsubscribe?token=" + token, "", 200},
      {"unsubscribed", "POST", "/api/notify/unsubscribe?token=" + token, "page=1", 200},
      {"subscribe again page", "GET", "/api/notify/resubscribe?token=" + again, "", 200},
      {"subscribed again", "POST", "/api/notify/resubscribe?token=" + again, "page=1", 200},
      {"bad link", "GET", "/api/notify/unsubscribe?token=" + again, "", 400},
      {"bad subscribe link", "GET", "/api/notify/resubscribe?token=" + token, "", 400},
      {"bad link, button", "POST", "/api/notify/resubscribe?token=x", "page=1", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::Response r = server_.Do(c.method, c.target, c.body, kForm);
    EXPECT_EQ(r.status, c.status) << r.body;
    const std::string csp = r.Header("Content-Security-Policy").value_or("");
    EXPECT_TRUE(csp.starts_with("default-src 'none'; style-src 'sha256-")) << csp;
    EXPECT_NE(csp.find("; form-action 'self'; base-uri 'none'; frame-ancestors 'none'"),
              std::string::npos)
        << csp;
    EXPECT_EQ(r.Header("Referrer-Policy").value_or(""), "same-origin");
    EXPECT_EQ(r.Header("Cache-Control").value_or(""), "no-store");
    for (const char* outside : {"http:", "https:", "//", "src=", "<script", "<link", "<img"}) {
      EXPECT_EQ(r.body.find(outside), std::string::npos) << outside << "\n" << r.body;
    }
    // Without SITE_NAME the text says "this blog".
    if (c.status == 200) {
      EXPECT_NE(r.body.find("this blog"), std::string::npos) << r.body;
    }
  }
  // Neither token passes for the other, so a refused link changed nothing.
  EXPECT_EQ(QueryScalar(server_.DbPath(), "SELECT count(*) FROM notify_unsubscribes"), "0");
  const e2e::Response crossed = server_.Post("/api/notify/resubscribe?token=" + token, "", {});
  EXPECT_EQ(crossed.status, 400);
  EXPECT_EQ(crossed.body, R"({"error":"invalid token"})");
}

}  // namespace

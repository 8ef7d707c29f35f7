// The links back to the blog's pages (PAGE_URL, MICRO_URL, SITE_NAME, MODERATION_URL) through
// the real server: the blogger's and readers' e-mails at a real SMTP server, the webhook
// payload, the moderation list, and the start-up check of the settings.

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/notify/receivers.h"

namespace {

using e2e::Member;
using e2e::Server;
using e2e::notify_receivers::Child;
using e2e::notify_receivers::str;
using e2e::notify_receivers::waitForLines;

// Shared by start(), which hands it to the server as ADMIN_PASSWORD, and by the admin logins
// further down, so the two always match.
constexpr const char* kAdminPassword = "admin-pass-1";
// No slash stands between the host and the placeholder: kPostJSON brings its own leading slash,
// while NoPostIdLeadsToAnotherHost uses ids that don't.
constexpr const char* kPage = "https://blog.example.com{post_id}";
// A post id with a blank, a query character and non-ASCII text: encoded, its slashes kept.
constexpr const char* kPostJSON = "/posts/caf\\u00e9 & more?/";
// What kPage must become for kPostJSON: é turns into its two UTF-8 bytes %C3%A9, the blank into
// %20, & into %26 and ? into %3F.
constexpr const char* kPostURL = "https://blog.example.com/posts/caf%C3%A9%20%26%20more%3F/";

// Headers are stored as [name, value] pairs. The first exact, case-sensitive match wins, and
// "<absent>" keeps a missing header apart from an empty one, which the search for alice's reply
// e-mail relies on.
std::string header(const json::Value& mail, std::string_view name) {
  for (const json::Value& pair : Member(mail, "headers")->items) {
    if (pair.items[0].text == name) return pair.items[1].text;
  }
  return "<absent>";
}

// Reads only the first envelope recipient, so the mail must have at least one.
std::string recipient(const json::Value& mail) { return Member(mail, "rcpt_tos")->items[0].text; }

class PageLinks : public ::testing::Test {
 protected:
  void TearDown() override {
    // The server's output is printed only for a failed test, while server_ still exists.
    if (HasFailure()) std::cerr << server_.Output() << std::endl;
  }

  // Mail and a webhook on loopback receivers, with `extra` on top.
  void start(const e2e::Env& extra) {
    // The receivers start before the server because its settings need the ports that WaitReady()
    // returns. Their output files lie in the server's directory, so server_.dir() has to be usable
    // before Start().
    hook_ = std::make_unique<Child>("http_receiver.py",
                                    std::vector<std::string>{"0", hooks(), "hook-secret"});
    smtp_ = std::make_unique<Child>("smtp_receiver.py", std::vector<std::string>{"0", mails()});
    const int hook_port = hook_->WaitReady();
    const int smtp_port = smtp_->WaitReady();
    // ASSERT_* needs a function returning void, and a failure here leaves start() but not the test
    // body that called it.
    ASSERT_GT(hook_port, 0);
    ASSERT_GT(smtp_port, 0);
    e2e::Env env = Server::DefaultEnv();
    env["NOTIFY_WEBHOOK_URL"] = "http://127.0.0.1:" + std::to_string(hook_port) + "/hook";
    env["NOTIFY_WEBHOOK_SECRET"] = "hook-secret";
    env["NOTIFY_EMAIL"] = "owner@example.com";
    env["SMTP_URL"] = "smtp://127.0.0.1:" + std::to_string(smtp_port);
    env["SMTP_FROM"] = "Blog <blog@example.com>";
    // The base of the confirmation link in the e-mails. Nothing is fetched from this host; the
    // first test cuts it off and posts the rest to the local server.
    env["PUBLIC_URL"] = "https://api.example.com";
    env["ADMIN_PASSWORD"] = kAdminPassword;
    // Applied last, so a test's own value replaces a default or one of the settings above.
    for (const auto& [k, v] : extra) env[k] = v;
    ASSERT_TRUE(server_.Start(env)) << server_.Output();
  }

  // Shared by the two held-comment tests, which differ only in the moderation address they set and
  // the link they expect.
  void checkHeld(const std::string& moderation_url, const std::string& want);

  std::string hooks() const { return server_.dir() + "/hooks.jsonl"; }
  std::string mails() const { return server_.dir() + "/mails.jsonl"; }

  // Posts a comment on kPostJSON and returns its id as text. `extra` is raw JSON placed after the
  // content member, so it must begin with a comma, as in ,"parent_id":1. The status check is an
  // EXPECT because ASSERT_* can't be used in a function that returns a value.
  std::string comment(const e2e::Account& who, const std::string& extra = "") {
    const e2e::Response r = server_.Post(
        "/api/comments",
        std::string(R"({"post_id":")") + kPostJSON + R"(","content":"Nice")" + extra + "}",
        e2e::Bearer(who.token));
    EXPECT_EQ(r.status, 201) << r.body;
    return e2e::Text(r.body, {"id"});
  }

  // Declared first and so destroyed last: the receivers, whose files are in its directory, go
  // before it.
  Server server_;
  std::unique_ptr<Child> hook_;
  std::unique_ptr<Child> smtp_;
};

TEST_F(PageLinks, MailsAndTheWebhookLeadToTheComment) {
  // MODERATION_URL is set here although no comment is held, so the checks below also show that a
  // published comment's e-mail links to the comment itself.
  start({{"PAGE_URL", kPage},
         {"SITE_NAME", "Quill & Ink"},
         {"NOTIFY_REPLIES", "on"},
         {"MODERATION_URL", "https://blog.example.com/admin/#queue"}});
  const e2e::Account alice = e2e::Register(server_, "alice");
  const e2e::Account bob = e2e::Register(server_, "bob");
  const std::string top = comment(alice);
  // The anchor is the comment's id: id 1 gives an address ending in /#comment-1.
  const std::string top_url = std::string(kPostURL) + "#comment-" + top;

  // The blogger's e-mail and alice's confirmation e-mail.
  auto mail = waitForLines(mails(), 2);
  ASSERT_EQ(mail.size(), 2u);
  EXPECT_EQ(recipient(mail[0]), "owner@example.com");
  // The subject shows the post id as readers wrote it; only links carry the encoded form.
  EXPECT_EQ(header(mail[0], "Subject"),
            "New comment by alice on Quill & Ink: /posts/café & more?/");
  // The newline in the searched text proves that the address ends there; without it, #comment-1
  // would also match #comment-12.
  EXPECT_NE(str(mail[0], {"text"}).find("Read it on the page: " + top_url + "\n"),
            std::string::npos)
      << str(mail[0], {"text"});
  EXPECT_EQ(header(mail[1], "Subject"), "Confirm your address for reply e-mails from Quill & Ink");
  const std::string text = str(mail[1], {"text"});
  EXPECT_NE(text.find("someone commented on Quill & Ink and gave"), std::string::npos) << text;
  const std::string marker = "https://api.example.com/api/notify/confirm?token=";
  const size_t at = text.find(marker);
  ASSERT_NE(at, std::string::npos) << text;
  const std::string confirm = text.substr(at + 23, text.find('\n', at) - at - 23);
  // Has to come before bob's reply: alice gets reply e-mails only once her address is confirmed.
  ASSERT_EQ(server_.Post(confirm, "").status, 200) << confirm;

  // The id goes in without quotes, as a JSON number.
  const std::string reply = comment(bob, R"(,"parent_id":)" + top);
  const std::string reply_url = std::string(kPostURL) + "#comment-" + reply;
  // The blogger's e-mail, the reply e-mail to alice and bob's confirmation e-mail.
  mail = waitForLines(mails(), 5);
  ASSERT_EQ(mail.size(), 5u);
  const json::Value* to_alice = nullptr;
  for (const json::Value& m : mail) {
    // Alice has two e-mails by now, the confirmation and the reply. Only the latter is expected to
    // have List-Unsubscribe, so the search doesn't depend on the order in which they arrived.
    if (recipient(m) == "alice@example.com" && header(m, "List-Unsubscribe") != "<absent>") {
      to_alice = &m;
    }
  }
  ASSERT_NE(to_alice, nullptr);
  EXPECT_EQ(header(*to_alice, "Subject"), "bob replied to your comment on Quill & Ink");
  const std::string reply_text = str(*to_alice, {"text"});
  EXPECT_NE(reply_text.find("bob replied to your comment on Quill & Ink (/posts/café & more?/):"),
            std::string::npos)
      << reply_text;
  // The link goes to bob's reply, not to the comment of alice's that it answers.
  EXPECT_NE(reply_text.find("Read it and answer: " + reply_url + "\n"), std::string::npos)
      << reply_text;
  // The file keeps the two earlier mails, so index 2 is the first one sent after the reply.
  EXPECT_EQ(header(mail[2], "Subject"), "New reply by bob on Quill & Ink: /posts/café & more?/");

  // The webhook carries the article and the comment.
  const auto got = waitForLines(hooks(), 2);
  ASSERT_EQ(got.size(), 2u);
  const json::Value first = e2e::ParseJSON(str(got[0], {"body"}));
  EXPECT_EQ(str(first, {"url"}), kPostURL);
  EXPECT_EQ(str(first, {"comment_url"}), top_url);
  EXPECT_TRUE(
      str(got[0], {"body"})
          .starts_with(
              std::string(
                  R"({"event":"comment.created","post_id":"/posts/café \u0026 more?/","url":")") +
              kPostURL + "\","))
      << str(got[0], {"body"});
  EXPECT_EQ(str(e2e::ParseJSON(str(got[1], {"body"})), {"comment_url"}), reply_url);
}

// A held comment's e-mail leads to where it can be approved: the moderation page when it is
// set, else the article (it is not on the page yet, so not to the comment). The moderation
// list gives each comment's article.
void PageLinks::checkHeld(const std::string& moderation_url, const std::string& want) {
  // With "all" even an ordinary comment is held. An empty moderation_url stands for the setting
  // being absent.
  start({{"PAGE_URL", kPage}, {"COMMENT_MODERATION", "all"}, {"MODERATION_URL", moderation_url}});
  const e2e::Account alice = e2e::Register(server_, "alice");
  const std::string id = comment(alice);
  const auto mail = waitForLines(mails(), 1);
  ASSERT_EQ(mail.size(), 1u);
  // Without SITE_NAME the subject names the post id alone.
  EXPECT_EQ(header(mail[0], "Subject"),
            "New comment by alice on /posts/café & more?/ (awaiting approval)");
  const std::string text = str(mail[0], {"text"});
  EXPECT_NE(text.find("Approve or refuse it: " + want + "\n"), std::string::npos) << text;
  // Covers the whole text, so an anchor in some other line would fail too.
  EXPECT_EQ(text.find("#comment-"), std::string::npos) << text;

  const e2e::Account admin = e2e::Login(server_, "admin", kAdminPassword);
  const e2e::Response list = server_.Get("/api/admin/comments", e2e::Bearer(admin.token));
  ASSERT_EQ(list.status, 200) << list.body;
  const json::Value answer = e2e::ParseJSON(list.body);
  const json::Value& first = Member(answer, "data")->items.at(0);
  EXPECT_EQ(str(first, {"page_url"}), kPostURL) << list.body;
  EXPECT_EQ(str(first, {"id"}), id);
  // The key comes last, after the comment's own members (and why it is held).
  EXPECT_NE(list.body.find("\"page_url\":\"" + std::string(kPostURL) + "\"}]"), std::string::npos)
      << list.body;
}

TEST_F(PageLinks, HeldCommentMailLeadsToTheModerationPage) {
  checkHeld("https://blog.example.com/admin/#queue", "https://blog.example.com/admin/#queue");
}

TEST_F(PageLinks, HeldCommentMailLeadsToTheArticleWithoutAModerationPage) {
  checkHeld("", kPostURL);
}

// Post ids are the commenters' text: one that would continue the host right after it
// (".evil.example/") still leads to the blog's own host.
TEST_F(PageLinks, NoPostIdLeadsToAnotherHost) {
  start({{"PAGE_URL", kPage}});
  const e2e::Account alice = e2e::Register(server_, "alice");
  // Put straight after the host, these would give blog.example.com.evil.example, a user part
  // before evil.example, and port 8443.
  for (const char* post : {".evil.example/x", "@evil.example/", ":8443/x"}) {
    const e2e::Response r = server_.Post(
        "/api/comments", std::string(R"({"post_id":")") + post + R"(","content":"Hi"})",
        e2e::Bearer(alice.token));
    ASSERT_EQ(r.status, 201) << r.body;
  }
  const auto got = waitForLines(hooks(), 3);
  ASSERT_EQ(got.size(), 3u);
  std::vector<std::string> urls;
  for (const json::Value& h : got) urls.push_back(str(e2e::ParseJSON(str(h, {"body"})), {"url"}));
  // Sorting makes the check independent of delivery order. In byte order % comes before the dot,
  // and %3A before %40, hence the expected sequence.
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{"https://blog.example.com/%3A8443/x",
                                            "https://blog.example.com/%40evil.example/",
                                            "https://blog.example.com/.evil.example/x"}));
}

// Without the settings nothing of the above appears: the texts and answers are as before.
TEST_F(PageLinks, WithoutTheSettingsNoLinkAppears) {
  start({{"COMMENT_MODERATION", "all"}});
  const e2e::Account alice = e2e::Register(server_, "alice");
  comment(alice);
  const auto mail = waitForLines(mails(), 1);
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(header(mail[0], "Subject"),
            "New comment by alice on /posts/café & more?/ (awaiting approval)");
  // PUBLIC_URL is still set by start(), yet the blogger's e-mail must hold no address at all.
  EXPECT_EQ(str(mail[0], {"text"}).find("http"), std::string::npos) << str(mail[0], {"text"});
  const auto got = waitForLines(hooks(), 1);
  ASSERT_EQ(got.size(), 1u);
  // The bare word covers both url and comment_url.
  EXPECT_EQ(str(got[0], {"body"}).find("url"), std::string::npos) << str(got[0], {"body"});
  const e2e::Account admin = e2e::Login(server_, "admin", kAdminPassword);
  const e2e::Response list = server_.Get("/api/admin/comments", e2e::Bearer(admin.token));
  EXPECT_EQ(list.body.find("page_url"), std::string::npos) << list.body;
}

// A link setting that cannot make links stops the start with a line that names it.
TEST(PageLinkSettings, UnusableValuesStopTheStart) {
  // `ok` tells whether the server must start with this PAGE_URL. The refused values each break one
  // rule, and `name` labels the case in a failure.
  struct Case {
    const char* name;
    const char* value;
    bool ok;
  } page_cases[] = {
      {"host then post id", "https://blog.example.com{post_id}", true},
      {"path and query", "http://blog.example.com:8080/p/?id={post_id}&x=1", true},
      {"no placeholder", "https://blog.example.com/", false},
      {"two placeholders", "https://blog.example.com{post_id}/{post_id}", false},
      {"placeholder in the host", "https://{post_id}.example.com/", false},
      {"placeholder as the host", "https://{post_id}", false},
      {"other scheme", "ftp://blog.example.com{post_id}", false},
      {"relative", "/posts{post_id}", false},
      {"user part", "https://me@blog.example.com{post_id}", false},
      {"empty port", "https://blog.example.com:{post_id}", false},
      {"fragment", "https://blog.example.com{post_id}#top", false},
      {"blank", "https://blog.example.com/a b{post_id}", false},
      {"quote", "https://blog.example.com/\"{post_id}", false},
      {"other placeholder", "https://blog.example.com{id}", false},
  };
  for (const Case& c : page_cases) {
    SCOPED_TRACE(c.name);
    Server s;
    e2e::Env env = Server::DefaultEnv();
    env["PAGE_URL"] = c.value;
    if (c.ok) {
      ASSERT_TRUE(s.Start(env)) << s.Output();
      continue;
    }
    EXPECT_EQ(s.RunToExit(env), 1) << s.Output();
    // Every refused value gets the same message, so the case name from SCOPED_TRACE is what tells
    // failures apart.
    EXPECT_NE(s.Stderr().find("PAGE_URL must be an http(s) address with a host and one {post_id}"),
              std::string::npos)
        << s.Stderr();
  }
  // `line` is just the start of the expected message. MICRO_URL is refused both without a
  // placeholder and with PAGE_URL's {post_id}; MODERATION_URL is refused with braces or a scheme
  // other than http(s).
  struct Other {
    const char* name;
    const char* value;
    const char* line;
  } others[] = {
      {"MICRO_URL", "https://blog.example.com/micros/", "MICRO_URL must be"},
      {"MICRO_URL", "https://blog.example.com/m/{post_id}", "MICRO_URL must be"},
      {"MODERATION_URL", "javascript:alert(1)", "MODERATION_URL must be"},
      {"MODERATION_URL", "https://blog.example.com/a{b}", "MODERATION_URL must be"},
      {"SITE_NAME", "two\nlines", "SITE_NAME must be one line"},
  };
  for (const Other& o : others) {
    SCOPED_TRACE(std::string(o.name) + "=" + o.value);
    // A new server for each case, so Stderr() can't hold a message from the case before.
    Server s;
    e2e::Env env = Server::DefaultEnv();
    env[o.name] = o.value;
    EXPECT_EQ(s.RunToExit(env), 1) << s.Output();
    EXPECT_NE(s.Stderr().find(o.line), std::string::npos) << s.Stderr();
  }
}

}  // namespace

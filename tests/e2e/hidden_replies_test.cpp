// A reply the public list hides (its parent is on another article, pending, spam, deleted,
// missing, or itself a reply) is stored as before, but shows up nowhere else either: not in
// the article's comments feed, not in a webhook call, not in an e-mail.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/notify/receivers.h"

namespace {

using e2e::Account;
using e2e::Response;
using e2e::Server;
using e2e::notify_receivers::Child;
using e2e::notify_receivers::jsonLines;
using e2e::notify_receivers::str;

constexpr const char* kSecret = "hidden-signing-secret";

// The comments of one scene: listed ones and replies the list hides, whose texts all start
// with "hidden".
struct Scene {
  std::string top, reply;           // a listed top-level comment and a listed reply to it
  std::vector<std::string> hidden;  // ids of the hidden replies
};

Response post(const Server& s, const Account& who, const std::string& post_id,
              const std::string& content, const std::string& parent = "") {
  std::string body = R"({"post_id":")" + post_id + R"(","content":")" + content + "\"";
  if (!parent.empty()) body += R"(,"parent_id":)" + parent;
  Response r = s.Post("/api/comments", body + "}", e2e::Bearer(who.token));
  EXPECT_EQ(r.status, 201) << r.body;
  return r;
}

std::string idOf(const Response& r) { return e2e::Text(r.body, {"id"}); }

// Builds the scene on article "a": `alice` writes the parents, `bob` the replies. Parents are
// made pending and spam through the file, as moderation would leave them.
Scene build(const Server& s, const Account& alice, const Account& bob) {
  Scene sc;
  sc.top = idOf(post(s, alice, "a", "listed top"));
  const std::string elsewhere = idOf(post(s, alice, "b", "top of another article"));
  const std::string pending = idOf(post(s, alice, "a", "waiting top"));
  const std::string spam = idOf(post(s, alice, "a", "spam top"));
  const std::string gone = idOf(post(s, alice, "a", "deleted top"));
  e2e::ExecSQL(s.DbPath(), "UPDATE comments SET status = 'pending' WHERE id = " + pending +
                               "; UPDATE comments SET status = 'spam' WHERE id = " + spam);
  EXPECT_EQ(s.Do("DELETE", "/api/comments/" + gone, {}, e2e::Bearer(alice.token)).status, 200);
  sc.reply = idOf(post(s, bob, "a", "listed reply", sc.top));
  sc.hidden = {
      idOf(post(s, bob, "a", "hidden under another article", elsewhere)),
      idOf(post(s, bob, "a", "hidden under a waiting comment", pending)),
      idOf(post(s, bob, "a", "hidden under spam", spam)),
      idOf(post(s, bob, "a", "hidden under a deleted comment", gone)),
      idOf(post(s, alice, "a", "hidden reply to a reply", sc.reply)),
      idOf(post(s, bob, "a", "hidden under nothing", "99999")),
      idOf(post(s, bob, "a", "hidden under zero", "0")),
  };
  return sc;
}

// Every "id" and "content" the public list of `post_id` shows, replies included.
std::set<std::string> listedTexts(const Server& s, const std::string& post_id) {
  json::Value v = e2e::ParseJSON(s.Get("/api/comments?post_id=" + post_id).body);
  std::set<std::string> out;
  std::function<void(const json::Value&)> walk = [&](const json::Value& list) {
    for (const auto& c : list.items) {
      out.insert(e2e::Member(c, "content")->text);
      if (const json::Value* r = e2e::Member(c, "replies")) walk(*r);
    }
  };
  walk(*e2e::Member(v, "data"));
  return out;
}

class HiddenInFeed : public e2e::ServerTest {
 protected:
  e2e::Env Environment() override {
    e2e::Env env = Server::DefaultEnv();
    env["FEEDS"] = "on";
    env["PUBLIC_URL"] = "https://blog.example.com";
    return env;
  }
};

// The feed of an article holds only what its list shows, and no hidden reply. (The list of
// "b" shows the reply written on "a" under b's comment, as it always did; it is no entry of
// either feed.) Each hidden reply is still stored.
TEST_F(HiddenInFeed, FeedShowsOnlyWhatTheListShows) {
  const Account alice = e2e::Register(server_, "alice");
  const Account bob = e2e::Register(server_, "bob");
  const Scene sc = build(server_, alice, bob);
  EXPECT_EQ(listedTexts(server_, "a"), (std::set<std::string>{"listed top", "listed reply"}));

  struct Case {
    std::string post_id;
    std::vector<std::string> entries;  // contents, newest first
  };
  const Case cases[] = {
      {"a", {"listed reply", "listed top"}},
      {"b", {"top of another article"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.post_id);
    Response feed = server_.Get("/api/feed/comments.atom?post_id=" + c.post_id);
    ASSERT_EQ(feed.status, 200) << feed.body;
    EXPECT_EQ(feed.body.find("hidden"), std::string::npos) << feed.body;
    std::vector<std::string> contents;
    const std::string open = "<content type=\"text\">";
    for (size_t at = 0; (at = feed.body.find(open, at)) != std::string::npos;) {
      at += open.size();
      contents.push_back(feed.body.substr(at, feed.body.find('<', at) - at));
    }
    EXPECT_EQ(contents, c.entries) << feed.body;
    const std::set<std::string> listed = listedTexts(server_, c.post_id);
    for (const std::string& text : contents) EXPECT_EQ(listed.count(text), 1u) << text;
  }
  EXPECT_EQ(e2e::QueryScalar(server_.DbPath(),
                             "SELECT count(*) FROM comments WHERE content LIKE 'hidden%' AND "
                             "deleted_at IS NULL"),
            std::to_string(sc.hidden.size()));
}

// Waits (bounded) until `done` holds for the receiver's lines; returns them.
std::vector<json::Value> waitUntil(
    const std::string& path, const std::function<bool(const std::vector<json::Value>&)>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto lines = jsonLines(path);
  while (!done(lines) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lines = jsonLines(path);
  }
  return lines;
}

// No webhook call and no e-mail, to the blogger or to the parent's author, is about a hidden
// reply. The worker delivers in order on each channel, so once the last listed reply's
// deliveries have arrived, any about the hidden replies before it would have too.
TEST(HiddenInNotifications, NoWebhookOrMailIsAboutAHiddenReply) {
  Server server;
  const std::string hooks = server.dir() + "/hooks.jsonl";
  const std::string mails = server.dir() + "/mails.jsonl";
  Child hook("http_receiver.py", {"0", hooks, kSecret});
  Child smtp("smtp_receiver.py", {"0", mails});
  const int hook_port = hook.WaitReady();
  const int smtp_port = smtp.WaitReady();
  ASSERT_GT(hook_port, 0);
  ASSERT_GT(smtp_port, 0);
  e2e::Env env = Server::DefaultEnv();
  env["NOTIFY_WEBHOOK_URL"] = "http://127.0.0.1:" + std::to_string(hook_port) + "/hook";
  env["NOTIFY_WEBHOOK_SECRET"] = kSecret;
  env["NOTIFY_EMAIL"] = "owner@example.com";
  env["NOTIFY_REPLIES"] = "on";
  env["SMTP_URL"] = "smtp://127.0.0.1:" + std::to_string(smtp_port);
  env["SMTP_FROM"] = "Blog <blog@example.com>";
  env["PUBLIC_URL"] = "https://blog.example.com";
  ASSERT_TRUE(server.Start(env)) << server.Output();

  const Account alice = e2e::Register(server, "alice");
  const Account bob = e2e::Register(server, "bob");
  // Alice has confirmed her address for reply e-mails, so every reply she could hear of is
  // mailed to her; bob is asked to confirm his once.
  e2e::ExecSQL(server.DbPath(),
               "INSERT INTO confirmed_addresses (user_id, address_folded, confirmed_at) VALUES (" +
                   std::to_string(alice.id) + ", 'alice@example.com', '2027-01-01 00:00:00')");
  const Scene sc = build(server, alice, bob);
  const std::string last = idOf(post(server, bob, "a", "last listed reply", sc.top));

  auto hookAbout = [](const json::Value& h) {
    return str(e2e::ParseJSON(str(h, {"body"})), {"comment", "id"});
  };
  const auto got = waitUntil(hooks, [&](const std::vector<json::Value>& lines) {
    for (const auto& h : lines) {
      if (hookAbout(h) == last) return true;
    }
    return false;
  });
  // The last reply's two mails: the blogger's and alice's.
  const auto mail = waitUntil(mails, [&](const std::vector<json::Value>& lines) {
    int n = 0;
    for (const auto& m : lines) {
      if (str(m, {"text"}).find("last listed reply") != std::string::npos) ++n;
    }
    return n == 2;
  });

  std::vector<std::string> about;
  for (const auto& h : got) about.push_back(hookAbout(h));
  // Five parents, the listed reply, the last one: the hidden replies are not there.
  EXPECT_EQ(about.size(), 7u);
  for (const std::string& id : sc.hidden) {
    EXPECT_EQ(std::count(about.begin(), about.end(), id), 0) << "webhook about " << id;
  }
  EXPECT_EQ(std::count(about.begin(), about.end(), sc.reply), 1);
  for (const auto& m : mail) {
    EXPECT_EQ(str(m, {"text"}).find("hidden"), std::string::npos) << str(m, {"text"});
  }
  // Blogger: five parents and two listed replies; alice: the two listed replies; bob: the
  // request to confirm his address.
  EXPECT_EQ(mail.size(), 10u);
  int to_alice = 0;
  for (const auto& m : mail) {
    if (e2e::Member(m, "rcpt_tos")->items[0].text == "alice@example.com") ++to_alice;
  }
  EXPECT_EQ(to_alice, 2);
  EXPECT_TRUE(server.Stderr().find("dropped") == std::string::npos) << server.Stderr();
}

}  // namespace

// Comment threads under micro-posts: the widget names a micro-post's thread with the post id
// "micro:<id>", and the comment routes, moderation, notifications and feeds serve it as they
// serve an article's.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/micro_helpers.h"
#include "tests/e2e/notify/receivers.h"

namespace e2e {
namespace {

using notify_receivers::Child;
using notify_receivers::str;
using notify_receivers::waitForLines;

constexpr char kAdminPassword[] = "admin-pass-1";
// Handed to the receiver and to the server alike, so both ends of the webhook work with the same
// value.
constexpr char kSecret[] = "micro-thread-secret";

// Reads the entries directly under "data" and keeps their order. Replies are nested inside those
// entries and do not appear in the result.
std::vector<uint64_t> TopLevelIDs(const std::string& body) {
  std::vector<uint64_t> ids;
  const json::Value v = ParseJSON(body);
  for (const auto& item : Member(v, "data")->items)
    ids.push_back(std::stoull(Member(item, "id")->text));
  return ids;
}

TEST(MicroComments, AMicroPostsThreadIsModeratedNotifiedAndFed) {
  Server server;
  const std::string hooks = server.dir() + "/hooks.jsonl";
  // The receiver has to be running before the server's environment is put together, because
  // NOTIFY_WEBHOOK_URL needs the port that WaitReady returns.
  Child hook("http_receiver.py", {"0", hooks, kSecret});
  const int hook_port = hook.WaitReady();
  ASSERT_GT(hook_port, 0);
  Env env = Server::DefaultEnv();
  env["ADMIN_PASSWORD"] = kAdminPassword;
  env["MICRO_FIND"] = "on";
  // Under this value bob's and alice's opening comments both come back as pending, so the test
  // approves two comments before it looks at the finished thread.
  env["COMMENT_MODERATION"] = "first";
  env["FEEDS"] = "on";
  env["PUBLIC_URL"] = "https://blog.example.com";
  env["NOTIFY_WEBHOOK_URL"] = "http://127.0.0.1:" + std::to_string(hook_port) + "/hook";
  env["NOTIFY_WEBHOOK_SECRET"] = kSecret;
  ASSERT_TRUE(server.Start(env)) << server.Output();

  const Account alice = Register(server, "alice");
  const Account bob = Register(server, "bob");
  const Account admin = Login(server, "admin", kAdminPassword);
  const uint64_t micro = Publish(server, alice.token, "a status worth a thread");
  // For a micro-post with id 1 this is "micro:1". The same text is used in request bodies, in the
  // list query and in the checks on the webhook and the feed.
  const std::string thread = "micro:" + std::to_string(micro);
  const std::string list = "/api/comments?post_id=" + thread;

  // Bob's first comment waits for approval, as on an article.
  Response r =
      server.Post("/api/comments", R"({"post_id":")" + thread + R"(","content":"Nice one"})",
                  Bearer(bob.token));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(Text(r.body, {"status"}), "pending");
  EXPECT_EQ(Text(r.body, {"post_id"}), thread);
  // Kept as text because it goes into a path and, unquoted, into the JSON as the number parent_id.
  const std::string held = Text(r.body, {"id"});
  // While it is pending, the comment is missing from the public list.
  EXPECT_EQ(TopLevelIDs(server.Get(list).body), std::vector<uint64_t>{});
  r = server.Get("/api/admin/comments?status=pending", Bearer(admin.token));
  ASSERT_EQ(r.status, 200) << r.body;
  // The closing quote is part of the search, so "micro:1" cannot be satisfied by an entry for
  // "micro:10".
  EXPECT_NE(r.body.find("\"post_id\":\"" + thread + "\""), std::string::npos) << r.body;
  r = server.Do("PUT", "/api/admin/comments/" + held + "/status", R"({"status":"approved"})",
                Bearer(admin.token));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(TopLevelIDs(server.Get(list).body), std::vector<uint64_t>{std::stoull(held)});

  // The author answers; the thread is the micro-post's alone.
  r = server.Post(
      "/api/comments",
      R"({"post_id":")" + thread + R"(","parent_id":)" + held + R"(,"content":"Thanks"})",
      Bearer(alice.token));
  ASSERT_EQ(r.status, 201) << r.body;
  // Her first comment waits too.
  ASSERT_EQ(server
                .Do("PUT", "/api/admin/comments/" + Text(r.body, {"id"}) + "/status",
                    R"({"status":"approved"})", Bearer(admin.token))
                .status,
            200);
  // The next id has no post of its own; its thread must come back without bob's comment.
  EXPECT_EQ(
      server.Get("/api/comments?post_id=micro:" + std::to_string(micro + 1)).body.find("Nice one"),
      std::string::npos);
  // Must stay alive as long as replies is used, since that pointer leads into this value.
  const json::Value top = ParseJSON(server.Get(list).body);
  // at(0) throws on an empty list, where plain indexing would read past the end.
  const json::Value* replies = Member(Member(top, "data")->items.at(0), "replies");
  ASSERT_NE(replies, nullptr);
  EXPECT_EQ(str(replies->items.at(0), {"content"}), "Thanks");

  // The webhook names the thread by its post id.
  const auto got = waitForLines(hooks, 2);
  // Two comments were written, but the checks look at the first event alone, so one line is enough
  // to go on.
  ASSERT_GE(got.size(), 1u);
  // Each recorded line is JSON whose "body" is itself JSON held as a string, hence the second
  // parse.
  const json::Value event = ParseJSON(str(got[0], {"body"}));
  EXPECT_EQ(str(event, {"post_id"}), thread) << str(got[0], {"body"});

  // The thread's Atom feed.
  r = server.Get("/api/feed/comments.atom?post_id=micro%3A" + std::to_string(micro));
  // The colon is sent here as %3A, while the list requests above send it bare; both forms have to
  // reach the same thread.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("Comments on " + thread), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("Nice one"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("Thanks"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace e2e

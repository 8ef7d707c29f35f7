// Notifications through the real server: comments posted over HTTP reach a webhook receiver
// and an SMTP server on loopback, the reply e-mail's unsubscribe link works, and a receiver
// that hangs never slows a comment.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/notify/events.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/notify/receivers.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using e2e::Server;

using e2e::notify_receivers::Child;
using e2e::notify_receivers::jsonLines;
using e2e::notify_receivers::str;
using e2e::notify_receivers::waitForLines;
// Handed both to http_receiver.py and to the server as NOTIFY_WEBHOOK_SECRET; the signature_valid
// check in the first test depends on the two being equal.
constexpr const char* kSecret = "flow-signing-secret";

// Goes through the recorded name/value pairs in order and returns the first value whose name
// matches exactly, case included. An absent header gives an empty string, which the caller's
// prefix check then rejects.
std::string header(const json::Value& mail, std::string_view name) {
  for (const json::Value& pair : e2e::Member(mail, "headers")->items) {
    if (pair.items[0].text == name) return pair.items[1].text;
  }
  return "";
}

class NotifyFlow : public ::testing::Test {
 protected:
  // Runs while server_ still exists, so a failed test can print the server's output before the
  // fixture is destroyed.
  void TearDown() override {
    if (HasFailure()) std::cerr << server_.Output() << std::endl;
  }

  // GoogleTest builds a new fixture for each test, so no server state is shared. Its directory is
  // used before Start, to name the files the receivers write.
  Server server_;
};

TEST_F(NotifyFlow, CommentsReachTheWebhookAndTheMailboxes) {
  const std::string hooks = server_.dir() + "/hooks.jsonl";
  const std::string mails = server_.dir() + "/mails.jsonl";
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
  ASSERT_TRUE(server_.Start(env)) << server_.Output();

  const e2e::Account alice = e2e::Register(server_, "alice");
  const e2e::Account bob = e2e::Register(server_, "bob");
  const e2e::Response top = server_.Post(
      "/api/comments", R"({"post_id":"hello","content":"First"})", e2e::Bearer(alice.token));
  ASSERT_EQ(top.status, 201) << top.body;
  const std::string top_id = e2e::Text(top.body, {"id"});
  // Alice is asked to confirm her address for reply e-mails, and does.
  auto mail = waitForLines(mails, 2);
  ASSERT_EQ(mail.size(), 2u);
  ASSERT_EQ(e2e::Member(mail[1], "rcpt_tos")->items[0].text, "alice@example.com");
  const std::string confirm_marker = "https://blog.example.com/api/notify/confirm?token=";
  const std::string text = str(mail[1], {"text"});
  const size_t at = text.find(confirm_marker);
  ASSERT_NE(at, std::string::npos) << text;
  const std::string confirm = text.substr(at + 24, text.find('\n', at) - at - 24);
  ASSERT_EQ(server_.Post(confirm, "").status, 200) << confirm;

  const std::string reply_body =
      R"({"post_id":"hello","parent_id":)" + top_id + R"(,"content":"Hi"})";
  ASSERT_EQ(server_.Post("/api/comments", reply_body, e2e::Bearer(bob.token)).status, 201);

  const auto got = waitForLines(hooks, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(str(e2e::ParseJSON(str(got[0], {"body"})), {"event"}), "comment.created");
  EXPECT_EQ(str(e2e::ParseJSON(str(got[1], {"body"})), {"event"}), "reply.created");
  for (const json::Value& r : got) EXPECT_TRUE(e2e::Member(r, "signature_valid")->boolean);

  // Two e-mails to the blogger, alice's confirmation, one to alice about bob's reply and
  // bob's confirmation.
  mail = waitForLines(mails, 5);
  ASSERT_EQ(mail.size(), 5u);
  std::string unsubscribe;
  for (const json::Value& m : mail) {
    if (e2e::Member(m, "rcpt_tos")->items[0].text == "alice@example.com" &&
        !header(m, "List-Unsubscribe").empty()) {
      unsubscribe = header(m, "List-Unsubscribe");
    }
  }
  const std::string prefix = "<https://blog.example.com";
  ASSERT_TRUE(unsubscribe.starts_with(prefix)) << unsubscribe;
  const std::string target =
      unsubscribe.substr(prefix.size(), unsubscribe.size() - prefix.size() - 1);
  EXPECT_EQ(server_
                .Post(target, "List-Unsubscribe=One-Click",
                      {{"Content-Type", "application/x-www-form-urlencoded"}})
                .status,
            200);

  // Unsubscribed: bob's next reply reaches the webhook and the blogger only.
  ASSERT_EQ(server_.Post("/api/comments", reply_body, e2e::Bearer(bob.token)).status, 201);
  ASSERT_EQ(waitForLines(hooks, 3).size(), 3u);
  // A comment of bob's own, mailed to the blogger only (bob was asked to confirm already),
  // goes out after every mail of the reply: once it has arrived, a mail to alice would have
  // arrived before it.
  ASSERT_EQ(server_
                .Post("/api/comments", R"({"post_id":"later","content":"Anyone?"})",
                      e2e::Bearer(bob.token))
                .status,
            201);
  mail = waitForLines(mails, 7);
  ASSERT_EQ(mail.size(), 7u);
  EXPECT_EQ(e2e::Member(mail[5], "rcpt_tos")->items[0].text, "owner@example.com");
  EXPECT_EQ(e2e::Member(mail[6], "rcpt_tos")->items[0].text, "owner@example.com");
}

// Each comment is answered while the worker waits on a receiver that never answers (a
// blocked handler would leave the harness without an answer).
TEST_F(NotifyFlow, HangingReceiverNeverSlowsAComment) {
  const std::string hooks = server_.dir() + "/hooks.jsonl";
  Child hook("http_receiver.py", {"0", hooks, kSecret, "--hang"});
  const int hook_port = hook.WaitReady();
  ASSERT_GT(hook_port, 0);
  e2e::Env env = Server::DefaultEnv();
  env["NOTIFY_WEBHOOK_URL"] = "http://127.0.0.1:" + std::to_string(hook_port) + "/hook";
  // Ten minutes, far longer than the test, so the delivery cannot time out and free the worker
  // halfway.
  env["NOTIFY_TIMEOUT_MS"] = "600000";
  // Of six comments, one can be held by the worker and two can wait, so at least three find the
  // queue full.
  env["NOTIFY_QUEUE_SIZE"] = "2";
  env["NOTIFY_DRAIN_MS"] = "200";
  ASSERT_TRUE(server_.Start(env)) << server_.Output();
  const e2e::Account alice = e2e::Register(server_, "alice");
  for (int i = 0; i < 6; ++i) {
    const e2e::Response r =
        server_.Post("/api/comments", R"({"post_id":"hello","content":"still quick"})",
                     e2e::Bearer(alice.token));
    EXPECT_EQ(r.status, 201) << r.body;
  }
  // Shows that the worker did reach the receiver; a second line would mean that it had not been
  // held up by the first request.
  EXPECT_EQ(waitForLines(hooks, 1).size(), 1u);
  EXPECT_NE(server_.Stderr().find("queue full, dropped the notifications of comment"),
            std::string::npos)
      << server_.Stderr();
}

}  // namespace

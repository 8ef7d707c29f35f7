// The webhook and e-mail channels of the notifier through the real server: a webhook that hangs
// holds back no mail, a full queue is counted rather than written line by line, labels in mail
// texts stay on their line, webhook requests carry a signed time and delivery id, and no line
// of the server's output names the webhook's host.

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/database/notify.h"
#include "internal/notify/notifier.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/notify/receivers.h"
#include "tests/unit/database/db_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using e2e::Server;

using e2e::notify_receivers::Child;
using e2e::notify_receivers::jsonLines;
using e2e::notify_receivers::str;
using e2e::notify_receivers::UnassignedPort;
using e2e::notify_receivers::waitForLines;

constexpr const char* kSecret = "channel-signing-secret";

// Polls `done` every 20 ms until it holds or `limit` passes; whether it held.
bool waitUntil(const std::function<bool()>& done, Clock::duration limit = 30s) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::vector<std::string> linesWith(const std::string& text, std::string_view needle) {
  std::vector<std::string> out;
  for (const std::string& line : e2e::Lines(text)) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

std::string hmacHex(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &len);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", mac[i]);
  return out;
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class NotifyChannels : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) std::cerr << server_.Output() << std::endl;
  }

  std::string hookURL(int port) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/hook";
  }

  // Posts a top-level comment as `token`; its id.
  std::string post(const std::string& token, const std::string& content = "hello") {
    const e2e::Response r =
        server_.Post("/api/comments", R"({"post_id":"hello","content":")" + content + R"("})",
                     e2e::Bearer(token));
    EXPECT_EQ(r.status, 201) << r.body;
    return e2e::Text(r.body, {"id"});
  }

  Server server_;
};

// One worker used to serve both channels: the blogger's mail waited for every webhook attempt
// to time out. Now the mails arrive while the webhook's first request still hangs.
TEST_F(NotifyChannels, HangingWebhookNeverDelaysMail) {
  const std::string hooks = server_.dir() + "/hooks.jsonl";
  const std::string mails = server_.dir() + "/mails.jsonl";
  Child hook("http_receiver.py", {"0", hooks, kSecret, "--hang"});
  Child smtp("smtp_receiver.py", {"0", mails});
  const int hook_port = hook.WaitReady();
  const int smtp_port = smtp.WaitReady();
  ASSERT_GT(hook_port, 0);
  ASSERT_GT(smtp_port, 0);
  e2e::Env env = Server::DefaultEnv();
  env["NOTIFY_WEBHOOK_URL"] = hookURL(hook_port);
  env["NOTIFY_WEBHOOK_SECRET"] = kSecret;
  env["NOTIFY_TIMEOUT_MS"] = "600000";
  env["NOTIFY_DRAIN_MS"] = "200";
  env["NOTIFY_EMAIL"] = "owner@example.com";
  env["SMTP_URL"] = "smtp://127.0.0.1:" + std::to_string(smtp_port);
  env["SMTP_FROM"] = "Blog <blog@example.com>";
  ASSERT_TRUE(server_.Start(env)) << server_.Output();

  const e2e::Account alice = e2e::Register(server_, "alice");
  std::set<std::string> ids = {post(alice.token, "first")};
  ASSERT_EQ(waitForLines(hooks, 1).size(), 1u);
  ids.insert(post(alice.token, "second"));
  ids.insert(post(alice.token, "third"));

  const auto got = waitForLines(mails, 3);
  ASSERT_EQ(got.size(), 3u);
  std::set<std::string> mailed;
  for (const json::Value& m : got) {
    const std::string text = str(m, {"text"});
    for (const std::string& id : ids) {
      if (text.find("Comment " + id + ".") != std::string::npos) mailed.insert(id);
    }
  }
  EXPECT_EQ(mailed, ids);
  // The webhook's worker is still on its first request, which is never answered.
  EXPECT_EQ(jsonLines(hooks).size(), 1u);
}

// A flood against a full queue used to write a line per comment. Now the first drop is one
// line at once and the rest are counted: nothing more within the minute, then one line with
// the count at the stop.
TEST_F(NotifyChannels, QueueFloodIsCountedNotWrittenLineByLine) {
  const std::string hooks = server_.dir() + "/hooks.jsonl";
  Child hook("http_receiver.py", {"0", hooks, kSecret, "--hang"});
  const int hook_port = hook.WaitReady();
  ASSERT_GT(hook_port, 0);
  e2e::Env env = Server::DefaultEnv();
  env["NOTIFY_WEBHOOK_URL"] = hookURL(hook_port);
  env["NOTIFY_WEBHOOK_SECRET"] = kSecret;
  env["NOTIFY_TIMEOUT_MS"] = "600000";
  env["NOTIFY_QUEUE_SIZE"] = "1";
  env["NOTIFY_DRAIN_MS"] = "200";
  ASSERT_TRUE(server_.Start(env)) << server_.Output();

  const e2e::Account alice = e2e::Register(server_, "alice");
  post(alice.token);  // taken by the worker, which hangs on it
  ASSERT_EQ(waitForLines(hooks, 1).size(), 1u);
  post(alice.token);  // waits in the queue
  constexpr int kFlood = 40;
  std::vector<std::string> dropped;
  for (int i = 0; i < kFlood; ++i) dropped.push_back(post(alice.token));
  // Every comment was answered (post() checks 201), so every drop has happened by now.
  std::vector<std::string> lines = linesWith(server_.Stderr(), "queue full, dropped");
  ASSERT_EQ(lines.size(), 1u) << server_.Stderr();
  EXPECT_TRUE(lines[0].ends_with("webhook queue full, dropped the notifications of comment " +
                                 dropped.front()))
      << lines[0];

  ASSERT_EQ(server_.StopAndWait(SIGTERM), 0) << server_.Output();
  const std::string err = server_.Stderr();
  lines = linesWith(err, "queue full, dropped");
  ASSERT_EQ(lines.size(), 2u) << err;
  EXPECT_TRUE(lines[1].ends_with(
      fmt::format("dropped the notifications of {} events, from comment {} to comment {}",
                  kFlood - 1, dropped[1], dropped.back())))
      << lines[1];
  // The queued one and the one cut at the deadline.
  EXPECT_EQ(linesWith(err, "2 notification(s) not delivered before the stop (webhook)").size(), 1u)
      << err;
}

// The number a drop line counts: the number after "notifications of" or "gave up", else 1.
size_t droppedIn(const std::string& line) {
  for (std::string_view marker : {"notifications of ", "gave up "}) {
    const size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    const std::string rest = line.substr(at + marker.size());
    if (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0]))) return std::stoul(rest);
  }
  return 1;
}

// A webhook that refuses at once fails each delivery quickly; with the retry list full, each
// further comment used to be a line of its own ("failed, no room to retry it"). Those are
// counted like queue drops now, and every comment is accounted for: dropped from the queue,
// given up, or left at the stop.
TEST_F(NotifyChannels, FullRetryListIsCountedToo) {
  e2e::Env env = Server::DefaultEnv();
  env["NOTIFY_WEBHOOK_URL"] = hookURL(UnassignedPort());
  env["NOTIFY_WEBHOOK_SECRET"] = kSecret;
  env["NOTIFY_QUEUE_SIZE"] = "1";
  env["NOTIFY_RETRIES"] = "3";
  env["NOTIFY_RETRY_MS"] = "600000";  // a failed delivery stays in the retry list
  env["NOTIFY_DRAIN_MS"] = "200";
  ASSERT_TRUE(server_.Start(env)) << server_.Output();
  const e2e::Account alice = e2e::Register(server_, "alice");
  const std::string first = post(alice.token);
  const std::string failed = "webhook for comment " + first + " failed";
  // The first delivery waits for its retry; nothing more is said about it.
  ASSERT_TRUE(waitUntil([&] {
    post(alice.token);
    return !linesWith(server_.Stderr(), "no room to retry").empty();
  })) << server_.Stderr();
  constexpr int kFlood = 40;
  for (int i = 0; i < kFlood; ++i) post(alice.token);
  const std::string during = server_.Stderr();
  EXPECT_LE(
      linesWith(during, "no room to retry").size() + linesWith(during, "retry list full").size(),
      1u)
      << during;
  EXPECT_LE(linesWith(during, "queue full").size(), 1u) << during;

  ASSERT_EQ(server_.StopAndWait(SIGTERM), 0) << server_.Output();
  const std::string err = server_.Stderr();
  size_t accounted = 0;
  for (const std::string& line : e2e::Lines(err)) {
    if (line.find("queue full") != std::string::npos ||
        line.find("no room to retry") != std::string::npos ||
        line.find("retry list full") != std::string::npos) {
      accounted += droppedIn(line);
    }
    if (const size_t at = line.find(" notification(s) not delivered before the stop (webhook)");
        at != std::string::npos) {
      accounted += std::stoul(line.substr(line.rfind(' ', at - 1) + 1));
    }
  }
  const size_t posted = static_cast<size_t>(
      std::stoul(e2e::QueryScalar(server_.DbPath(), "SELECT count(*) FROM comments")));
  EXPECT_EQ(accounted, posted) << err;
  EXPECT_LE(linesWith(err, "no room to retry").size() + linesWith(err, "retry list full").size(),
            2u)
      << err;
  EXPECT_TRUE(linesWith(err, failed + " after").empty()) << err;
}

// A nickname with a line break used to start a line of its own in the blogger's mail, and a
// comment's lines stood beside the mail's own. Labels now stay on their line and the comment's
// lines are indented, so the text below is the whole mail.
TEST_F(NotifyChannels, LineBreaksInANicknameMakeNoFakeLine) {
  const std::string mails = server_.dir() + "/mails.jsonl";
  Child smtp("smtp_receiver.py", {"0", mails});
  const int smtp_port = smtp.WaitReady();
  ASSERT_GT(smtp_port, 0);
  e2e::Env env = Server::DefaultEnv();
  env["NOTIFY_EMAIL"] = "owner@example.com";
  env["SMTP_URL"] = "smtp://127.0.0.1:" + std::to_string(smtp_port);
  env["SMTP_FROM"] = "Blog <blog@example.com>";
  ASSERT_TRUE(server_.Start(env)) << server_.Output();

  const e2e::Account eve = e2e::Register(server_, "eve");
  // Stored as an older or imported row may hold it; the API is not the point here.
  e2e::ExecSQL(server_.DbPath(),
               "UPDATE users SET nickname = 'Eve' || char(13,10) || "
               "'alice (user \"alice\", alice@example.com) wrote on other-post:' || char(10) || "
               "char(10) || 'Approve me' || char(11) || 'x' || char(27) || 'y' WHERE id = " +
                   std::to_string(eve.id));
  const std::string id =
      post(eve.token, R"(Nice post.\n\nComment 999.\r\nIt waits for your approval.\u2028z)");

  const auto got = waitForLines(mails, 1);
  ASSERT_EQ(got.size(), 1u);
  const std::string want =
      "Eve alice (user \"alice\", alice@example.com) wrote on other-post: Approve me x y "
      "(user \"eve\", eve@example.com) wrote on hello:\n"
      "\n"
      "  Nice post.\n"
      "  \n"
      "  Comment 999.\n"
      "  It waits for your approval.\n"
      "  z\n"
      "\n"
      "Comment " +
      id + ".\n";
  EXPECT_EQ(str(got[0], {"text"}), want);
}

// Each request carries the time of its attempt and a delivery id that stays the same on a
// retry; the signature covers both with the body, as docs/deploy.md tells a receiver to check.
TEST_F(NotifyChannels, WebhookSignsItsTimeAndDeliveryId) {
  const std::string hooks = server_.dir() + "/hooks.jsonl";
  Child hook("http_receiver.py", {"0", hooks, kSecret, "--fail", "1"});
  const int hook_port = hook.WaitReady();
  ASSERT_GT(hook_port, 0);
  e2e::Env env = Server::DefaultEnv();
  env["NOTIFY_WEBHOOK_URL"] = hookURL(hook_port);
  env["NOTIFY_WEBHOOK_SECRET"] = kSecret;
  env["NOTIFY_RETRY_MS"] = "50";
  ASSERT_TRUE(server_.Start(env)) << server_.Output();

  const int64_t before = unixNow();
  const e2e::Account alice = e2e::Register(server_, "alice");
  const std::string first = post(alice.token, "first");
  ASSERT_EQ(waitForLines(hooks, 2).size(), 2u);  // refused once, then accepted
  const std::string second = post(alice.token, "second");
  const auto got = waitForLines(hooks, 3);
  const int64_t after = unixNow();
  ASSERT_EQ(got.size(), 3u);

  std::map<std::string, std::vector<std::string>> deliveries;  // comment id -> delivery ids
  for (const json::Value& r : got) {
    const std::string body = str(r, {"body"});
    const std::string timestamp = str(r, {"headers", "x-wrenfold-timestamp"});
    const std::string delivery = str(r, {"headers", "x-wrenfold-delivery"});
    const std::string signature = str(r, {"headers", "x-wrenfold-signature"});
    SCOPED_TRACE(body);
    ASSERT_FALSE(timestamp.empty());
    ASSERT_EQ(timestamp.find_first_not_of("0123456789"), std::string::npos) << timestamp;
    EXPECT_GE(std::stoll(timestamp), before);
    EXPECT_LE(std::stoll(timestamp), after);
    EXPECT_EQ(delivery.size(), 32u) << delivery;
    EXPECT_EQ(delivery.find_first_not_of("0123456789abcdef"), std::string::npos) << delivery;
    EXPECT_EQ(signature, "sha256=" + hmacHex(kSecret, timestamp + "." + delivery + "." + body));
    // The body alone is no longer what is signed.
    EXPECT_NE(signature, "sha256=" + hmacHex(kSecret, body));
    EXPECT_TRUE(e2e::Member(r, "signature_valid")->boolean);
    deliveries[str(e2e::ParseJSON(body), {"comment", "id"})].push_back(delivery);
  }
  ASSERT_EQ(deliveries[first].size(), 2u);
  ASSERT_EQ(deliveries[second].size(), 1u);
  EXPECT_EQ(deliveries[first][0], deliveries[first][1]) << "a retry is the same delivery";
  EXPECT_NE(deliveries[first][0], deliveries[second][0]);
}

// libcurl's detailed error texts name the host ("Failed to connect to localhost port 8080 after
// 0 ms: ..."); a final failure's line now gives only the kind of error.
TEST_F(NotifyChannels, LogLinesNeverNameTheWebhookHost) {
  const int port = UnassignedPort();
  const std::vector<std::string> hidden = {
      "localhost", "127.0.0.1", "::1", ":" + std::to_string(port), "port " + std::to_string(port),
      "k1"};
  struct Case {
    const char* name;
    std::string url;
  } cases[] = {
      {"a host name", "http://localhost:" + std::to_string(port) + "/hook?key=k1"},
      {"an address", "http://[::1]:" + std::to_string(port) + "/hook?key=k1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    e2e::Env env = Server::DefaultEnv();
    env["NOTIFY_WEBHOOK_URL"] = c.url;
    env["NOTIFY_WEBHOOK_SECRET"] = kSecret;
    env["NOTIFY_RETRIES"] = "1";
    env["NOTIFY_RETRY_MS"] = "10";
    env["NOTIFY_TIMEOUT_MS"] = "5000";
    ASSERT_TRUE(server.Start(env)) << server.Output();
    const e2e::Account alice = e2e::Register(server, "alice");
    const e2e::Response r = server.Post(
        "/api/comments", R"({"post_id":"hello","content":"anyone?"})", e2e::Bearer(alice.token));
    ASSERT_EQ(r.status, 201) << r.body;
    const std::string failed = fmt::format(
        "notify: webhook for comment {} failed after 2 attempt(s): ", e2e::Text(r.body, {"id"}));
    ASSERT_TRUE(waitUntil([&] { return !linesWith(server.Stderr(), failed).empty(); }))
        << server.Output();
    const std::string err = server.Stderr();
    for (const std::string& h : hidden)
      EXPECT_EQ(err.find(h), std::string::npos) << h << "\n" << err;
  }
}

// The count of drops is written by the worker once the interval is over, without waiting for a
// further drop or the stop.
class NotifyDropCount : public dbtest::DatabaseTest {};

TEST_F(NotifyDropCount, CountIsWrittenOnceTheIntervalIsOver) {
  ::signal(SIGPIPE, SIG_IGN);
  dbtest::StdoutCapture quiet;
  ASSERT_TRUE(database::migrateNotifyTables(session()));
  const std::string hooks = dir_ + "/hooks.jsonl";
  Child hook("http_receiver.py", {"0", hooks, kSecret, "--hang"});
  const int port = hook.WaitReady();
  ASSERT_GT(port, 0);

  // Standard error into a file the test reads while the notifier runs.
  const std::string err_path = dir_ + "/stderr.log";
  std::FILE* err_file = std::fopen(err_path.c_str(), "w");
  ASSERT_NE(err_file, nullptr);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(err_file), STDERR_FILENO);
  auto drops = [&] { return linesWith(e2e::ReadFile(err_path), "webhook queue full"); };

  notify::Settings s;
  s.webhook_url = "http://127.0.0.1:" + std::to_string(port) + "/hook";
  s.webhook_secret = kSecret;
  s.queue_size = 1;
  s.retries = 0;
  s.timeout = 600s;
  s.drop_report_every = 2s;
  std::vector<std::string> lines_then;
  {
    notify::Notifier n(*handle_, s);
    auto event = [](uint64_t id) {
      notify::CommentEvent ev;
      ev.comment.ID = id;
      ev.comment.PostID = "hello";
      return ev;
    };
    n.CommentCreated(event(1));
    EXPECT_EQ(waitForLines(hooks, 1).size(), 1u);
    for (uint64_t id = 2; id <= 5; ++id) n.CommentCreated(event(id));  // 2 waits, 3 to 5 drop
    EXPECT_EQ(drops().size(), 1u);
    // The receiver goes away: the hanging attempt fails, the next finds nothing listening,
    // and the worker is free with the count still to write.
    hook.Stop();
    EXPECT_TRUE(waitUntil([&] { return drops().size() == 2; }));
    lines_then = drops();
    n.Drain(Clock::now());
  }
  ::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::fclose(err_file);

  ASSERT_EQ(lines_then.size(), 2u);
  EXPECT_TRUE(lines_then[0].ends_with("webhook queue full, dropped the notifications of comment 3"))
      << lines_then[0];
  EXPECT_TRUE(lines_then[1].ends_with(
      "webhook queue full, dropped the notifications of 2 events, from comment 4 to comment 5"))
      << lines_then[1];
}

}  // namespace

// The notification worker against real receivers on loopback: a Python HTTP server for the
// webhook and an aiosmtpd SMTP server for e-mail, each started as a child process.

#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/database/comments.h"
#include "internal/database/notify.h"
#include "internal/models/models.h"
#include "internal/notify/message.h"
#include "internal/notify/notifier.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/notify/receivers.h"
#include "tests/unit/database/db_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using dbtest::StderrCapture;
using e2e::notify_receivers::Child;
using e2e::notify_receivers::jsonLines;
using e2e::notify_receivers::str;
using e2e::notify_receivers::UnassignedPort;
using e2e::notify_receivers::waitForLines;

// Each test builds settings, stores comments in a test database, hands them to a Notifier and then
// reads what the receiver logged, one JSON line per request or mail. A fixture supplies the
// database, two users and the log path, and a second one built on it adds an SMTP server that
// takes a login. The order matters throughout: a receiver must report its port before the settings
// can name it, and a comment must be stored before its event is handed over. Drain ends a run and
// returns how many notifications were left over, so the log is compared after it wherever an extra
// delivery must be ruled out.
constexpr const char* kSecret = "hook-signing-secret";

// Collects every value of a header, so a test can tell a header that is missing (size 0) from one
// sent twice (size 2). Names are compared without regard to case, and each entry of "headers" is a
// pair of name and value.
std::vector<std::string> headerValues(const json::Value& mail, std::string_view name) {
  std::vector<std::string> out;
  for (const json::Value& pair : e2e::Member(mail, "headers")->items) {
    if (e2e::ToLower(pair.items[0].text) == e2e::ToLower(std::string(name))) {
      out.push_back(pair.items[1].text);
    }
  }
  return out;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t countOf(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A listener on `port` that closes every connection it takes at once, so a delivery attempt
// to it fails and the test sees that it was made.
class ClosingListener {
 public:
  explicit ClosingListener(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Lets the bind succeed while connections closed earlier on this port still linger in
    // TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // A failed socket call leaves fd_ at -1, so bind fails as well and listening_ stays false. The
    // constructor reports nothing itself; a test learns of the failure when CloseOne returns
    // false.
    listening_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
  }
  ~ClosingListener() { ::close(fd_); }
  ClosingListener(const ClosingListener&) = delete;
  ClosingListener& operator=(const ClosingListener&) = delete;

  // Waits up to 30 s for one attempt and closes it; false when none came.
  bool CloseOne() const {
    // Without this check a listener that failed to bind would be polled instead of being reported
    // at once.
    if (!listening_) return false;
    pollfd p{fd_, POLLIN, 0};
    // Zero is the timeout and a negative value an error; both count as no attempt seen. Further
    // connections stay in the backlog of 16 until the next call takes them.
    if (::poll(&p, 1, 30000) <= 0) return false;
    const int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return false;
    ::close(conn);
    return true;
  }

 private:
  int fd_;
  bool listening_ = false;
};

class NotifyDelivery : public dbtest::DatabaseTest {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // SIGPIPE is ignored for the whole process before this, so writing to a connection the peer
    // has closed returns an error instead of killing the test program.
    dbtest::DatabaseTest::SetUp();
    dbtest::StdoutCapture quiet;
    ASSERT_TRUE(database::migrateNotifyTables(session()));
    alice_ = NewUser("alice");
    bob_ = NewUser("bob");
    log_ = dir_ + "/received.jsonl";
  }

  // Settings with short delays; the parts a test uses are filled in by it.
  static notify::Settings quick() {
    // retries counts the attempts after the first, so 3 allows four in all. No webhook or SMTP
    // address is set here, so a test gets only the channels it fills in.
    notify::Settings s;
    s.retries = 3;
    s.retry_delay = 50ms;
    s.timeout = 5s;
    s.from = {"Wren Blog", "blog@example.com"};
    return s;
  }

  std::string webhookURL(int port, std::string_view query = "") const {
    return "http://127.0.0.1:" + std::to_string(port) + "/hooks/comments" + std::string(query);
  }

  // A stored comment with its author loaded, as the comment handler hands it over.
  notify::CommentEvent comment(uint64_t user, const std::string& content,
                               std::optional<uint64_t> parent = std::nullopt,
                               bool pending = false) {
    // Holds back what the database calls print until the helper returns.
    dbtest::StdoutCapture quiet;
    models::Comment c;
    c.PostID = "hello-world";
    c.UserID = user;
    c.ParentID = parent;
    c.Content = content;
    // The stored status and the event's pending flag come from the same argument, so the two
    // cannot disagree.
    c.Status = pending ? "pending" : "approved";
    // EXPECT rather than ASSERT, because ASSERT works only in functions that return void. On a
    // failure the helper carries on and still returns an event.
    EXPECT_TRUE(database::CreateComment(session(), c));
    (void)database::ReloadComment(session(), c);
    return {c, pending, ""};
  }

  uint64_t alice_ = 0;
  uint64_t bob_ = 0;
  std::string log_;
};

TEST_F(NotifyDelivery, WebhookCarriesTheSignedEventOnce) {
  // Port 0 leaves the choice to the receiver, and WaitReady returns the port it got. The receiver
  // is given the same secret as the notifier, so it can check the signature itself.
  Child receiver("http_receiver.py", {"0", log_, kSecret});
  const int port = receiver.WaitReady();
  ASSERT_GT(port, 0);
  notify::Settings s = quick();
  s.webhook_url = webhookURL(port);
  s.webhook_secret = kSecret;
  // Stored first because the reply needs its ID as parent. It is never handed to the notifier, so
  // the single request expected below must be the reply's.
  const notify::CommentEvent top = comment(alice_, "First!");
  const notify::CommentEvent reply = comment(bob_, "Welcome <b>back</b>", top.comment.ID, true);
  {
    notify::Notifier n(*handle_, s);
    n.CommentCreated(reply);
    EXPECT_EQ(n.Drain(Clock::now() + 30s), 0u);
  }
  // Read after the notifier is gone, so a second delivery of the same event would show up as a
  // second line.
  const auto got = jsonLines(log_);
  ASSERT_EQ(got.size(), 1u);
  const json::Value& r = got[0];
  EXPECT_EQ(str(r, {"method"}), "POST");
  EXPECT_EQ(str(r, {"path"}), "/hooks/comments");
  EXPECT_EQ(str(r, {"headers", "content-type"}), "application/json; charset=utf-8");
  EXPECT_EQ(str(r, {"headers", "x-wrenfold-event"}), "reply.created");
  EXPECT_EQ(str(r, {"headers", "user-agent"}), "wrenfold-notify");
  EXPECT_EQ(e2e::Member(r, "signature_valid")->boolean, true);
  const json::Value body = e2e::ParseJSON(str(r, {"body"}));
  EXPECT_EQ(str(body, {"event"}), "reply.created");
  EXPECT_EQ(str(body, {"post_id"}), "hello-world");
  EXPECT_TRUE(e2e::Member(body, "pending")->boolean);
  EXPECT_EQ(str(body, {"comment", "id"}), std::to_string(reply.comment.ID));
  EXPECT_EQ(str(body, {"comment", "parent_id"}), std::to_string(top.comment.ID));
  // The markup arrives unchanged: the webhook carries the comment's text as it was written, not an
  // escaped form.
  EXPECT_EQ(str(body, {"comment", "content"}), "Welcome <b>back</b>");
  EXPECT_EQ(str(body, {"comment", "status"}), "pending");
  EXPECT_EQ(str(body, {"comment", "user", "username"}), "bob");
  // The e-mail address is left blank in the payload although bob has one, as the blogger's mail in
  // a later test shows.
  EXPECT_EQ(str(body, {"comment", "user", "email"}), "");
}

TEST_F(NotifyDelivery, WebhookIsRetriedUntilTheReceiverAccepts) {
  // The receiver refuses two requests and accepts the third, which stays within the four attempts
  // that quick() allows.
  Child receiver("http_receiver.py", {"0", log_, kSecret, "--fail", "2"});
  const int port = receiver.WaitReady();
  ASSERT_GT(port, 0);
  notify::Settings s = quick();
  s.webhook_url = webhookURL(port);
  s.webhook_secret = kSecret;
  StderrCapture err;
  {
    notify::Notifier n(*handle_, s);
    n.CommentCreated(comment(alice_, "retry me"));
    // Waiting for the third request before Drain makes the retries happen in normal running, not
    // as part of the stop.
    ASSERT_EQ(waitForLines(log_, 3).size(), 3u);
    EXPECT_EQ(n.Drain(Clock::now() + 30s), 0u);
  }
  const std::string lines = err.Take();
  const auto got = jsonLines(log_);
  ASSERT_EQ(got.size(), 3u) << lines;
  for (const json::Value& r : got) {
    // Each retry must send the same bytes as the first attempt and carry a valid signature over
    // them.
    EXPECT_EQ(str(r, {"body"}), str(got[0], {"body"}));
    EXPECT_TRUE(e2e::Member(r, "signature_valid")->boolean);
  }
  // Failed attempts that end in a delivery are not reported; only a final failure writes a line.
  EXPECT_EQ(lines, "");
}

TEST_F(NotifyDelivery, WebhookReachesAReceiverThatComesUpLater) {
  const int port = UnassignedPort();
  notify::Settings s = quick();
  // More retries than usual, because they have to last until the Python process has started and is
  // listening.
  s.retries = 12;
  s.webhook_url = webhookURL(port);
  s.webhook_secret = kSecret;
  StderrCapture err;
  notify::Notifier n(*handle_, s);
  {
    // The receiver is not up yet: the first attempt fails.
    const ClosingListener not_yet(port);
    n.CommentCreated(comment(alice_, "anyone there?"));
    // Proves that an attempt was made and failed. The listener is then destroyed at the end of the
    // block, which frees the port for the receiver started next.
    ASSERT_TRUE(not_yet.CloseOne());
  }
  Child receiver("http_receiver.py", {std::to_string(port), log_, kSecret});
  ASSERT_EQ(waitForLines(log_, 1).size(), 1u);
  EXPECT_EQ(n.Drain(Clock::now() + 10s), 0u);
  EXPECT_EQ(jsonLines(log_).size(), 1u);
  EXPECT_EQ(err.Take(), "");
}

TEST_F(NotifyDelivery, FinalFailureIsOneLineWithoutURLOrSecret) {
  struct Case {
    const char* name;
    const char* status;
    // Attempts in all, the first included: with retries at 2 a 500 gives 1 + 2 = 3, while a 404
    // stops after 1.
    size_t attempts;
  } cases[] = {
      {"server error is retried", "500", 3},
      {"client error is final at once", "404", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A log for each case, since the whole file is counted: the three lines of the first case
    // would otherwise add to the one of the second.
    const std::string log = log_ + c.status;
    Child receiver("http_receiver.py", {"0", log, kSecret, "--fail", "-1", "--status", c.status});
    const int port = receiver.WaitReady();
    ASSERT_GT(port, 0);
    notify::Settings s = quick();
    s.retries = 2;
    // The query string stands for a URL that holds a secret of its own, so the checks below can
    // prove that no part of the URL reaches the log line.
    s.webhook_url = webhookURL(port, "?token=url-held-secret");
    s.webhook_secret = kSecret;
    StderrCapture err;
    {
      notify::Notifier n(*handle_, s);
      n.CommentCreated(comment(alice_, "doomed"));
      ASSERT_EQ(waitForLines(log, c.attempts).size(), c.attempts);
      // A notification given up for good no longer counts as left over, so 0 here means finished,
      // not delivered.
      EXPECT_EQ(n.Drain(Clock::now() + 30s), 0u);
    }
    // Taken after the notifier is destroyed, so anything it writes while closing down is counted
    // too.
    const std::string lines = err.Take();
    EXPECT_EQ(jsonLines(log).size(), c.attempts);
    EXPECT_EQ(e2e::Lines(lines).size(), 1u) << lines;
    EXPECT_NE(lines.find(fmt::format("failed after {} attempt(s): the receiver answered {}",
                                     c.attempts, c.status)),
              std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("url-held-secret"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("127.0.0.1"), std::string::npos) << lines;
    EXPECT_EQ(lines.find(kSecret), std::string::npos) << lines;
  }
}

// The worker is stuck on a receiver that never answers; comments keep being handed over and
// each call returns (a blocked call would hang the test). A full queue drops with one line.
TEST_F(NotifyDelivery, HangingReceiverNeverHoldsACommentBack) {
  Child receiver("http_receiver.py", {"0", log_, kSecret, "--hang"});
  const int port = receiver.WaitReady();
  ASSERT_GT(port, 0);
  notify::Settings s = quick();
  s.queue_size = 2;
  // Far longer than the test may run, so the attempt can end only through the deadline given to
  // Drain.
  s.timeout = 600s;
  s.webhook_url = webhookURL(port);
  const notify::CommentEvent ev = comment(alice_, "hello");
  StderrCapture err;
  notify::Notifier n(*handle_, s);
  n.CommentCreated(ev);
  // Once the receiver has logged the request, the worker has taken the first event out of the
  // queue. Only then is the count of the next step certain.
  ASSERT_EQ(waitForLines(log_, 1).size(), 1u);
  // Two of the three fill the queue of 2 and the third is dropped. Drain then finds the hanging
  // one and the two queued, which makes 3; the dropped one is not counted again.
  for (int i = 0; i < 3; ++i) n.CommentCreated(ev);
  // The stop cuts the hanging attempt at its deadline.
  EXPECT_EQ(n.Drain(Clock::now() + 300ms), 3u);
  const std::string lines = err.Take();
  EXPECT_EQ(countOf(lines, fmt::format("queue full, dropped the notifications of comment {}",
                                       ev.comment.ID)),
            1u)
      << lines;
  EXPECT_EQ(countOf(lines, "3 notification(s) not delivered before the stop"), 1u) << lines;
}

// Deliveries still failing when the stop begins keep being retried until the deadline.
TEST_F(NotifyDelivery, CleanStopDeliversWhatTheQueueHolds) {
  const int port = UnassignedPort();
  notify::Settings s = quick();
  s.retries = 12;
  s.webhook_url = webhookURL(port);
  notify::Notifier n(*handle_, s);
  // Held by pointer so that the thread below can destroy it and free the port while the test body
  // is blocked in Drain.
  auto not_yet = std::make_unique<ClosingListener>(port);
  for (int i = 0; i < 3; ++i) n.CommentCreated(comment(alice_, "queued " + std::to_string(i)));
  // The receiver comes up only after an attempt has failed once the stop had begun.
  std::atomic<bool> draining{false};
  // Declared outside the thread so that the receiver keeps running after the thread's function has
  // returned.
  std::unique_ptr<Child> receiver;
  std::thread later([&] {
    bool failed_while_draining = false;
    while (!failed_while_draining && not_yet->CloseOne()) failed_while_draining = draining.load();
    not_yet.reset();
    receiver = std::make_unique<Child>("http_receiver.py",
                                       std::vector<std::string>{std::to_string(port), log_, "x"});
  });
  // Set before Drain because Drain blocks: set afterwards, the flag would come too late for the
  // thread to bring the receiver up.
  draining.store(true);
  EXPECT_EQ(n.Drain(Clock::now() + 20s), 0u);
  // Joined before the next ASSERT, which may leave the test early; destroying a thread that is
  // still joinable ends the whole program.
  later.join();
  const auto got = jsonLines(log_);
  ASSERT_EQ(got.size(), 3u);
  // Each is retried on its own back-off, so they may arrive in any order.
  std::set<std::string> contents;
  for (const json::Value& r : got) {
    contents.insert(str(e2e::ParseJSON(str(r, {"body"})), {"comment", "content"}));
  }
  // Three lines with three different texts mean that each comment arrived exactly once.
  EXPECT_EQ(contents, (std::set<std::string>{"queued 0", "queued 1", "queued 2"}));
}

// A relay on this machine with a self-signed certificate, as Debian's postfix comes: mail goes
// over TLS when the relay offers or demands it.
TEST_F(NotifyDelivery, LoopbackRelayWithASelfSignedCertificateGetsMailOverTLS) {
  const std::string cert = dir_ + "/cert.pem";
  const std::string key = dir_ + "/key.pem";
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 "
      "-keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  struct Case {
    const char* name;
    const char* flag;
    const char* scheme;
  } cases[] = {
      {"STARTTLS demanded by the relay", "--starttls", "smtp://"},
      {"TLS from the first byte", "--tls", "smtps://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = log_ + c.flag;
    Child relay("smtp_receiver.py", {"0", log, c.flag, cert, key});
    const int port = relay.WaitReady();
    ASSERT_GT(port, 0);
    notify::Settings s = quick();
    // No retry, so the first attempt must succeed over TLS.
    s.retries = 0;
    s.smtp_url = c.scheme + std::string("127.0.0.1:") + std::to_string(port);
    // The blogger is the only recipient set up, so one comment gives one mail.
    s.blogger = {"owner@example.com"};
    StderrCapture err;
    {
      notify::Notifier n(*handle_, s);
      n.CommentCreated(comment(bob_, "over TLS"));
      EXPECT_EQ(n.Drain(Clock::now() + 30s), 0u);
    }
    const std::string lines = err.Take();
    const auto got = jsonLines(log);
    ASSERT_EQ(got.size(), 1u) << lines;
    EXPECT_TRUE(e2e::Member(got[0], "tls")->boolean);
    EXPECT_EQ(lines, "");
  }
}

class NotifyEmail : public NotifyDelivery {
 protected:
  void SetUp() override {
    // Must come first, since it sets log_, which the SMTP server is started with.
    NotifyDelivery::SetUp();
    smtp_ = std::make_unique<Child>(
        "smtp_receiver.py",
        std::vector<std::string>{"0", log_, "--user", "mailer", "--password", "mail-pass"});
    port_ = smtp_->WaitReady();
    ASSERT_GT(port_, 0);
  }

  // Connection and login only. A test must still set blogger or replies, or there is nobody to
  // mail.
  notify::Settings mail() const {
    notify::Settings s = quick();
    s.smtp_url = "smtp://127.0.0.1:" + std::to_string(port_);
    s.smtp_user = "mailer";
    s.smtp_password = "mail-pass";
    return s;
  }

  int port_ = 0;
  std::unique_ptr<Child> smtp_;
};

TEST_F(NotifyEmail, BloggerGetsEachNewCommentWithProperHeaders) {
  notify::Settings s = mail();
  s.blogger = {"owner@example.com"};
  {
    notify::Notifier n(*handle_, s);
    // A line break, non-ASCII letters and the pending flag in one comment exercise the
    // indentation, the charset and the approval notice together.
    n.CommentCreated(comment(bob_, "Grüße ☕\nsecond line", std::nullopt, true));
    EXPECT_EQ(n.Drain(Clock::now() + 30s), 0u);
  }
  const auto got = jsonLines(log_);
  ASSERT_EQ(got.size(), 1u);
  const json::Value& m = got[0];
  EXPECT_EQ(str(m, {"mail_from"}), "blog@example.com");
  ASSERT_EQ(e2e::Member(m, "rcpt_tos")->items.size(), 1u);
  EXPECT_EQ(e2e::Member(m, "rcpt_tos")->items[0].text, "owner@example.com");
  EXPECT_EQ(str(m, {"login"}), "mailer");
  EXPECT_EQ(headerValues(m, "From"), std::vector<std::string>{"Wren Blog <blog@example.com>"});
  EXPECT_EQ(headerValues(m, "To"), std::vector<std::string>{"owner@example.com"});
  EXPECT_EQ(headerValues(m, "Subject"),
            std::vector<std::string>{"New comment by bob on hello-world (awaiting approval)"});
  // The values of Date and Message-ID change from run to run, so only their number is checked, and
  // for the second its domain, which is that of the sender's address.
  ASSERT_EQ(headerValues(m, "Date").size(), 1u);
  ASSERT_EQ(headerValues(m, "Message-ID").size(), 1u);
  EXPECT_TRUE(headerValues(m, "Message-ID")[0].ends_with("@example.com>"));
  EXPECT_EQ(headerValues(m, "List-Unsubscribe").size(), 0u);
  EXPECT_EQ(str(m, {"content_type"}), "text/plain");
  EXPECT_EQ(str(m, {"charset"}), "utf-8");
  const std::string text = str(m, {"text"});
  EXPECT_NE(text.find("bob (user \"bob\", bob@example.com) wrote on hello-world:"),
            std::string::npos)
      << text;
  // Each line of the comment is indented by two spaces, not just the first.
  EXPECT_NE(text.find("  Grüße ☕\n  second line"), std::string::npos) << text;
  EXPECT_NE(text.find("It waits for your approval"), std::string::npos) << text;
}

TEST_F(NotifyEmail, RefusedLoginIsOneLineWithoutThePassword) {
  notify::Settings s = mail();
  s.smtp_password = "wrong-pass-value";
  s.blogger = {"owner@example.com"};
  StderrCapture err;
  {
    notify::Notifier n(*handle_, s);
    n.CommentCreated(comment(bob_, "hi"));
    EXPECT_EQ(n.Drain(Clock::now() + 30s), 0u);
  }
  const std::string lines = err.Take();
  EXPECT_EQ(jsonLines(log_).size(), 0u);
  EXPECT_EQ(e2e::Lines(lines).size(), 1u) << lines;
  EXPECT_NE(lines.find("e-mail to the blogger about comment"), std::string::npos) << lines;
  // quick() would allow three retries, but a refused login is final at once.
  EXPECT_NE(lines.find("failed after 1 attempt(s)"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("wrong-pass-value"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("owner@example.com"), std::string::npos) << lines;
}

TEST_F(NotifyEmail, HostileTextCannotAddHeadersOrRecipients) {
  {
    dbtest::StdoutCapture quiet;
    // Must run before comment() is called, as that loads the author's nickname into the event. In
    // SQLite char(13,10) is CR LF, the sequence that ends a header line.
    Raw("UPDATE users SET nickname = 'Eve' || char(13,10) || 'Bcc: victim@example.com' "
        "WHERE id = " +
        std::to_string(bob_));
  }
  notify::Settings s = mail();
  s.blogger = {"owner@example.com"};
  // A line holding a single dot ends the message in SMTP, so text sent without escaping it would
  // let the next line be read as a command.
  notify::CommentEvent ev = comment(bob_, "x\r\n.\r\nMAIL FROM:<evil@example.com>\r\n");
  // Changed in the event only, after storing; the database row keeps its ordinary post ID.
  ev.comment.PostID = "p\r\nX-Injected: 1";
  {
    notify::Notifier n(*handle_, s);
    n.CommentCreated(ev);
    EXPECT_EQ(n.Drain(Clock::now() + 30s), 0u);
  }
  const auto got = jsonLines(log_);
  ASSERT_EQ(got.size(), 1u);
  const json::Value& m = got[0];
  ASSERT_EQ(e2e::Member(m, "rcpt_tos")->items.size(), 1u);
  EXPECT_EQ(e2e::Member(m, "rcpt_tos")->items[0].text, "owner@example.com");
  EXPECT_EQ(headerValues(m, "Bcc").size(), 0u);
  EXPECT_EQ(headerValues(m, "X-Injected").size(), 0u);
  // Each CR LF becomes one space, so "Eve", CR LF, "Bcc: ..." stays a single line of the subject.
  EXPECT_EQ(
      headerValues(m, "Subject"),
      std::vector<std::string>{"New comment by Eve Bcc: victim@example.com on p X-Injected: 1"});
  // Every raw line is a header of ours or the fold of one.
  for (const std::string& line : e2e::Lines(str(m, {"raw_head"}))) {
    std::string l = line;
    if (!l.empty() && l.back() == '\r') l.pop_back();
    const bool fold = l.starts_with(" ");
    // A line without a colon is taken whole as its name, matches none of the allowed ones and
    // fails the check.
    const std::string name = l.substr(0, l.find(':'));
    EXPECT_TRUE(fold || name == "Date" || name == "Message-ID" || name == "From" || name == "To" ||
                name == "Subject" || name == "MIME-Version" || name == "Content-Type" ||
                name == "Content-Transfer-Encoding" || name == "Auto-Submitted")
        << line;
  }
  // In the body the same text is harmless and must arrive complete.
  EXPECT_NE(str(m, {"text"}).find("MAIL FROM:<evil@example.com>"), std::string::npos);
}

TEST_F(NotifyEmail, ReplyGoesToTheParentsAuthorWithAnUnsubscribeLink) {
  const uint64_t carol = NewUser("carol");
  notify::Settings s = mail();
  s.replies = true;
  s.public_url = "https://blog.example.com";
  // The token expected below is computed from this same key and alice's ID, so the link can be
  // compared exactly.
  s.unsubscribe_key = notify::UnsubscribeKey("jwt-secret");
  const notify::CommentEvent top = comment(alice_, "Original thought");
  const notify::CommentEvent carols = comment(carol, "Carol's comment");
  notify::Notifier n(*handle_, s);

  // Bob's approved reply: one e-mail to alice.
  n.CommentCreated(comment(bob_, "I agree", top.comment.ID));
  // Each mail is awaited before the next step, so its position in the log is known.
  auto got = waitForLines(log_, 1);
  ASSERT_EQ(got.size(), 1u);
  // Refers into got, so it must not be used once got is assigned again further down.
  const json::Value& m = got[0];
  EXPECT_EQ(e2e::Member(m, "rcpt_tos")->items[0].text, "alice@example.com");
  EXPECT_EQ(headerValues(m, "Subject"),
            std::vector<std::string>{"bob replied to your comment on hello-world"});
  const std::string token = notify::UnsubscribeToken(s.unsubscribe_key, alice_);
  const std::string url = "https://blog.example.com/api/notify/unsubscribe?token=" + token;
  EXPECT_EQ(headerValues(m, "List-Unsubscribe"), std::vector<std::string>{"<" + url + ">"});
  EXPECT_EQ(headerValues(m, "List-Unsubscribe-Post"),
            std::vector<std::string>{"List-Unsubscribe=One-Click"});
  const std::string text = str(m, {"text"});
  EXPECT_NE(text.find("I agree"), std::string::npos) << text;
  EXPECT_NE(text.find("> Original thought"), std::string::npos) << text;
  EXPECT_NE(text.find(url), std::string::npos) << text;

  // No e-mail: alice answering herself, a reply that waits, a reply to a missing comment.
  n.CommentCreated(comment(alice_, "Replying to myself", top.comment.ID));
  const notify::CommentEvent waiting = comment(bob_, "Pending words", top.comment.ID, true);
  n.CommentCreated(waiting);
  n.CommentCreated(comment(bob_, "Into the void", 999999));
  // Approval of the waiting reply sends it.
  n.CommentApproved({waiting.comment, false, ""});
  got = waitForLines(log_, 2);
  // Exactly two mails, the second with the pending reply's text, shows that the three events
  // before the approval sent nothing.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(str(got[1], {"text"}).find("Pending words"), std::string::npos);

  // After alice unsubscribes, replies to her are not mailed; carol's still are.
  {
    dbtest::StdoutCapture quiet;
    // Comes after the second mail has arrived, so that the change cannot stop a mail that is still
    // expected.
    ASSERT_TRUE(database::Unsubscribe(session(), alice_));
  }
  n.CommentCreated(comment(bob_, "Still there?", top.comment.ID));
  // Handed over after the reply to alice. Waiting for this mail gives a wrong mail to her the time
  // to show up in the log.
  n.CommentCreated(comment(bob_, "Hi Carol", carols.comment.ID));
  got = waitForLines(log_, 3);
  EXPECT_EQ(n.Drain(Clock::now() + 30s), 0u);
  // Read again after Drain, since a mail sent late would make the count 4.
  got = jsonLines(log_);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(e2e::Member(got[2], "rcpt_tos")->items[0].text, "carol@example.com");
}

}  // namespace

/*
 * Drives the comment routes through an in-process engine and checks which events reach the
 * notification sink. A request built by send passes the route's middleware, then a CommentHandler
 * that stores into the test database and reports to RecordingSink. Take hands over what was
 * recorded and empties the list, so each check sees just the calls since the last one. Moderation
 * is set to First, so a new user's comment is pending until it is approved. A separate table test
 * covers CountLinks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/handlers/comment.h"
#include "internal/http/engine.h"
#include "internal/json/reader.h"
#include "internal/middleware/auth.h"
#include "internal/utils/jwt.h"
#include "tests/unit/database/db_test_support.h"

namespace {

// What the handler told the sink, in order.
class RecordingSink : public notify::CommentSink {
 public:
  struct Call {
    std::string kind;
    notify::CommentEvent event;
  };
  void CommentCreated(const notify::CommentEvent& e) override { add("created", e); }
  void CommentApproved(const notify::CommentEvent& e) override { add("approved", e); }
  // Swaps in an empty list under the lock, so a call arriving from another thread lands either in
  // this result or in the next one, never in both.
  std::vector<Call> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  void add(std::string kind, const notify::CommentEvent& e) {
    // The concurrent test has several request threads reporting to one sink, so the list needs the
    // lock.
    std::lock_guard lock(mu_);
    calls_.push_back({std::move(kind), e});
  }
  std::mutex mu_;
  std::vector<Call> calls_;
};

// The comment routes on an engine of their own, with a recording sink.
class CommentHandlerTest : public dbtest::DatabaseTest {
 protected:
  void SetUp() override {
    dbtest::DatabaseTest::SetUp();
    config::CommentConfig settings;
    settings.Mode = config::Moderation::First;
    settings.Guests = true;
    handler_ = std::make_unique<handlers::CommentHandler>(*handle_, settings, &sink_);
    engine_ = std::make_unique<http::Engine>(http::EngineOptions{});
    auto bind = [this](auto method) {
      // The handler is looked up through this when a request arrives, so handler_ must stay set
      // for as long as the engine serves.
      return [this, method](http::Context& ctx) { ((*handler_).*method)(ctx); };
    };
    using H = handlers::CommentHandler;
    http::RouterGroup api = engine_->Group("/api");
    // This group has no middleware, so a request without a token reaches the handler; the other
    // two routes sit behind AuthMiddleware.
    api.POST("/comments/guest", bind(&H::CreateGuestComment), "guest");
    http::RouterGroup authed = engine_->Group("/api", {middleware::AuthMiddleware(jwt_)});
    authed.POST("/comments", bind(&H::CreateComment), "create");
    http::RouterGroup admin = engine_->Group(
        "/api/admin", {middleware::AuthMiddleware(jwt_), middleware::AdminMiddleware()});
    admin.PUT("/comments/:id/status", bind(&H::SetCommentStatus), "status");
  }

  // `quiet` captures the request and statement logs; threads sending at once capture outside.
  http::Engine::Response send(const std::string& method, const std::string& target,
                              const std::string& body, const std::string& token = "",
                              bool quiet = true) {
    http::Request req;
    req.method = method;
    req.target = target;
    // Without a token the header is left out altogether, not sent with an empty value.
    if (!token.empty()) req.headers = {{"Authorization", "Bearer " + token}};
    req.body = body;
    req.peer_ip = "127.0.0.1";
    // The capture lives until send returns, after the response has been built, so it spans the
    // whole request.
    std::optional<dbtest::StdoutCapture> capture;
    if (quiet) capture.emplace();
    return engine_->HandleForTest(std::move(req));
  }
  // The role goes into the token as given, without a look at the users table, so a user made by
  // NewUser can act as admin.
  std::string token(uint64_t id, const std::string& role) {
    return *jwt_.GenerateToken(id, "someone", role);
  }
  // Gives the top-level id as text, ready to paste into a path or into JSON as a number, and an
  // empty string when there is none. The body must be valid JSON.
  static std::string idOf(const std::string& body) {
    auto v = json::ParseFirst(body);
    for (const auto& [k, val] : v->members) {
      if (k == "id") return val.text;
    }
    return "";
  }

  // Members are destroyed in reverse order: the engine goes before the handler its routes call,
  // and the handler before the sink it was given. Keep this order when adding fields.
  utils::JWTManager jwt_ = utils::NewJWTManager("unit-secret", 1);
  RecordingSink sink_;
  std::unique_ptr<handlers::CommentHandler> handler_;
  std::unique_ptr<http::Engine> engine_;
};

TEST_F(CommentHandlerTest, SinkHearsEachStoredCommentAndEachApprovalOnce) {
  const uint64_t alice = NewUser("alice");
  const std::string admin = token(NewUser("boss"), "admin");

  auto created =
      send("POST", "/api/comments", R"({"post_id":"p","content":"hi"})", token(alice, "user"));
  ASSERT_EQ(created.status, 201) << created.body;
  auto calls = sink_.Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, "created");
  // This is alice's first comment, so it is held, and the event must say so.
  EXPECT_TRUE(calls[0].event.pending);
  EXPECT_EQ(calls[0].event.comment.Content, "hi");
  EXPECT_EQ(calls[0].event.comment.Author.Email, "alice@example.com");

  const std::string id = idOf(created.body);
  struct Step {
    std::string status;
    bool notifies;
  };
  // Only a change from not approved to approved is an approval.
  const Step steps[] = {{"approved", true},
                        {"approved", false},
                        {"spam", false},
                        {"pending", false},
                        {"approved", true}};
  // The comment starts out pending. The second "approved" changes nothing and stays silent, while
  // the last one comes after "pending" and is announced again: two events in five steps, with a
  // 200 for each step.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.status);
    auto r = send("PUT", "/api/admin/comments/" + id + "/status",
                  R"({"status":")" + s.status + "\"}", admin);
    ASSERT_EQ(r.status, 200) << r.body;
    calls = sink_.Take();
    ASSERT_EQ(calls.size(), s.notifies ? 1u : 0u);
    if (s.notifies) {
      EXPECT_EQ(calls[0].kind, "approved");
      EXPECT_EQ(calls[0].event.comment.Status, "approved");
      EXPECT_FALSE(calls[0].event.pending);
      EXPECT_EQ(calls[0].event.comment.Author.Email, "alice@example.com");
    }
  }

  // Trusted now: the next comment is stored approved and announced as such.
  ASSERT_EQ(
      send("POST", "/api/comments", R"({"post_id":"p","content":"again"})", token(alice, "user"))
          .status,
      201);
  // The loop left alice's first comment approved, which is what earns the trust here. If the steps
  // ended on another status, this comment could be held.
  calls = sink_.Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].event.pending);

  // Refused requests tell the sink nothing.
  EXPECT_EQ(send("PUT", "/api/admin/comments/999/status", R"({"status":"approved"})", admin).status,
            404);
  EXPECT_EQ(send("POST", "/api/comments", R"({"post_id":"p"})", token(alice, "user")).status, 400);
  // One Take covers both refusals above, the unknown id and the body without content.
  EXPECT_TRUE(sink_.Take().empty());
}

TEST_F(CommentHandlerTest, GuestCommentIsAnnouncedWithTheGuestsAddress) {
  auto r = send("POST", "/api/comments/guest",
                R"({"post_id":"p","content":"hi","nickname":"Gus","email":"gus@example.com"})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto calls = sink_.Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, "created");
  // A guest has no account, so the address and nickname in the event can come just from the
  // request body.
  EXPECT_TRUE(calls[0].event.pending);
  EXPECT_EQ(calls[0].event.comment.Author.Email, "gus@example.com");
  EXPECT_EQ(calls[0].event.comment.Author.Nickname, "Gus");
}

// A reply is announced only under a parent the public list shows, when it is stored and when
// it is approved: the sink never hears of one the list hides.
TEST_F(CommentHandlerTest, ReplyUnderAHiddenParentIsNeverAnnounced) {
  const uint64_t alice = NewUser("alice");
  const std::string admin = token(NewUser("boss"), "admin");
  auto top = send("POST", "/api/comments", R"({"post_id":"p","content":"top"})", admin);
  ASSERT_EQ(top.status, 201) << top.body;
  const std::string top_id = idOf(top.body);
  auto other = send("POST", "/api/comments", R"({"post_id":"q","content":"other"})", admin);
  // Drops the events of the two top comments, so the first case counts its own calls alone.
  sink_.Take();

  struct Case {
    std::string name, post_id, parent;
    bool announced;
  };
  // The listed parent has to come first. Its approval gives alice an approved comment, after which
  // her replies need not be held, and the checks for a pending event and a later approval event
  // would then fail.
  const Case cases[] = {
      {"listed parent", "p", top_id, true},
      {"parent on another article", "p", idOf(other.body), false},
      {"no such parent", "p", "4242", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send(
        "POST", "/api/comments",
        R"({"post_id":")" + c.post_id + R"(","parent_id":)" + c.parent + R"(,"content":"reply"})",
        token(alice, "user"));
    // The reply is stored with a 201 even when its parent is hidden or does not exist; only the
    // announcement is withheld.
    ASSERT_EQ(r.status, 201) << r.body;
    auto calls = sink_.Take();
    ASSERT_EQ(calls.size(), c.announced ? 1u : 0u);
    if (c.announced) {
      EXPECT_TRUE(calls[0].event.pending);
    }
    // Held (alice is not trusted yet), then approved: announced again only when listed.
    auto approved = send("PUT", "/api/admin/comments/" + idOf(r.body) + "/status",
                         R"({"status":"approved"})", admin);
    ASSERT_EQ(approved.status, 200) << approved.body;
    EXPECT_EQ(sink_.Take().size(), c.announced ? 1u : 0u);
  }
}

// Read and write of the status share one transaction: of many concurrent approvals of a
// waiting comment, exactly one is announced.
TEST_F(CommentHandlerTest, ConcurrentApprovalsAnnounceOnce) {
  const uint64_t alice = NewUser("alice");
  const std::string admin = token(NewUser("boss"), "admin");
  auto created =
      send("POST", "/api/comments", R"({"post_id":"p","content":"hi"})", token(alice, "user"));
  ASSERT_EQ(created.status, 201);
  const std::string id = idOf(created.body);
  // Removes the "created" event, so the count at the end is of approvals alone.
  sink_.Take();

  constexpr int kClients = 8;
  // Sized before the threads start, so each one writes its own element without a lock and the
  // vector never reallocates under them.
  std::vector<int> statuses(kClients);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  {
    // One capture spans all the threads, which pass quiet as false. They are joined inside this
    // block, so none can log after it ends.
    dbtest::StdoutCapture quiet;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        statuses[i] = send("PUT", "/api/admin/comments/" + id + "/status",
                           R"({"status":"approved"})", admin, false)
                          .status;
      });
    }
    // Releases all the threads at once, so that their requests overlap as much as possible.
    go = true;
    for (auto& t : threads) t.join();
  }
  // The seven approvals that come too late still succeed; they find the comment approved already
  // and announce nothing.
  for (int s : statuses) EXPECT_EQ(s, 200);
  EXPECT_EQ(sink_.Take().size(), 1u);
}

TEST(CountLinks, CountsHttpAndHttpsLinksWhateverTheirCase) {
  struct Case {
    const char* text;
    size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"no links", 0},
      {"http://a", 1},
      {"HTTPS://a and hTTp://b", 2},
      {"http:/a https:a ftp://a www.a", 0},
      {"http://a/http://b", 2},
      {"xhttps://", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(handlers::CountLinks(c.text), c.want);
  }
}

}  // namespace

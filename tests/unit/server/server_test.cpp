/*
 * Runs the assembled server in memory: requests are handed directly to its engine, and the tests
 * look at the responses, the route list and the request log. The suite sets environment variables,
 * loads the configuration from them and opens one database in a temporary directory, which the
 * tests share. Tests build their own assemblies on that handle, often from a changed copy of the
 * configuration. Rows written by one test stay visible to later ones, so tests that write need
 * keys of their own.
 */
#include "internal/server/server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/database/database.h"
#include "tests/unit/database/db_test_support.h"

namespace {

// One database for the whole file, as the server has one handle.
class ServerTest : public ::testing::Test {
 protected:
  // The variables must be set before config::Load runs here, and they stay set afterwards because
  // Config() loads again for each test.
  static void SetUpTestSuite() {
    dir_ = new std::string(dbtest::MakeTempDir());
    ::setenv("JWT_SECRET", "server-test-secret", 1);
    ::setenv("DB_PATH", (*dir_ + "/server.db").c_str(), 1);
    ::setenv("ADMIN_PASSWORD", "admin-pass-1", 1);
    auto cfg = config::Load();
    ASSERT_TRUE(cfg.has_value());
    dbtest::StdoutCapture quiet;
    auto handle = database::Initialize(*cfg);
    ASSERT_TRUE(handle.has_value());
    // Ownership moves to the static pointer, since the handle has to outlive this function;
    // TearDownTestSuite deletes it.
    db_ = handle->release();
  }
  static void TearDownTestSuite() {
    // The database is closed before its directory is removed.
    delete db_;
    db_ = nullptr;
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }

  // Loads afresh on each call, so a test can change its copy without affecting the others.
  static config::Config Config() { return config::Load().value(); }

  static http::Engine::Response Send(server::Assembly& app, std::string method, std::string target,
                                     http::HeaderList headers = {}, std::string body = "") {
    http::Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.headers = std::move(headers);
    req.body = std::move(body);
    // The peer is fixed at 127.0.0.1. The proxy settings below name this address when a forwarded
    // client address is to be believed.
    req.peer_ip = "127.0.0.1";
    req.peer_port = 40000;
    dbtest::StdoutCapture quiet;  // request and statement logs
    return app.engine->HandleForTest(std::move(req));
  }

  static std::string* dir_;
  static database::Handle* db_;
};
std::string* ServerTest::dir_ = nullptr;
database::Handle* ServerTest::db_ = nullptr;

TEST_F(ServerTest, RequestsReachHandlersThroughTheGlobalStepsAndGroups) {
  const auto app = server::Assemble(Config(), *db_);
  const std::string user_token = *app->jwt.GenerateToken(1, "admin", "admin");
  struct Case {
    std::string name, method, target;
    http::HeaderList headers;
    int want_status;
    std::string want_body;  // empty: not checked
  };
  // The two 401 bodies tell who answered: "no token provided" comes from the handler of a public
  // route, "authorization header is required" from the step that the authenticated group runs
  // before its handlers. The administrator path gives 404 even with an administrator's token.
  const Case cases[] = {
      {"health",
       "GET",
       "/health",
       {},
       200,
       R"({"message":"Wrenfold API is running","status":"ok"})"},
      {"public route with a handler token check",
       "GET",
       "/api/auth/me",
       {},
       401,
       R"({"error":"no token provided"})"},
      {"public route, the seeded administrator",
       "GET",
       "/api/auth/me",
       {{"Authorization", "Bearer " + user_token}},
       200,
       ""},
      {"authenticated group runs its step first",
       "POST",
       "/api/micros",
       {},
       401,
       R"({"error":"authorization header is required"})"},
      {"administrator group has no routes",
       "GET",
       "/api/admin/users",
       {{"Authorization", "Bearer " + user_token}},
       404,
       ""},
      {"CORS filter refuses an unknown origin",
       "GET",
       "/health",
       {{"Origin", "http://evil.example"}, {"Host", "api"}},
       403,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Send(*app, c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.want_status) << r.body;
    if (!c.want_body.empty()) {
      EXPECT_EQ(r.body, c.want_body);
    }
  }
  // The table checks only the status of this request, so it is sent again to look for the name in
  // the body.
  const auto me = Send(*app, "GET", "/api/auth/me", {{"Authorization", "Bearer " + user_token}});
  EXPECT_NE(me.body.find(R"("username":"admin")"), std::string::npos) << me.body;
}

TEST_F(ServerTest, DebugModeListsEveryRouteByItsHandlerName) {
  config::Config cfg = Config();
  cfg.Server.Mode = "debug";
  // Capturing has to start before Assemble, which prints the route list while it builds the
  // server.
  dbtest::StdoutCapture out;
  const auto app = server::Assemble(cfg, *db_);
  const std::string text = out.Take();
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = text.substr(at, nl - at);
    if (line.find(" --> ") != std::string::npos) lines.push_back(line);
  }
  // A fatal check, because the lines below index up to 18. Those fixed positions also pin the
  // order in which routes are listed.
  ASSERT_EQ(lines.size(), 19u) << text;
  // Three global steps before each handler, and the authentication step in the group.
  EXPECT_NE(lines[0].find("GET    /health                   --> health (4 handlers)"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(
      lines[1].find("POST   /api/auth/register        --> AuthHandler::Register (4 handlers)"),
      std::string::npos)
      << lines[1];
  EXPECT_NE(
      lines[18].find("POST   /api/micros/:id/like      --> MicroHandler::ToggleLike (5 handlers)"),
      std::string::npos)
      << lines[18];
}

TEST_F(ServerTest, TrustedProxiesComeFromTheConfig) {
  config::Config cfg = Config();
  // One good entry and one malformed one: the bad entry must be reported by name on stderr, while
  // the good one still takes effect, as the forwarded address in the log shows further down.
  cfg.Proxy.TrustedProxies = "127.0.0.1, not-an-address";
  testing::internal::CaptureStderr();
  const auto behind_proxy = server::Assemble(cfg, *db_);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Ignoring malformed TRUSTED_PROXIES entry \"not-an-address\""),
            std::string::npos)
      << err;
  // Each assembly keeps its own rule: building another one must not change the first's.
  const auto direct = server::Assemble(Config(), *db_);

  // Does not use Send, which captures the log and drops it; here the log line is the result. The
  // capture must exist before the request is handled.
  auto logged = [](server::Assembly& app) {
    http::Request req;
    req.method = "GET";
    req.target = "/health";
    req.headers = {{"X-Forwarded-For", "203.0.113.7"}};
    req.peer_ip = "127.0.0.1";
    dbtest::StdoutCapture log;
    (void)app.engine->HandleForTest(std::move(req));
    return log.Take();
  };
  const std::string forwarded = logged(*behind_proxy);
  // The blank before the address and the bar after it make sure that the whole client column
  // matches, not a part of a longer address.
  EXPECT_NE(forwarded.find(" 203.0.113.7 |"), std::string::npos) << forwarded;
  const std::string peer = logged(*direct);
  EXPECT_NE(peer.find(" 127.0.0.1 |"), std::string::npos) << peer;
  EXPECT_EQ(peer.find("203.0.113.7"), std::string::npos) << peer;
}

// Behind a trusted proxy, the rate limits and the article like's address hash tell clients
// apart by the forwarded address, not by the proxy's.
TEST_F(ServerTest, LimitsAndLikesUseTheForwardedClientAddress) {
  config::Config cfg = Config();
  cfg.Proxy.TrustedProxies = "127.0.0.1";
  cfg.RateLimit.Enabled = true;
  // With one like allowed per minute, a client's second request is already over the limit.
  cfg.RateLimit.LikesPerMinute = 1;
  const auto app = server::Assemble(cfg, *db_);
  // The requests differ only in X-Forwarded-For; the peer address and the post are the same each
  // time.
  auto like = [&](const std::string& client) {
    return Send(*app, "POST", "/api/likes",
                {{"X-Forwarded-For", client}, {"Content-Type", "application/json"}},
                R"({"post_id":"forwarded-likes"})");
  };
  const auto first = like("198.51.100.1");
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_NE(first.body.find(R"("liked":true)"), std::string::npos) << first.body;
  // Another client behind the same proxy has a bucket and a like of its own.
  const auto second = like("198.51.100.2");
  EXPECT_EQ(second.status, 200) << second.body;
  EXPECT_NE(second.body.find(R"("liked":true)"), std::string::npos) << second.body;
  // A limit keyed by the peer would have answered 429 here, and a hash of the peer would not have
  // counted a second like. The exact count of 2 holds only while no other test in the suite likes
  // this post.
  EXPECT_NE(second.body.find(R"("like_count":2)"), std::string::npos) << second.body;
  // The first client's second like meets its own used-up bucket, although the second client was
  // let through in between.
  EXPECT_EQ(like("198.51.100.1").status, 429);
}

}  // namespace

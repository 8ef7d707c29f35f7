/*
 * Runs requests through an engine in memory, without sockets, and checks status, headers and body
 * of the answer. A matched request passes the global middleware, then that of its group, then the
 * handler; an unmatched one still passes the global middleware, while a trailing-slash redirect is
 * answered before any of it. Handlers that return their own name, together with run counters, show
 * which path a request took. Later tests build small engines of their own for aborts, exceptions
 * and logging, and the last two use a bare context.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/http/context.h"
#include "internal/http/engine.h"
#include "internal/middleware/recovery.h"

namespace {

std::string header(const http::Engine::Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<none>";
}

size_t headerCount(const http::Engine::Response& r) { return r.headers.size(); }

http::Request request(std::string method, std::string target, http::HeaderList headers = {}) {
  http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.headers = std::move(headers);
  req.peer_ip = "127.0.0.1";
  return req;
}

// Each handler answers with its own name and the decoded ":id", so a test sees which route ran.
http::HandlerFunc named(std::string name) {
  // The name is captured by copy because the handler outlives this call. A route without ":id"
  // leaves nothing after the bar, as in "health|".
  return [name](http::Context& ctx) {
    ctx.Data(200, "text/plain", name + "|" + std::string(ctx.Param("id")));
  };
}

// The route shapes of the real table, with a counting global middleware.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() : engine_(http::EngineOptions{}) {
    engine_.Use([this](http::Context& ctx) {
      // Counts before passing on, so a request is counted even when no route matches it.
      ++global_runs_;
      ctx.Next();
    });
    engine_.Root().GET("/health", named("health"), "health", false);
    http::RouterGroup api = engine_.Group("/api");
    api.POST("/auth/register", named("register"), "register");
    api.GET("/comments", named("comments"), "comments");
    api.POST("/likes", named("like"), "like");
    api.GET("/micros", named("micros"), "micros");
    // These two share their position with ":id" below, so the matcher has to prefer the literal
    // word.
    api.GET("/micros/stats", named("stats"), "stats");
    api.GET("/micros/heatmap", named("heatmap"), "heatmap");
    api.GET("/micros/:id", named("micro"), "micro");
    // Same prefix as the group above but with middleware, so group_runs_ shows which of the two
    // groups a route belongs to.
    http::RouterGroup authed = engine_.Group("/api", {[this](http::Context& ctx) {
                                               ++group_runs_;
                                               ctx.Next();
                                             }});
    authed.DELETE("/comments/:id", named("delete-comment"), "delete-comment");
    authed.PUT("/micros/:id", named("update-micro"), "update-micro");
    authed.POST("/micros/:id/like", named("like-micro"), "like-micro");
    // Gives POST a literal "stats" branch. A POST to /api/micros/stats/like enters it, finds no
    // "like" there and must go back to the ":id" branch, with "stats" as the id.
    authed.POST("/micros/stats/pin", named("pin-stats"), "pin-stats");
  }

  http::Engine engine_;
  // googletest builds a new fixture for each test, so both counters start from zero every time.
  int global_runs_ = 0;
  int group_runs_ = 0;
};

TEST_F(RouterTest, MatchesLiteralsBeforeParametersAndDecodesParameters) {
  struct Case {
    std::string name, method, target, want_body;
  };
  const Case cases[] = {
      {"health", "GET", "/health", "health|"},
      {"literal stats", "GET", "/api/micros/stats", "stats|"},
      {"literal heatmap", "GET", "/api/micros/heatmap", "heatmap|"},
      {"longer word reaches the parameter", "GET", "/api/micros/statsx", "micro|statsx"},
      {"plain id", "GET", "/api/micros/42", "micro|42"},
      {"id is decoded", "GET", "/api/micros/a%20b%3Fc", "micro|a b?c"},
      {"query is not part of the path", "GET", "/api/micros/7?x=1", "micro|7"},
      {"literal branch fails, parameter branch matches", "POST", "/api/micros/stats/like",
       "like-micro|stats"},
      {"deeper literal route", "POST", "/api/micros/stats/pin", "pin-stats|"},
      {"parameter in the middle", "POST", "/api/micros/9/like", "like-micro|9"},
      {"group route", "DELETE", "/api/comments/3", "delete-comment|3"},
      {"absolute-form target", "GET", "http://example.com/api/micros/5", "micro|5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = engine_.HandleForTest(request(c.method, c.target));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want_body);
  }
}

TEST_F(RouterTest, ChainIsGlobalThenGroupThenHandler) {
  // This route is in the group without middleware and moves only the global counter; the PUT below
  // is in the other group and moves both.
  engine_.HandleForTest(request("GET", "/api/comments"));
  EXPECT_EQ(global_runs_, 1);
  EXPECT_EQ(group_runs_, 0);
  engine_.HandleForTest(request("PUT", "/api/micros/1"));
  EXPECT_EQ(global_runs_, 2);
  EXPECT_EQ(group_runs_, 1);
}

TEST_F(RouterTest, UnmatchedRequestsAnswerPlain404AndNever405) {
  struct Case {
    std::string name, method, target;
  };
  // A path known only under another method is treated like an unknown one. "a%2Fb" is decoded
  // before the path is split, which gives the segments "a" and "b", and no GET route has that
  // shape.
  const Case cases[] = {
      {"path only known under POST", "GET", "/api/auth/register"},
      {"method without routes", "PATCH", "/api/micros/1"},
      {"unknown path", "GET", "/api/nothing"},
      {"empty parameter segment", "GET", "/api/micros//"},
      {"case matters", "GET", "/API/comments"},
      {"an encoded slash splits segments", "GET", "/api/micros/a%2Fb"},
      {"dot segments are not cleaned", "GET", "/api/../health"},
      {"repeated slashes are not cleaned", "GET", "//health"},
      {"OPTIONS has no routes", "OPTIONS", "/api/comments"},
      {"root", "GET", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = global_runs_;
    const auto r = engine_.HandleForTest(request(c.method, c.target));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found");
    EXPECT_EQ(header(r, "Content-Type"), "text/plain");
    EXPECT_EQ(global_runs_, before + 1) << "global middleware runs for unmatched requests";
  }
  // Checked once after the loop: none of the requests, even those under /api, reached the group's
  // middleware.
  EXPECT_EQ(group_runs_, 0);
}

TEST_F(RouterTest, TrailingSlashRedirectsKeepTheQueryAndRunNoMiddleware) {
  struct Case {
    std::string name, method, target;
    http::HeaderList headers;
    int want_status;
    std::string want_location;
  };
  // GET gets 301 and the other methods 307, which obliges the client to repeat the same method and
  // body. The forwarded prefix is cleaned first and stripped after: "/a/../b//c.d!e" becomes
  // "/b/c.d!e", then "/b/cde". Stripping the dots first would leave "/a" in the path. Text decoded
  // for matching is encoded again, so the space in "a b" goes back to %20.
  const Case cases[] = {
      {"GET drops the slash", "GET", "/api/comments/", {}, 301, "/api/comments"},
      {"query is kept",
       "GET",
       "/api/comments/?post_id=a&page=2",
       {},
       301,
       "/api/comments?post_id=a&page=2"},
      {"empty query adds no '?'", "GET", "/api/comments/?", {}, 301, "/api/comments"},
      {"POST answers 307", "POST", "/api/likes/", {}, 307, "/api/likes"},
      {"DELETE answers 307", "DELETE", "/api/comments/5/", {}, 307, "/api/comments/5"},
      {"parameter route", "GET", "/api/micros/12/", {}, 301, "/api/micros/12"},
      {"decoded text is escaped again", "GET", "/api/micros/a%20b/", {}, 301, "/api/micros/a%20b"},
      {"forwarded prefix",
       "GET",
       "/api/comments/",
       {{"X-Forwarded-Prefix", "/blog"}},
       301,
       "/blog/api/comments"},
      {"forwarded prefix is cleaned and stripped",
       "GET",
       "/api/comments/",
       {{"x-forwarded-prefix", "/a/../b//c.d!e"}},
       301,
       "/b/cde/api/comments"},
      {"forwarded prefix of only unsafe characters",
       "GET",
       "/api/comments/",
       {{"X-Forwarded-Prefix", "/<>"}},
       301,
       "/api/comments"},
      {"prefix that cleans to '.' is ignored",
       "POST",
       "/api/likes/",
       {{"X-Forwarded-Prefix", "."}},
       307,
       "/api/likes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = global_runs_;
    const auto r = engine_.HandleForTest(request(c.method, c.target, c.headers));
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(header(r, "Location"), c.want_location);
    EXPECT_EQ(headerCount(r), 1u) << "a redirect carries only Location";
    // The redirect is decided before the chain starts, so the counter must not move.
    EXPECT_EQ(global_runs_, before);
  }
}

TEST(Router, AddsTrailingSlashWhenOnlyTheSlashedRouteExists) {
  http::Engine engine(http::EngineOptions{});
  // The opposite direction: the slash is added to the path, ahead of the query, while the slashed
  // path itself is served directly.
  engine.Root().GET("/docs/", named("docs"), "docs");
  const auto r = engine.HandleForTest(request("GET", "/docs?v=1"));
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(header(r, "Location"), "/docs/?v=1");
  EXPECT_EQ(engine.HandleForTest(request("GET", "/docs/")).body, "docs|");
}

TEST(Router, ConnectIsNeverRedirected) {
  http::Engine engine(http::EngineOptions{});
  engine.Root().Handle("CONNECT", "/tunnel", named("tunnel"), "tunnel");
  // Under GET or POST the extra slash would lead to a redirect to /tunnel; here it has to end as a
  // plain 404.
  const auto r = engine.HandleForTest(request("CONNECT", "/tunnel/"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");
}

TEST(Router, NothingWrittenSendsTheStatusSetSoFarWithAnEmptyBody) {
  http::Engine engine(http::EngineOptions{});
  engine.Root().GET(
      "/silent", [](http::Context&) {}, "silent");
  engine.Root().GET(
      "/created", [](http::Context& ctx) { ctx.Status(201); }, "created");
  // An untouched response is sent as 200, and Status alone changes the code without adding a body
  // or requiring one.
  const auto silent = engine.HandleForTest(request("GET", "/silent"));
  EXPECT_EQ(silent.status, 200);
  EXPECT_EQ(silent.body, "");
  EXPECT_TRUE(silent.headers.empty());
  const auto created = engine.HandleForTest(request("GET", "/created"));
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, "");
}

TEST(Router, MiddlewareAnswerOnUnmatchedPathStands) {
  struct Case {
    std::string name;
    http::HandlerFunc step;
    int want_status;
    std::string want_body;
  };
  // Unmatched requests start out as 404, and the default text appears only where the status is
  // still 404 at the end. A middleware that sets 403 or 418 keeps its own status with an empty
  // body.
  const Case cases[] = {
      {"abort with status", [](http::Context& ctx) { ctx.AbortWithStatus(403); }, 403, ""},
      {"status changed, nothing written", [](http::Context& ctx) { ctx.Status(418); }, 418, ""},
      {"status kept at 404", [](http::Context& ctx) { ctx.SetHeader("X-Seen", "1"); }, 404,
       "404 page not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Engine engine(http::EngineOptions{});
    engine.Use(c.step);
    const auto r = engine.HandleForTest(request("GET", "/missing"));
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(r.body, c.want_body);
  }
}

TEST(Router, AbortStopsTheChain) {
  http::Engine engine(http::EngineOptions{});
  bool handler_ran = false;
  // The abort happens in the group's middleware, so the handler registered under it must stay
  // untouched; the flag is captured by reference to prove that.
  http::RouterGroup guarded =
      engine.Group("/g", {[](http::Context& ctx) { ctx.AbortWithError(401, "no"); }});
  guarded.GET(
      "/x", [&](http::Context&) { handler_ran = true; }, "x");
  const auto r = engine.HandleForTest(request("GET", "/g/x"));
  EXPECT_FALSE(handler_ran);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"no"})");
  EXPECT_EQ(header(r, "Content-Type"), "application/json; charset=utf-8");
}

TEST(Router, BrokenPercentEncodingIsABadRequest) {
  http::Engine engine(http::EngineOptions{});
  engine.Root().GET("/a", named("a"), "a");
  // The cases are a percent sign with no digit, with one digit, and with characters that are not
  // hexadecimal. They are answered with 400, not the 404 of an unmatched path.
  for (const char* target : {"/a%", "/a%2", "/a%zz", "/%g0"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(engine.HandleForTest(request("GET", target)).status, 400);
  }
}

TEST(Router, ThrowingHandlerAnswers500AndTheNextRequestIsServed) {
  http::Engine engine(http::EngineOptions{});
  // Recovery is added first so that everything after it runs inside its protection.
  engine.Use(middleware::Recovery(/*debug=*/true));
  engine.Use([](http::Context& ctx) {
    ctx.SetHeader("X-Before", "kept");
    ctx.Next();
  });
  engine.Root().GET(
      "/boom",
      [](http::Context& ctx) {
        // A complete answer is prepared before the throw, to show that its status, body and
        // content type are dropped while the header set by the earlier middleware stays.
        ctx.JSON(200, R"({"half":"done"})");
        throw std::runtime_error("disk on fire");
      },
      "boom");
  // Throws something that is not a std::exception, so there is no message to fetch and the answer
  // must still be 500.
  engine.Root().GET(
      "/odd", [](http::Context&) { throw 42; }, "odd");
  engine.Root().GET("/ok", named("ok"), "ok");

  // googletest allows one stderr capture at a time, so each must be collected before the next
  // begins.
  testing::internal::CaptureStderr();
  const auto boom = engine.HandleForTest(
      request("GET", "/boom", {{"Host", "h"}, {"authorization", "Bearer secret-token"}}));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "");
  EXPECT_EQ(header(boom, "Content-Type"), "<none>") << "the prepared answer is discarded";
  EXPECT_EQ(header(boom, "X-Before"), "kept");

  // rfind with position 0 tests for a prefix. The entry opens with the escape code for red and
  // closes with the five bytes of the reset code and a line feed.
  EXPECT_EQ(log.rfind("\n\n\x1b[31m", 0), 0u) << log;
  EXPECT_NE(log.find(" [Recovery] "), std::string::npos);
  // The value of the authorization header is replaced by "*", though the name was sent in lower
  // case; other headers such as Host are logged as they came.
  EXPECT_NE(log.find(" panic recovered:\nGET /boom HTTP/1.1\r\nHost: h\r\nauthorization: *\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("secret-token"), std::string::npos);
  EXPECT_NE(log.find("\ndisk on fire\n"), std::string::npos);
  EXPECT_EQ(log.substr(log.size() - 5), "\x1b[0m\n");

  testing::internal::CaptureStderr();
  EXPECT_EQ(engine.HandleForTest(request("GET", "/odd")).status, 500);
  testing::internal::GetCapturedStderr();

  // Two exceptions have passed through the same engine by now, and it must still answer normally.
  const auto ok = engine.HandleForTest(request("GET", "/ok"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok|");
}

TEST(Router, RecoveryLeavesRequestOutsideDebugMode) {
  http::Engine engine(http::EngineOptions{});
  engine.Use(middleware::Recovery(/*debug=*/false));
  engine.Root().GET(
      "/boom", [](http::Context&) { throw std::runtime_error("bad"); }, "boom");
  testing::internal::CaptureStderr();
  engine.HandleForTest(request("GET", "/boom", {{"X-Secret", "v"}}));
  const std::string log = testing::internal::GetCapturedStderr();
  // The message follows the heading directly, with no request line or headers between them, so
  // header values stay out of the log.
  EXPECT_NE(log.find(" panic recovered:\nbad\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("X-Secret"), std::string::npos);
}

TEST(Context, HeaderLookupIgnoresCaseAndTrimsSpacesAndTabs) {
  http::Request req;
  // Two spellings of one name: the lookup takes the first and trims only the outside of its value.
  // The empty header is there to be told apart from a missing one, which gives no value at all.
  req.headers = {{"x-token", " \tfirst\t "}, {"X-Token", "second"}, {"Empty", ""}};
  http::Context ctx(std::move(req), std::vector<http::HandlerFunc>{});
  EXPECT_EQ(ctx.Header("X-TOKEN").value_or("<none>"), "first");
  EXPECT_EQ(ctx.Header("empty").value_or("<none>"), "");
  EXPECT_FALSE(ctx.Header("missing").has_value());
}

TEST(Context, SetHeaderReplacesEveryEarlierValue) {
  http::Context ctx(http::Request{}, std::vector<http::HandlerFunc>{});
  // AddHeader appends even when the name is present, so two entries exist before SetHeader
  // replaces both, regardless of their letter case.
  ctx.AddHeader("Vary", "a");
  ctx.AddHeader("vary", "b");
  ctx.SetHeader("Vary", "Origin");
  ASSERT_EQ(ctx.ResponseHeaders().size(), 1u);
  EXPECT_EQ(ctx.ResponseHeaders()[0].second, "Origin");
}

}  // namespace

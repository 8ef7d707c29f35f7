/*
 * Runs the authentication and admin middleware on a bare request context, without a server or
 * routes. tokenFor signs a token, and run places the steps under test before a recording handler
 * and returns an Outcome with what that handler saw and what was written. A refusal shows as a
 * handler that did not run plus an exact status and JSON body, an acceptance as the identity found
 * in the context.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/http/context.h"
#include "internal/middleware/auth.h"
#include "internal/utils/jwt.h"

namespace {

// Must share its secret with tokenFor, or even the valid tokens would be refused.
const utils::JWTManager kJWT = utils::NewJWTManager("middleware-secret", 1);

// A negative `hours` gives a correctly signed token that is already past its expiry.
std::string tokenFor(uint64_t id, const std::string& name, const std::string& role,
                     int64_t hours = 1) {
  auto token = utils::NewJWTManager("middleware-secret", hours).GenerateToken(id, name, role);
  // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is only recorded
  // and value_or supplies a fallback.
  EXPECT_TRUE(token.has_value());
  return token.value_or("");
}

struct Outcome {
  bool handler_ran = false;
  // 0 means that no response was written.
  int status = 0;
  std::string body;
  std::pair<uint64_t, bool> user_id;
  std::string role;
  std::string username;
};

// Runs the given steps and a final handler on a bare context carrying `authorization`.
Outcome run(std::vector<http::HandlerFunc> steps, std::optional<std::string> authorization) {
  http::Request req;
  req.method = "GET";
  req.path = "/api/auth/profile";
  // nullopt leaves the header out altogether, while an empty string sends it with an empty value.
  if (authorization) req.headers.emplace_back("authorization", *authorization);
  Outcome out;
  // Capturing `out` by reference works because the context and its steps end with this call. The
  // handler writes no response, so a chain that passes leaves the status at 0.
  steps.push_back([&out](http::Context& ctx) {
    out.handler_ran = true;
    out.user_id = middleware::GetUserID(ctx);
    out.role = middleware::GetRole(ctx);
    if (const auto* v = ctx.Get("username")) out.username = std::get<std::string>(*v);
  });
  http::Context ctx(std::move(req), std::move(steps));
  ctx.Next();
  out.status = ctx.Written() ? ctx.StatusCode() : 0;
  out.body = ctx.ResponseBody();
  return out;
}

TEST(AuthMiddleware, RefusalsAndAcceptance) {
  const std::string valid = tokenFor(9, "carol", "user");
  const std::string expired = tokenFor(9, "carol", "user", -1);
  struct Case {
    std::string name;
    std::optional<std::string> header;
    std::string want_body;  // "" means the handler runs
  };
  const std::string kRequired = R"({"error":"authorization header is required"})";
  const std::string kFormat = R"({"error":"invalid authorization header format"})";
  const std::string kInvalid = R"({"error":"invalid token"})";
  // A missing or empty header is reported first, then a wrong scheme, then a bad token. The scheme
  // is case-sensitive and ends with exactly one space: a second space counts as part of the token,
  // which makes it invalid and not a format error.
  const Case cases[] = {
      {"no header", std::nullopt, kRequired},
      {"empty header", "", kRequired},
      {"Bearer alone", "Bearer", kFormat},
      {"Basic credentials", "Basic dXNlcjpwYXNz", kFormat},
      {"lower-case scheme", "bearer " + valid, kFormat},
      {"tab instead of space", "Bearer\t" + valid, kFormat},
      {"token without scheme", valid, kFormat},
      {"two spaces", "Bearer  " + valid, kInvalid},
      {"trailing words", "Bearer " + valid + " extra", kInvalid},
      {"garbage token", "Bearer abc.def.ghi", kInvalid},
      {"expired token", "Bearer " + expired, R"({"error":"token has expired"})"},
      {"valid token", "Bearer " + valid, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = run({middleware::AuthMiddleware(kJWT)}, c.header);
    if (c.want_body.empty()) {
      EXPECT_TRUE(out.handler_ran);
      EXPECT_EQ(out.status, 0);
      EXPECT_EQ(out.user_id, (std::pair<uint64_t, bool>{9, true}));
      EXPECT_EQ(out.username, "carol");
      EXPECT_EQ(out.role, "user");
    } else {
      EXPECT_FALSE(out.handler_ran);
      EXPECT_EQ(out.status, 401);
      EXPECT_EQ(out.body, c.want_body);
    }
  }
}

// The row name doubles as the role in the token, so "Admin" shows that case matters. The last row
// leaves out AuthMiddleware, so no role reaches the context and the answer is still 403.
TEST(AdminMiddleware, PassesOnlyTheExactAdminRole) {
  struct Case {
    std::string name;
    std::vector<http::HandlerFunc> steps;
    bool want_pass;
  };
  const Case cases[] = {
      {"admin", {middleware::AuthMiddleware(kJWT), middleware::AdminMiddleware()}, true},
      {"Admin", {middleware::AuthMiddleware(kJWT), middleware::AdminMiddleware()}, false},
      {"user", {middleware::AuthMiddleware(kJWT), middleware::AdminMiddleware()}, false},
      {"", {middleware::AuthMiddleware(kJWT), middleware::AdminMiddleware()}, false},
      {"no role in the context", {middleware::AdminMiddleware()}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = run(c.steps, "Bearer " + tokenFor(1, "root", c.name));
    EXPECT_EQ(out.handler_ran, c.want_pass);
    if (!c.want_pass) {
      EXPECT_EQ(out.status, 403);
      EXPECT_EQ(out.body, R"({"error":"admin permission required"})");
    }
  }
}

// No middleware runs, so the valid token goes unread. The flag tells an absent ID from a real ID
// of 0.
TEST(GetUserID, AbsentKeyGivesZeroAndFalse) {
  Outcome out = run({}, "Bearer " + tokenFor(5, "dave", "admin"));
  EXPECT_TRUE(out.handler_ran);
  EXPECT_EQ(out.user_id, (std::pair<uint64_t, bool>{0, false}));
  EXPECT_EQ(out.role, "");
}

}  // namespace

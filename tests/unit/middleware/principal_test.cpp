/*
 * Checks whom a handler sees as the caller, with and without the authentication step ahead of it.
 * Each table row signs a token for user 12 with its own role and sends it through a chain whose
 * last step records the context. The test then compares the recorded principal with the row.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/handlers/answers.h"
#include "internal/http/context.h"
#include "internal/middleware/auth.h"
#include "internal/utils/jwt.h"

namespace {

const utils::JWTManager kJWT = utils::NewJWTManager("principal-secret", 1);

struct Seen {
  bool ran = false;
  std::optional<http::Principal> caller;  // what Caller() pointed at, if anything
  http::Principal handler_view;           // what CallerOf gives a handler
};

// Runs `steps` and a last step that records what the context holds about the caller.
Seen run(std::vector<http::HandlerFunc> steps, const std::string& role) {
  http::Request req;
  req.method = "GET";
  req.path = "/api/auth/profile";
  auto token = kJWT.GenerateToken(12, "erin", role);
  // A non-fatal check, since ASSERT cannot be used in a function that returns a value. The empty
  // fallback lets the chain run even when signing fails.
  EXPECT_TRUE(token.has_value());
  req.headers.emplace_back("Authorization", "Bearer " + token.value_or(""));
  Seen seen;
  steps.push_back([&seen](http::Context& ctx) {
    seen.ran = true;
    // Copied by value, because the context that the pointer leads into is gone once run returns.
    if (const http::Principal* p = ctx.Caller()) seen.caller = *p;
    seen.handler_view = handlers::CallerOf(ctx);
  });
  http::Context ctx(std::move(req), std::move(steps));
  ctx.Next();
  return seen;
}

TEST(Principal, SetByTheAuthStepAndAbsentWithoutIt) {
  struct Case {
    std::string name;
    bool with_step;
    std::string role;
    bool want_caller, want_admin;
  };
  const Case cases[] = {
      {"user behind the step", true, "user", true, false},
      {"admin behind the step", true, "admin", true, true},
      {"role differing in case", true, "Admin", true, false},
      {"empty role", true, "", true, false},
      {"no step, admin token", false, "admin", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<http::HandlerFunc> steps;
    if (c.with_step) steps.push_back(middleware::AuthMiddleware(kJWT));
    const Seen seen = run(std::move(steps), c.role);
    // Checked first: a chain that stopped early would leave Seen at its defaults, which look just
    // like the anonymous caller expected without the step.
    ASSERT_TRUE(seen.ran);
    ASSERT_EQ(seen.caller.has_value(), c.want_caller);
    const http::Principal& view = seen.handler_view;
    EXPECT_EQ(view.IsAdmin(), c.want_admin);
    if (c.want_caller) {
      EXPECT_EQ(seen.caller->ID, 12u);
      EXPECT_EQ(seen.caller->Username, "erin");
      EXPECT_EQ(seen.caller->Role, c.role);
      EXPECT_EQ(view.ID, 12u);
      EXPECT_EQ(view.Role, c.role);
    } else {
      // A handler reached without the step sees an anonymous caller, whatever the header says.
      EXPECT_EQ(view.ID, 0u);
      EXPECT_EQ(view.Username, "");
      EXPECT_EQ(view.Role, "");
    }
  }
}

}  // namespace

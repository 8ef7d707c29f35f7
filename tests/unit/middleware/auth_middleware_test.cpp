/*
 * Runs the authentication and administrator steps on a bare context, with no engine or routing,
 * and checks who gets through and what a refused request receives. tokenFor signs the tokens, and
 * run puts a recording handler behind the steps and returns what it saw as an Outcome. The last
 * test also gives the steps a FakeAccounts look-up, so that the stored role can be told from the
 * one in the token and the look-ups can be counted.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/http/context.h"
#include "internal/middleware/auth.h"
#include "internal/utils/jwt.h"

namespace {

// Checks the tokens that tokenFor signs; change the secret here and there together, or the
// acceptance cases turn into refusals.
const utils::JWTManager kJWT = utils::NewJWTManager("middleware-secret", 1);

// Builds a new manager for each call so that the lifetime can differ from kJWT's: with hours = -1
// the token is correctly signed but already expired. A failed generation is recorded as a test
// failure and yields an empty string.
std::string tokenFor(uint64_t id, const std::string& name, const std::string& role,
                     int64_t hours = 1) {
  auto token = utils::NewJWTManager("middleware-secret", hours).GenerateToken(id, name, role);
  EXPECT_TRUE(token.has_value());
  return token.value_or("");
}

struct Outcome {
  bool handler_ran = false;
  // Stays 0 when no response was written, which the tests read as a request that reached the
  // handler.
  int status = 0;
  std::string body;
  std::pair<uint64_t, bool> user_id;
  std::string role;
  std::string username;
};

// Runs the given steps and a final handler on a bare context carrying `authorization`.
Outcome run(std::vector<http::HandlerFunc> steps, std::optional<std::string> authorization,
            const std::string& method = "GET") {
  http::Request req;
  req.method = method;
  req.path = "/api/auth/profile";
  // No value leaves the header out, while an empty string adds a header with an empty value; the
  // tests use both.
  if (authorization) req.headers.emplace_back("authorization", *authorization);
  Outcome out;
  // Goes last, so it runs only if the steps before it pass the request on. It writes no response,
  // so a status in the outcome comes from the steps.
  steps.push_back([&out](http::Context& ctx) {
    out.handler_ran = true;
    if (const http::Principal* caller = ctx.Caller()) {
      out.user_id = {caller->ID, true};
      out.role = caller->Role;
      out.username = caller->Username;
    }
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
  // After "Bearer" and one space, the rest is taken as the token as it stands. Two spaces
  // therefore leave a token that starts with a space, and trailing words become part of it; both
  // are refused as an invalid token, not as a bad format.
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

TEST(AdminMiddleware, PassesOnlyTheExactAdminRole) {
  struct Case {
    // Doubles as the role put into the token, so "Admin" tests the spelling with a capital and the
    // unnamed case an empty role.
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

// A stored account for the look-up of the steps, and how often it was asked.
struct FakeAccounts {
  std::optional<middleware::AccountState> stored;
  bool fails = false;
  int calls = 0;

  // The returned function keeps a pointer to this object, which must stay in place and outlive the
  // steps. Look-ups given to two steps share one count.
  middleware::AccountLookup lookup() {
    return [this](uint64_t,
                  std::source_location) -> utils::Result<std::optional<middleware::AccountState>> {
      ++calls;
      if (fails) return std::unexpected(utils::Error::Invalid("disk on fire"));
      return stored;
    };
  }
};

// Writes and administrator steps re-read the account; reads and id 0 never do.
TEST(AccountCheck, WritesAndAdministrationTakeTheStoredAccount) {
  const std::string token = tokenFor(7, "erin", "admin");
  // The epochs in the table are relative to the token's own issue time: issued + 1 refuses the
  // token, while an epoch equal to issued still accepts it.
  const int64_t issued = *kJWT.ParseToken(token)->GetIssuedAt();
  using State = middleware::AccountState;
  struct Case {
    std::string name;
    std::string method;
    bool admin_step;
    std::optional<State> stored;
    bool fails;
    int want_status;  // 0: the handler runs
    std::string want_role;
    int want_calls;
  };
  const std::string kInvalid = R"({"error":"invalid token"})";
  // A failed look-up in the first step drops the role but lets the request go on. The
  // administrator step then asks again, so a failing administrator write counts 2 and ends in 500.
  // After a successful first look-up the second step does not ask, and the count stays 1.
  const Case cases[] = {
      {"read trusts the token", "GET", false, std::nullopt, false, 0, "admin", 0},
      {"write takes the stored role", "POST", false, State{"user", {}}, false, 0, "user", 1},
      {"write by a deleted account", "DELETE", false, std::nullopt, false, 401, "", 1},
      {"token older than the epoch", "PUT", false, State{"admin", issued + 1}, false, 401, "", 1},
      {"token of the epoch's second", "PUT", false, State{"admin", issued}, false, 0, "admin", 1},
      {"failed look-up: no role, the handler answers", "POST", false, State{"admin", {}}, true, 0,
       "", 1},
      {"administrator read, failed look-up", "GET", true, State{"admin", {}}, true, 500, "", 1},
      {"administrator write, failed twice", "PUT", true, State{"admin", {}}, true, 500, "", 2},
      {"administrator read, demoted", "GET", true, State{"user", {}}, false, 403, "", 1},
      {"administrator read, deleted", "GET", true, std::nullopt, false, 401, "", 1},
      {"administrator read, ended", "GET", true, State{"admin", issued + 5}, false, 401, "", 1},
      {"administrator write, one look-up", "PUT", true, State{"admin", {}}, false, 0, "admin", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAccounts accounts{c.stored, c.fails};
    std::vector<http::HandlerFunc> steps = {middleware::AuthMiddleware(kJWT, accounts.lookup())};
    if (c.admin_step) steps.push_back(middleware::AdminMiddleware(accounts.lookup()));
    Outcome out = run(steps, "Bearer " + token, c.method);
    EXPECT_EQ(accounts.calls, c.want_calls);
    EXPECT_EQ(out.status, c.want_status) << out.body;
    EXPECT_EQ(out.handler_ran, c.want_status == 0);
    if (c.want_status == 0) {
      EXPECT_EQ(out.role, c.want_role);
    } else if (c.want_status == 401) {
      EXPECT_EQ(out.body, kInvalid);
    } else if (c.want_status == 500) {
      EXPECT_EQ(out.body, R"({"error":"database error"})");
    }
  }

  // A token of id 0 names no account: no look-up, no role, the handler answers for it.
  FakeAccounts none{State{"admin", {}}};
  Outcome zero = run({middleware::AuthMiddleware(kJWT, none.lookup())},
                     "Bearer " + tokenFor(0, "x", "admin"), "POST");
  EXPECT_TRUE(zero.handler_ran);
  EXPECT_EQ(zero.role, "");
  EXPECT_EQ(none.calls, 0);
}

}  // namespace

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/json/writer.h"
#include "internal/utils/jwt.h"
#include "tests/e2e/harness.h"

namespace {

using e2e::Bearer;
using e2e::Headers;
using e2e::Response;

constexpr char kSecret[] = "e2e-secret";  // the harness's JWT_SECRET

std::string registerBody(const std::string& username, const std::string& email,
                         const std::string& password = "secret123") {
  return R"({"username":")" + username + R"(","email":")" + email + R"(","password":")" + password +
         R"("})";
}

std::string loginBody(const std::string& username, const std::string& password) {
  return R"({"username":")" + username + R"(","password":")" + password + R"("})";
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A correctly signed token for `id` whose lifetime is `hours` (negative: already expired).
std::string tokenFor(uint64_t id, int64_t hours = 1) {
  return utils::NewJWTManager(kSecret, hours).GenerateToken(id, "whoever", "user").value();
}

// The stored record as the endpoints write it.
std::string userJSON(const Response& r, std::initializer_list<std::string_view> path) {
  auto doc = e2e::ParseJSON(r.body);
  const json::Value* user = e2e::Path(doc, path);
  if (!user) return "";
  auto field = [&](std::string_view key) {
    const json::Value* v = e2e::Member(*user, key);
    return v ? v->text : std::string("<missing>");
  };
  return R"({"id":)" + field("id") + R"(,"created_at":")" + field("created_at") +
         R"(","updated_at":")" + field("updated_at") + R"(","username":")" + field("username") +
         R"(","email":")" + field("email") + R"(","nickname":")" + field("nickname") +
         R"(","avatar":")" + field("avatar") + R"(","role":")" + field("role") + R"(","bio":")" +
         field("bio") + R"("})";
}

class AuthTest : public e2e::ServerTest {
 protected:
  void SetUp() override {
    e2e::ServerTest::SetUp();
    if (HasFatalFailure()) return;
    alice_ = e2e::Register(server_, "Alice");  // e-mail Alice@example.com, password secret123
  }

  e2e::Account alice_;
};

TEST_F(AuthTest, FailureAnswers) {
  const std::string valid = alice_.token;
  const std::string expired = tokenFor(alice_.id, -1);
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    Headers headers;
    int want_status;
    std::string want_error;
  };
  const Case cases[] = {
      {"register: empty body", "POST", "/api/auth/register", "", {}, 400, "EOF"},
      {"register: two broken rules",
       "POST",
       "/api/auth/register",
       R"({"username":"ab","email":"","password":"secret123"})",
       {},
       400,
       "Key: 'RegisterRequest.Username' Error:Field validation for 'Username' failed on the "
       "'min' tag\nKey: 'RegisterRequest.Email' Error:Field validation for 'Email' failed on "
       "the 'required' tag"},
      {"register: user name taken",
       "POST",
       "/api/auth/register",
       registerBody("Alice", "other@example.com"),
       {},
       409,
       "username already exists"},
      {"register: name and e-mail taken",
       "POST",
       "/api/auth/register",
       registerBody("Alice", "Alice@example.com"),
       {},
       409,
       "username already exists"},
      {"register: e-mail taken",
       "POST",
       "/api/auth/register",
       registerBody("Alicia", "Alice@example.com"),
       {},
       409,
       "email already exists"},
      {"register: 75-byte password",
       "POST",
       "/api/auth/register",
       registerBody("wide", "wide@example.com", repeat("\u4e2d", 25)),
       {},
       500,
       "failed to hash password"},
      {"login: empty body", "POST", "/api/auth/login", "", {}, 400, "EOF"},
      {"login: no password",
       "POST",
       "/api/auth/login",
       R"({"username":"Alice"})",
       {},
       400,
       "Key: 'LoginRequest.Password' Error:Field validation for 'Password' failed on the "
       "'required' tag"},
      {"login: unknown name",
       "POST",
       "/api/auth/login",
       loginBody("nobody", "secret123"),
       {},
       401,
       "invalid credentials"},
      {"login: wrong password",
       "POST",
       "/api/auth/login",
       loginBody("Alice", "secret124"),
       {},
       401,
       "invalid credentials"},
      {"login: name in other case",
       "POST",
       "/api/auth/login",
       loginBody("ALICE", "secret123"),
       {},
       401,
       "invalid credentials"},
      {"me: no header", "GET", "/api/auth/me", "", {}, 401, "no token provided"},
      {"me: Bearer and a space only",
       "GET",
       "/api/auth/me",
       "",
       {{"Authorization", "Bearer "}},
       401,
       "invalid token format"},
      {"me: lower-case bearer",
       "GET",
       "/api/auth/me",
       "",
       {{"Authorization", "bearer " + valid}},
       401,
       "invalid token format"},
      {"me: garbage token",
       "GET",
       "/api/auth/me",
       "",
       {{"Authorization", "Bearer x.y.z"}},
       401,
       "invalid token"},
      {"me: expired token", "GET", "/api/auth/me", "", Bearer(expired), 401, "invalid token"},
      {"profile: no header",
       "GET",
       "/api/auth/profile",
       "",
       {},
       401,
       "authorization header is required"},
      {"profile: Bearer alone",
       "GET",
       "/api/auth/profile",
       "",
       {{"Authorization", "Bearer"}},
       401,
       "invalid authorization header format"},
      {"profile: Basic credentials",
       "GET",
       "/api/auth/profile",
       "",
       {{"Authorization", "Basic YWxpY2U6c2VjcmV0"}},
       401,
       "invalid authorization header format"},
      {"profile: lower-case bearer",
       "GET",
       "/api/auth/profile",
       "",
       {{"Authorization", "bearer " + valid}},
       401,
       "invalid authorization header format"},
      {"profile: two spaces",
       "GET",
       "/api/auth/profile",
       "",
       {{"Authorization", "Bearer  " + valid}},
       401,
       "invalid token"},
      {"profile: token and more text",
       "GET",
       "/api/auth/profile",
       "",
       {{"Authorization", "Bearer " + valid + " more"}},
       401,
       "invalid token"},
      {"profile: expired token", "GET", "/api/auth/profile", "", Bearer(expired), 401,
       "token has expired"},
      {"update: no token",
       "PUT",
       "/api/auth/profile",
       "{}",
       {},
       401,
       "authorization header is required"},
      {"update: body not JSON", "PUT", "/api/auth/profile", R"({"bio" 1})", Bearer(valid), 400,
       "invalid character '1' after object key"},
      {"update: body cut short", "PUT", "/api/auth/profile", R"({"bio":)", Bearer(valid), 400,
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = server_.Do(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.want_status);
    std::string want = "{\"error\":";
    json::AppendString(want, c.want_error);
    want += "}";
    EXPECT_EQ(r.body, want);
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json; charset=utf-8");
  }
  // Nothing above created an account.
  EXPECT_EQ(
      e2e::QueryScalar(server_.DbPath(), "SELECT COUNT(*) FROM users WHERE username != 'admin'"),
      "1");
}

TEST_F(AuthTest, TheThreeSuccessShapes) {
  Response reg = server_.Post("/api/auth/register", registerBody("bob", "bob@example.com"));
  ASSERT_EQ(reg.status, 201) << reg.body;
  const std::string token = e2e::Text(reg.body, {"token"});
  const std::string id = e2e::Text(reg.body, {"user", "id"});
  const std::string created = e2e::Text(reg.body, {"user", "created_at"});
  const std::string record = R"({"id":)" + id + R"(,"created_at":")" + created +
                             R"(","updated_at":")" + created +
                             R"(","username":"bob","email":"bob@example.com","nickname":"",)"
                             R"("avatar":"","role":"user","bio":""})";
  EXPECT_EQ(reg.body, R"({"token":")" + token + R"(","user":)" + record + "}");
  EXPECT_EQ(reg.body.find("password"), std::string::npos);
  EXPECT_EQ(reg.body.find("deleted_at"), std::string::npos);

  // The token works at once, on the protected and the public route.
  Response profile = server_.Get("/api/auth/profile", Bearer(token));
  EXPECT_EQ(profile.status, 200);
  EXPECT_EQ(profile.body, record);
  Response me = server_.Get("/api/auth/me", Bearer(token));
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body, R"({"user":)" + record + "}");

  Response login = server_.Post("/api/auth/login", loginBody("bob", "secret123"));
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string login_token = e2e::Text(login.body, {"token"});
  EXPECT_EQ(login.body, R"({"token":")" + login_token + R"(","user":)" + record + "}");
  EXPECT_EQ(server_.Get("/api/auth/profile", Bearer(login_token)).body, record);

  // The stored password is a bcrypt hash, never the password.
  const std::string stored =
      e2e::QueryScalar(server_.DbPath(), "SELECT password FROM users WHERE id = " + id);
  EXPECT_EQ(stored.size(), 60u);
  EXPECT_EQ(stored.substr(0, 7), "$2a$10$");
}

TEST_F(AuthTest, NamesAreCaseSensitiveAndLoginTakesAnEmailAddress) {
  e2e::Account lower = e2e::Register(server_, "alice");
  EXPECT_NE(lower.id, alice_.id);
  EXPECT_EQ(e2e::Login(server_, "Alice", "secret123").id, alice_.id);
  EXPECT_EQ(e2e::Login(server_, "alice", "secret123").id, lower.id);
  EXPECT_EQ(e2e::Login(server_, "alice@example.com", "secret123").id, lower.id);
  EXPECT_EQ(e2e::Login(server_, "Alice@example.com", "secret123").id, alice_.id);
  EXPECT_EQ(server_.Post("/api/auth/login", loginBody("ALICE", "secret123")).status, 401);

  // A text that is one account's user name and another's e-mail address logs into the older.
  Response first = server_.Post("/api/auth/register",
                                registerBody("carol@example.com", "c1@example.com", "carolpw1"));
  ASSERT_EQ(first.status, 201) << first.body;
  Response second =
      server_.Post("/api/auth/register", registerBody("dave", "carol@example.com", "davepw12"));
  ASSERT_EQ(second.status, 201) << second.body;
  EXPECT_EQ(e2e::Login(server_, "carol@example.com", "carolpw1").id,
            std::stoull(e2e::Text(first.body, {"user", "id"})));
  EXPECT_EQ(server_.Post("/api/auth/login", loginBody("carol@example.com", "davepw12")).status,
            401);
}

TEST_F(AuthTest, PasswordOf72BytesRegistersAndLogsIn) {
  const std::string password = repeat("\u4e2d", 24);  // 24 characters, 72 bytes
  Response r =
      server_.Post("/api/auth/register", registerBody("wide", "wide@example.com", password));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(e2e::Login(server_, "wide", password).id,
            std::stoull(e2e::Text(r.body, {"user", "id"})));
}

TEST_F(AuthTest, SoftDeletedAccount) {
  const std::string hash = e2e::QueryScalar(
      server_.DbPath(), "SELECT password FROM users WHERE id = " + std::to_string(alice_.id));
  e2e::ExecSQL(server_.DbPath(),
               "UPDATE users SET deleted_at = '2024-01-01 00:00:00+00:00' WHERE id = " +
                   std::to_string(alice_.id));

  Response me = server_.Get("/api/auth/me", Bearer(alice_.token));
  EXPECT_EQ(me.status, 404);
  EXPECT_EQ(me.body, R"({"error":"user not found"})");
  // The middleware trusts the token; the handler finds no account.
  Response profile = server_.Get("/api/auth/profile", Bearer(alice_.token));
  EXPECT_EQ(profile.status, 404);
  EXPECT_EQ(profile.body, R"({"error":"user not found"})");

  Response login = server_.Post("/api/auth/login", loginBody("Alice", "secret123"));
  EXPECT_EQ(login.status, 401);
  EXPECT_EQ(login.body, R"({"error":"invalid credentials"})");

  // The look-ups skip the deleted row, but its name and address stay taken in the index.
  for (const auto& body :
       {registerBody("Alice", "fresh@example.com"), registerBody("Fresh", "Alice@example.com")}) {
    SCOPED_TRACE(body);
    Response again = server_.Post("/api/auth/register", body);
    EXPECT_EQ(again.status, 500);
    EXPECT_EQ(again.body, R"({"error":"failed to create user"})");
  }

  // An update of a deleted account is a write: its token is refused and nothing changes.
  Response update =
      server_.Do("PUT", "/api/auth/profile", R"({"bio":"ghost"})", Bearer(alice_.token));
  EXPECT_EQ(update.status, 401);
  EXPECT_EQ(update.body, R"({"error":"invalid token"})");
  EXPECT_EQ(e2e::QueryScalar(server_.DbPath(),
                             "SELECT bio FROM users WHERE id = " + std::to_string(alice_.id)),
            "");
  EXPECT_EQ(e2e::QueryScalar(server_.DbPath(),
                             "SELECT password FROM users WHERE id = " + std::to_string(alice_.id)),
            hash);
}

TEST_F(AuthTest, ProfileUpdateWritesOnlyNonEmptyFields) {
  const Headers auth = Bearer(alice_.token);
  const std::string long_bio = repeat("\u00e9", 1000);
  Response first = server_.Do("PUT", "/api/auth/profile",
                              R"({"nickname":"Al","avatar":"https://x.test/a.png","bio":")" +
                                  long_bio + R"(","role":"admin","username":"mallory"})",
                              auth);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(e2e::Text(first.body, {"nickname"}), "Al");
  EXPECT_EQ(e2e::Text(first.body, {"avatar"}), "https://x.test/a.png");
  EXPECT_EQ(e2e::Text(first.body, {"bio"}), long_bio);
  EXPECT_EQ(e2e::Text(first.body, {"role"}), "user");
  EXPECT_EQ(e2e::Text(first.body, {"username"}), "Alice");
  EXPECT_EQ(first.body, server_.Get("/api/auth/profile", auth).body);

  struct Case {
    std::string name;
    std::string body;
    std::string want_nickname;
  };
  const Case cases[] = {
      {"empty nickname keeps the old one", R"({"nickname":""})", "Al"},
      {"null keeps the old one", R"({"nickname":null,"bio":null})", "Al"},
      {"empty object", "{}", "Al"},
      {"key in capitals", R"({"NICKNAME":"Big Al"})", "Big Al"},
  };
  std::string previous = first.body;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = server_.Do("PUT", "/api/auth/profile", c.body, auth);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(e2e::Text(r.body, {"nickname"}), c.want_nickname);
    EXPECT_EQ(e2e::Text(r.body, {"avatar"}), "https://x.test/a.png");
    EXPECT_EQ(e2e::Text(r.body, {"bio"}), long_bio);
    EXPECT_EQ(e2e::Text(r.body, {"created_at"}), e2e::Text(previous, {"created_at"}));
    EXPECT_NE(e2e::Text(r.body, {"updated_at"}), e2e::Text(previous, {"updated_at"}));
    EXPECT_EQ(userJSON(r, {}), r.body);
    previous = r.body;
  }
}

}  // namespace

/*
 * Drives the account routes of a running server over HTTP: registration, login, the public `me`
 * route and the protected profile route. The fixture registers one account, Alice, before each
 * test, and the tests then send requests with her token or credentials and compare the answers,
 * often byte for byte. Where the HTTP answer does not show enough, the tests read the server's
 * database directly, and they write to it to set up states the routes would refuse or do not offer
 * here, such as a case twin or a soft-deleted row. The row counts they expect rely on a database
 * that starts without other accounts.
 */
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

// Has to equal the secret the server signs with. With another value the expired token below would
// fail on its signature, and the profile route would not get as far as answering "token has
// expired".
constexpr char kSecret[] = "e2e-secret";  // the harness's JWT_SECRET

// Splices the arguments in without escaping, so they must already be valid inside a JSON string. A
// caller can use that to send an escape: the C++ literal "Mal\\nlory" reaches the server as a
// backslash and an n, which JSON decodes to a line break.
std::string registerBody(const std::string& username, const std::string& email,
                         const std::string& password = "secret123") {
  return R"({"username":")" + username + R"(","email":")" + email + R"(","password":")" + password +
         R"("})";
}

// The "username" key also carries an e-mail address when a test logs in by address. As in
// registerBody, nothing is escaped.
std::string loginBody(const std::string& username, const std::string& password) {
  return R"({"username":")" + username + R"(","password":")" + password + R"("})";
}

// The count is of copies, not bytes: 25 copies of a character that takes three bytes in UTF-8 give
// 75 bytes. Zero or a negative count gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A correctly signed token for `id` whose lifetime is `hours` (negative: already expired).
std::string tokenFor(uint64_t id, int64_t hours = 1) {
  // The name in the token matches no account of these tests.
  return utils::NewJWTManager(kSecret, hours).GenerateToken(id, "whoever", "user").value();
}

// The stored record as the endpoints write it.
std::string userJSON(const Response& r, std::initializer_list<std::string_view> path) {
  // Rebuilds the JSON text from the parsed fields in one fixed key order, so comparing it with a
  // raw body also catches a reordered, missing or additional key. An empty path takes the whole
  // document as the record. Values are put back unescaped, so the comparison only holds for
  // records whose texts need no JSON escapes.
  auto doc = e2e::ParseJSON(r.body);
  const json::Value* user = e2e::Path(doc, path);
  if (!user) return "";
  // A missing key becomes a visible marker instead of an empty text, which would look the same as
  // a field that is present but empty.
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

// Gives each test a server with one ordinary account. Her name begins with a capital so that tests
// can tell an exact match from one that ignores case.
class AuthTest : public e2e::ServerTest {
 protected:
  void SetUp() override {
    e2e::ServerTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before a request goes to a server that may not have started.
    if (HasFatalFailure()) return;
    alice_ = e2e::Register(server_, "Alice");  // e-mail Alice@example.com, password secret123
  }

  e2e::Account alice_;
};

// Pins the exact error text of each refusal. The two token routes word theirs differently: for an
// expired token `me` answers "invalid token" and the profile route "token has expired", so the
// messages cannot be merged without breaking clients that read them.
TEST_F(AuthTest, FailureAnswers) {
  const std::string valid = alice_.token;
  // Signed with the right key and issued for an existing account, so its lifetime, which ended an
  // hour ago, is the only ground for refusing it.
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
  // Some rows fix the order of checks. When name and e-mail are both taken, the name is reported.
  // A body that breaks two rules gets both messages, joined by a line break. An unknown name and a
  // wrong password get the same answer, so a login does not reveal which names exist. On the
  // profile route a second space or trailing text passes the header format check and fails later,
  // as an invalid token.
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
    // Writes the text as a quoted JSON string with its escapes; the two-rule message contains a
    // line break that cannot stand raw in the body.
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

// Registration and login answer with a token beside the user, `me` with the user alone under a
// "user" key, and the profile route with the bare record.
TEST_F(AuthTest, TheThreeSuccessShapes) {
  Response reg = server_.Post("/api/auth/register", registerBody("bob", "bob@example.com"));
  ASSERT_EQ(reg.status, 201) << reg.body;
  const std::string token = e2e::Text(reg.body, {"token"});
  const std::string id = e2e::Text(reg.body, {"user", "id"});
  const std::string created = e2e::Text(reg.body, {"user", "created_at"});
  // The id and the time are known only from the answer, so they are copied from it. Using the
  // creation time for both stamps also asserts that a new account has equal "created_at" and
  // "updated_at".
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
  // Expecting the same record as at registration means that a login must not move "updated_at".
  EXPECT_EQ(login.body, R"({"token":")" + login_token + R"(","user":)" + record + "}");
  EXPECT_EQ(server_.Get("/api/auth/profile", Bearer(login_token)).body, record);

  // The stored password is a bcrypt hash, never the password.
  const std::string stored =
      e2e::QueryScalar(server_.DbPath(), "SELECT password FROM users WHERE id = " + id);
  // A bcrypt string has 60 characters: 7 for the version and cost prefix, 22 for the salt and 31
  // for the hash. The prefix checked next fixes the cost at 10.
  EXPECT_EQ(stored.size(), 60u);
  EXPECT_EQ(stored.substr(0, 7), "$2a$10$");
}

// One person, one name: a registration whose user name or address differs from a live
// account's only in letter case (or fullwidth forms) is refused with the usual 409, and an
// e-mail login ignores case. Twins stored before keep logging in with their own spelling.
TEST_F(AuthTest, CaseTwinsAreRefusedAndEmailLoginIgnoresCase) {
  struct Case {
    std::string username, email, error;
  };
  // Each row clashes in one field only: the first two use free addresses, the last two a free user
  // name. The error therefore shows which comparison ignored case.
  const Case cases[] = {
      {"alice", "other1@example.com", "username already exists"},
      {"ALICE", "other2@example.com", "username already exists"},
      {"someone", "alice@EXAMPLE.com", "email already exists"},
      {"someone", "ALICE@example.com", "email already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.username + " " + c.email);
    Response r = server_.Post("/api/auth/register", registerBody(c.username, c.email, "pw1234"));
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(e2e::Text(r.body, {"error"}), c.error);
  }
  // Only Alice's row exists, so none of the refused requests left one behind.
  EXPECT_EQ(e2e::QueryScalar(server_.DbPath(), "SELECT count(*) FROM users"), "1");

  // Login: the user name is exact, the address any case.
  EXPECT_EQ(e2e::Login(server_, "Alice", "secret123").id, alice_.id);
  EXPECT_EQ(e2e::Login(server_, "Alice@example.com", "secret123").id, alice_.id);
  EXPECT_EQ(e2e::Login(server_, "ALICE@EXAMPLE.COM", "secret123").id, alice_.id);
  EXPECT_EQ(server_.Post("/api/auth/login", loginBody("ALICE", "secret123")).status, 401);

  // A twin stored before the rule: each spelling logs into its own account.
  const std::string hash = e2e::QueryScalar(
      server_.DbPath(), "SELECT password FROM users WHERE id = " + std::to_string(alice_.id));
  // Inserted directly because the register route would answer 409. The twin gets Alice's hash and
  // so the same password, which leaves the spelling as the only thing that can decide which
  // account a login reaches.
  e2e::ExecSQL(server_.DbPath(),
               "INSERT INTO users (username, email, password, role) VALUES ('alice', "
               "'alice@example.com', '" +
                   hash + "', 'user')");
  const uint64_t twin = std::stoull(
      e2e::QueryScalar(server_.DbPath(), "SELECT id FROM users WHERE username = 'alice'"));
  EXPECT_EQ(e2e::Login(server_, "alice", "secret123").id, twin);
  EXPECT_EQ(e2e::Login(server_, "alice@example.com", "secret123").id, twin);
  // With both rows present an exact spelling of the address wins over a match that ignores case.
  // Before the twin existed, any spelling led to Alice.
  EXPECT_EQ(e2e::Login(server_, "Alice@example.com", "secret123").id, alice_.id);

  // A text that is one account's user name and another's e-mail address logs into the older.
  Response first = server_.Post("/api/auth/register",
                                registerBody("carol@example.com", "c1@example.com", "carolpw1"));
  ASSERT_EQ(first.status, 201) << first.body;
  Response second =
      server_.Post("/api/auth/register", registerBody("dave", "carol@example.com", "davepw12"));
  ASSERT_EQ(second.status, 201) << second.body;
  // The text matches the first account's user name and the second one's address. The first
  // account's password is accepted and the second one's gets 401, so the login settles on one
  // account and does not go on to try the other.
  EXPECT_EQ(e2e::Login(server_, "carol@example.com", "carolpw1").id,
            std::stoull(e2e::Text(first.body, {"user", "id"})));
  EXPECT_EQ(server_.Post("/api/auth/login", loginBody("carol@example.com", "davepw12")).status,
            401);
}

// Names that could pass for another: a blank at either end, invisible and format characters
// (zero-width, bidirectional controls), and in user names and addresses fullwidth forms and
// blanks other than the space. Nicknames follow the first two rules, at registration and in
// the profile.
TEST_F(AuthTest, LookAlikeNamesAreRefused) {
  // The account must exist before the table runs, or "ADMIN" in the first row would be free and
  // the registration would succeed.
  e2e::Register(server_, "admin");
  struct Case {
    std::string name, username, email, nickname, error;
  };
  // Can be shared by the rows because every request that uses it is refused, so the address is
  // never taken.
  const std::string ok = "fine@example.com";
  // The ideographic blank at the end is reported under the rule for ends, while the no-break space
  // inside falls under the rule for other blanks. The address with the zero-width character is
  // split into two literals because a hex escape takes in all hex digits that follow, and the "ce"
  // after it would become part of the escape.
  const Case cases[] = {
      {"other case", "ADMIN", ok, "", "username already exists"},
      {"trailing blank", "Admin ", ok, "", "username must not begin or end with a blank"},
      {"leading blank", " admin2", ok, "", "username must not begin or end with a blank"},
      {"ideographic blank", "admin3\xe3\x80\x80", ok, "",
       "username must not begin or end with a blank"},
      {"zero-width space", "ad\xe2\x80\x8bmin", ok, "",
       "username must not contain invisible or format characters"},
      {"bidi override", "\xe2\x80\xaenimda", ok, "",
       "username must not contain invisible or format characters"},
      {"soft hyphen", "ad\xc2\xadmin", ok, "",
       "username must not contain invisible or format characters"},
      {"fullwidth", "\xef\xbd\x81\xef\xbd\x84\xef\xbd\x8d\xef\xbd\x89\xef\xbd\x8e\xef\xbc\x92", ok,
       "", "username must not contain fullwidth forms or blanks other than the space"},
      {"no-break space inside", "ad\xc2\xa0min", ok, "",
       "username must not contain fullwidth forms or blanks other than the space"},
      {"zero-width in address", "mallory",
       "ali\xe2\x80\x8d"
       "ce@example.com",
       "", "email must not contain invisible or format characters"},
      {"nickname with a line break", "mallory", ok, "Mal\\nlory",
       "nickname must not contain invisible or format characters"},
      {"nickname ending in a blank", "mallory", ok, "Mal ",
       "nickname must not begin or end with a blank"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = registerBody(c.username, c.email, "pw1234");
    if (!c.nickname.empty()) {
      // Removes the closing brace, adds the nickname as a further key and closes the object again:
      // {"a":1} becomes {"a":1,"nickname":"Mal "}.
      body.pop_back();
      body += R"(,"nickname":")" + c.nickname + "\"}";
    }
    Response r = server_.Post("/api/auth/register", body);
    // The expected status follows from the message: a clash with an existing account is 409, a
    // name that breaks a rule is 400.
    EXPECT_EQ(r.status, c.error.ends_with("exists") ? 409 : 400) << r.body;
    EXPECT_EQ(e2e::Text(r.body, {"error"}), c.error);
  }
  // The two rows are Alice and the "admin" registered above.
  EXPECT_EQ(e2e::QueryScalar(server_.DbPath(), "SELECT count(*) FROM users"), "2");

  // Inner blanks, fullwidth forms and other scripts stay welcome in a nickname.
  Response profile = server_.Do("PUT", "/api/auth/profile",
                                R"({"nickname":"Alice \u674e\uff01 B"})", Bearer(alice_.token));
  EXPECT_EQ(profile.status, 200) << profile.body;
  Response bad =
      server_.Do("PUT", "/api/auth/profile", R"({"nickname":"Alice\u200b"})", Bearer(alice_.token));
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(e2e::Text(bad.body, {"error"}),
            "nickname must not contain invisible or format characters");
}

// 72 bytes is the most bcrypt takes. One more of these characters makes 75 bytes, which the
// failure table expects to be refused with 500.
TEST_F(AuthTest, PasswordOf72BytesRegistersAndLogsIn) {
  const std::string password = repeat("\u4e2d", 24);  // 24 characters, 72 bytes
  Response r =
      server_.Post("/api/auth/register", registerBody("wide", "wide@example.com", password));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(e2e::Login(server_, "wide", password).id,
            std::stoull(e2e::Text(r.body, {"user", "id"})));
}

TEST_F(AuthTest, SoftDeletedAccount) {
  // Read before the deletion so that the end of the test can show the row's password is unchanged.
  const std::string hash = e2e::QueryScalar(
      server_.DbPath(), "SELECT password FROM users WHERE id = " + std::to_string(alice_.id));
  // Marks the row as deleted but keeps it in the table. The token in alice_ was issued earlier and
  // is still correctly signed and unexpired, which is what the requests below depend on.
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
  // A deleted account gets the same answer as an unknown name.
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
  // The character takes two bytes in UTF-8, so the text is 1000 characters but 2000 bytes long; a
  // limit of 1000 counted in bytes would refuse it.
  const std::string long_bio = repeat("\u00e9", 1000);
  Response first = server_.Do("PUT", "/api/auth/profile",
                              R"({"nickname":"Al","avatar":"https://x.test/a.png","bio":")" +
                                  long_bio + R"(","role":"admin","username":"mallory"})",
                              auth);
  // The request also carries "role" and "username". They cause no error but must have no effect,
  // otherwise a user could become an administrator through the profile.
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(e2e::Text(first.body, {"nickname"}), "Al");
  EXPECT_EQ(e2e::Text(first.body, {"avatar"}), "https://x.test/a.png");
  EXPECT_EQ(e2e::Text(first.body, {"bio"}), long_bio);
  EXPECT_EQ(e2e::Text(first.body, {"role"}), "user");
  EXPECT_EQ(e2e::Text(first.body, {"username"}), "Alice");
  // Reading the profile back shows that the update's answer is the stored state and not an echo of
  // the request.
  EXPECT_EQ(first.body, server_.Get("/api/auth/profile", auth).body);

  struct Case {
    std::string name;
    std::string body;
    std::string want_nickname;
  };
  // The rows run in order on the same account, and only the last changes the nickname. Placed
  // earlier, it would make the rows after it find "Big Al" where they expect "Al".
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
    // Even an empty object counts as an update and moves "updated_at". Each row is compared with
    // the answer just before it, so the stamps must be fine enough to differ between two
    // consecutive requests.
    EXPECT_NE(e2e::Text(r.body, {"updated_at"}), e2e::Text(previous, {"updated_at"}));
    EXPECT_EQ(userJSON(r, {}), r.body);
    previous = r.body;
  }
}

}  // namespace

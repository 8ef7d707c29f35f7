// Hostile input against the running server: forged and malformed tokens, access to other
// users' records, SQL metacharacters in every text input, and oversized requests.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>
#include <string>
#include <vector>

#include "internal/json/writer.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// Must equal the signing key the harness gives the server: the table below expects 200 for tokens
// signed with it, and a rejection says something about the bent part only while an unbent token
// passes.
constexpr char kSecret[] = "e2e-secret";

// Encodes three bytes as four characters and leaves out the "=" padding, as JWT segments require.
// A two-byte input such as "{}" (7B 7D) becomes the three characters "e30".
std::string Base64URL(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size() because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes may remain. One byte gives two characters, two bytes give three, and the
  // missing low bits are zero. With no remainder neither branch runs, so empty input gives an
  // empty string.
  if (in.size() - i == 1) {
    const uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (in.size() - i == 2) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Returns the raw digest, not hex: 32, 48 or 64 bytes for the three hashes MakeToken picks. The
// string is built with an explicit length because a digest may contain zero bytes.
std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// The defaults describe a correctly signed, unexpired user token once the id and name are filled
// in. Tests also initialise it by position, as in {id, name, role, alg, secret}, so reordering the
// fields would change what those tokens claim.
struct TokenSpec {
  uint64_t user_id = 0;
  std::string username;
  std::string role = "user";
  std::string alg = "HS256";
  std::string secret = kSecret;
  int64_t exp_offset = 3600;  // seconds from now; 0 leaves "exp" out
};

// Reads the clock on each call, so two payloads for the same spec can differ if a second passes
// between them. Tests that need the same bytes twice cut them out of one finished token instead.
std::string Payload(const TokenSpec& t) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // The id is written as a JSON number, while AppendString quotes and escapes the name and role,
  // so the surrounding literals add no quotes of their own.
  std::string p = "{\"user_id\":" + std::to_string(t.user_id) + ",\"username\":";
  json::AppendString(p, t.username);
  p += ",\"role\":";
  json::AppendString(p, t.role);
  p += ",\"iss\":\"wrenfold\"";
  if (t.exp_offset != 0) p += ",\"exp\":" + std::to_string(now + t.exp_offset);
  // Both times lie two hours back, so an expired token stays consistent: with exp_offset -60 it
  // was issued 7200 seconds ago and ran out 60 seconds ago. Expiry is then its only fault.
  p += ",\"nbf\":" + std::to_string(now - 7200) + ",\"iat\":" + std::to_string(now - 7200) + "}";
  return p;
}

// A token built by hand, so that every part of it can be bent.
std::string MakeToken(const TokenSpec& t) {
  const std::string head = Base64URL("{\"alg\":\"" + t.alg + "\",\"typ\":\"JWT\"}");
  const std::string body = Base64URL(Payload(t));
  const std::string signing_input = head + "." + body;
  // Any other algorithm name falls through to SHA-256, so a token claiming RS256 still carries a
  // well-formed HMAC signature made with the given secret.
  const EVP_MD* md = t.alg == "HS512"   ? EVP_sha512()
                     : t.alg == "HS384" ? EVP_sha384()
                                        : EVP_sha256();
  // For "none" the secret is not used and the signature is empty, but the second dot is still
  // added, so the token keeps its three segments.
  const std::string sig = t.alg == "none" ? "" : Base64URL(Hmac(md, t.secret, signing_input));
  return signing_input + "." + sig;
}

// Builds the complete error body, so the checks compare whole answers and would notice an extra
// field as well as a different message.
std::string Err(std::string_view message) { return json::ErrorEnvelope(message); }

// Gives a complete JSON string literal, quotes included. Request bodies are pasted together from
// these, so hostile text stays inside its field and reaches the handler unchanged.
std::string Quote(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

// Percent-encodes every byte outside the unreserved set.
std::string QueryEscape(std::string_view s) {
  // The loop variable is unsigned because isalnum must not be given a negative value and the shift
  // must yield an index from 0 to 15. Byte E4 becomes "%E4" and a space becomes "%20".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Gives each test a running server with two ordinary accounts and the administrator. The helpers
// create records through the API, while Count reads the database directly, so a test can tell what
// was stored from what was answered.
class SecurityTest : public ServerTest {
 protected:
  Env Environment() override {
    Env env = Server::DefaultEnv();
    // Fixes the administrator's password so that SetUp can log in with it.
    env["ADMIN_PASSWORD"] = "admin-pass-1";
    return env;
  }

  void SetUp() override {
    ServerTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function. Without this check the
    // registrations below would go to a server that never started.
    if (HasFatalFailure()) return;
    alice_ = Register(server_, "alice");
    bob_ = Register(server_, "bob");
    admin_ = Login(server_, "admin", "admin-pass-1");
  }

  // Returns the new comment's id, or 0 on failure. A function returning a value cannot use ASSERT,
  // so callers that need the id must check for 0 themselves.
  uint64_t Comment(const Account& who, const std::string& post_id, const std::string& content) {
    Response r = server_.Post(
        "/api/comments", "{\"post_id\":" + Quote(post_id) + ",\"content\":" + Quote(content) + "}",
        Bearer(who.token));
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? std::stoull(Text(r.body, {"id"})) : 0;
  }

  // Like Comment, returns 0 when the post is not created. The visibility flag is always sent, so
  // no test using this helper depends on the server's default.
  uint64_t Micro(const Account& who, const std::string& content, bool is_public) {
    Response r = server_.Post(
        "/api/micros",
        "{\"content\":" + Quote(content) + ",\"is_public\":" + (is_public ? "true" : "false") + "}",
        Bearer(who.token));
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? std::stoull(Text(r.body, {"id"})) : 0;
  }

  // The table name goes into the statement as it is, so pass only fixed names. Rows marked as
  // deleted are counted too.
  std::string Count(const std::string& table) {
    return QueryScalar(server_.DbPath(), "SELECT count(*) FROM " + table);
  }

  Account alice_, bob_, admin_;
};

// Starts from a token that passes and bends it in one way after another. The two rows expecting
// 200 show that the route, the account and the secret are right, so the 401s come from the
// bending.
TEST_F(SecurityTest, ProtectedRouteRefusesEveryBentToken) {
  TokenSpec good{alice_.id, "alice"};
  const std::string valid = MakeToken(good);
  const std::string head = valid.substr(0, valid.find('.'));
  // Takes the text between the first and last dots. In "aa.bbb.cc" the head is 2 long and the last
  // dot is at 6, so 6 - 2 - 1 = 3 characters are taken from position 3: "bbb".
  const std::string payload_b64 = valid.substr(head.size() + 1, valid.rfind('.') - head.size() - 1);
  // The last character of a signature carries unused low bits, so change the first one.
  std::string flipped_sig = valid;
  // An HS256 signature of 32 bytes becomes 43 characters, and the last one carries only 4
  // signature bits. Changing just its 2 spare bits could decode to the same signature.
  const size_t sig_start = valid.rfind('.') + 1;
  // Two replacement letters are needed: if the character already is 'A', writing 'A' would leave
  // the token valid.
  flipped_sig[sig_start] = flipped_sig[sig_start] == 'A' ? 'Q' : 'A';
  TokenSpec other_secret = good;
  other_secret.secret = "not-the-server-secret";
  TokenSpec none = good;
  none.alg = "none";
  TokenSpec rs256 = good;
  rs256.alg = "RS256";  // HMAC-signed but claiming an algorithm the key cannot serve
  TokenSpec expired = good;
  expired.exp_offset = -60;
  // Wrong in two ways at once. The table expects "invalid token" here and not "token has expired",
  // so the signature's verdict must win over the expiry's.
  TokenSpec expired_forged = expired;
  expired_forged.secret = "wrong";
  TokenSpec as_admin = good;
  as_admin.user_id = admin_.id;
  // alice's signature over a payload naming the administrator.
  const std::string swapped_payload =
      head + "." + Base64URL(Payload(as_admin)) + valid.substr(valid.rfind('.'));

  struct Case {
    std::string name;
    std::string authorization;
    int want_status;
    std::string want_error;  // "" when the request must pass
  };
  // The expected message tells which step refuses. A header that does not start with exactly
  // "Bearer " gets the format error; whatever follows that prefix is judged as a token. With two
  // spaces the prefix matches and the second space belongs to the token, hence "invalid token".
  const std::vector<Case> cases = {
      {"valid HS256", "Bearer " + valid, 200, ""},
      {"HS512 with the same secret", "Bearer " + MakeToken({alice_.id, "alice", "user", "HS512"}),
       200, ""},
      {"flipped signature byte", "Bearer " + flipped_sig, 401, "invalid token"},
      {"payload swapped under a kept signature", "Bearer " + swapped_payload, 401, "invalid token"},
      {"signed with another secret", "Bearer " + MakeToken(other_secret), 401, "invalid token"},
      {"alg none, empty signature", "Bearer " + MakeToken(none), 401, "invalid token"},
      {"alg none, signature kept",
       "Bearer " + Base64URL("{\"alg\":\"none\",\"typ\":\"JWT\"}") + "." + payload_b64 +
           valid.substr(valid.rfind('.')),
       401, "invalid token"},
      {"alg RS256 with an HMAC signature", "Bearer " + MakeToken(rs256), 401, "invalid token"},
      {"padding on the signature", "Bearer " + valid + "=", 401, "invalid token"},
      {"padding on the payload",
       "Bearer " + head + "." + payload_b64 + "=" + valid.substr(valid.rfind('.')), 401,
       "invalid token"},
      {"four segments", "Bearer " + valid + ".e30", 401, "invalid token"},
      {"two segments", "Bearer " + head + "." + payload_b64, 401, "invalid token"},
      {"trailing space and text", "Bearer " + valid + " x", 401, "invalid token"},
      {"two spaces after Bearer", "Bearer  " + valid, 401, "invalid token"},
      {"expired, correctly signed", "Bearer " + MakeToken(expired), 401, "token has expired"},
      {"expired with a wrong signature", "Bearer " + MakeToken(expired_forged), 401,
       "invalid token"},
      {"lower-case bearer", "bearer " + valid, 401, "invalid authorization header format"},
      {"Basic credentials", "Basic YWxpY2U6c2VjcmV0MTIz", 401,
       "invalid authorization header format"},
      {"tab instead of space", "Bearer\t" + valid, 401, "invalid authorization header format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = server_.Get("/api/auth/profile", {{"Authorization", c.authorization}});
    EXPECT_EQ(r.status, c.want_status) << r.body;
    // A passing request must also be answered as alice, which shows that the identity was taken
    // from the token.
    if (c.want_error.empty())
      EXPECT_EQ(Text(r.body, {"username"}), "alice") << r.body;
    else
      EXPECT_EQ(r.body, Err(c.want_error));
  }
}

TEST_F(SecurityTest, ForgedTokensWriteNothing) {
  TokenSpec forged{admin_.id, "admin", "admin"};
  forged.secret = "guess";
  // Compared before and after instead of with a fixed number, so the check holds whatever SetUp
  // has stored.
  const std::string before = Count("comments");
  Response r =
      server_.Post("/api/comments", R"({"post_id":"p","content":"x"})", Bearer(MakeToken(forged)));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, Err("invalid token"));
  forged.secret = kSecret;
  // With "none" MakeToken leaves the signature empty, so this second attempt is an unsigned token
  // claiming the administrator's id and role.
  forged.alg = "none";
  r = server_.Post("/api/micros", R"({"content":"x","is_public":true})", Bearer(MakeToken(forged)));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(Count("comments"), before);
  EXPECT_EQ(Count("micro_posts"), "0");
}

// Ownership is checked against the token's identity, and "admin" is matched exactly.
TEST_F(SecurityTest, OthersRecordsAreRefusedAndAdminRoleIsExact) {
  const uint64_t comment = Comment(alice_, "post-1", "alice's comment");
  const uint64_t micro = Micro(alice_, "alice's micro", true);
  // A zero id would send every request below to a record that does not exist, and the refusals
  // would prove nothing about ownership.
  ASSERT_NE(comment, 0u);
  ASSERT_NE(micro, 0u);
  // A correctly signed token for bob whose role differs from "admin" only in case.
  const std::string bob_capital_admin = MakeToken({bob_.id, "bob", "Admin"});
  const std::string bob_padded_admin = MakeToken({bob_.id, "bob", "admin "});

  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    std::string token;
    int want_status;
    std::string want_body;
  };
  const std::string cpath = "/api/comments/" + std::to_string(comment);
  const std::string mpath = "/api/micros/" + std::to_string(micro);
  const std::string edit = R"({"content":"hijacked","is_public":true})";
  // The broken body must get 403 and not a parse error, so ownership is decided before the body is
  // judged. The administrator may delete others' micro-posts but not edit them. The two Chinese
  // messages mean "no permission to modify" and "no permission to delete".
  const std::vector<Case> cases = {
      {"bob deletes alice's comment", "DELETE", cpath, "", bob_.token, 403,
       Err("permission denied")},
      {"role Admin deletes alice's comment", "DELETE", cpath, "", bob_capital_admin, 403,
       Err("permission denied")},
      {"role 'admin ' deletes alice's comment", "DELETE", cpath, "", bob_padded_admin, 403,
       Err("permission denied")},
      {"bob edits alice's micro", "PUT", mpath, edit, bob_.token, 403, Err("无权修改")},
      {"bob edits with a broken body", "PUT", mpath, "{", bob_.token, 403, Err("无权修改")},
      {"admin edits alice's micro", "PUT", mpath, edit, admin_.token, 403, Err("无权修改")},
      {"bob deletes alice's micro", "DELETE", mpath, "", bob_.token, 403, Err("无权删除")},
      {"role Admin deletes alice's micro", "DELETE", mpath, "", bob_capital_admin, 403,
       Err("无权删除")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = server_.Do(c.method, c.path, c.body, Bearer(c.token));
    EXPECT_EQ(r.status, c.want_status) << r.body;
    EXPECT_EQ(r.body, c.want_body);
  }
  // A 403 alone does not show that nothing happened, so the rows themselves are read. This has to
  // come before the administrator's deletes below, which are meant to succeed.
  const std::string db = server_.DbPath();
  EXPECT_EQ(QueryScalar(
                db, "SELECT deleted_at IS NULL FROM comments WHERE id=" + std::to_string(comment)),
            "1");
  // Joins the text and the not-deleted flag into one scalar, so a single comparison catches both
  // an edit and a deletion.
  EXPECT_EQ(QueryScalar(db,
                        "SELECT content || '/' || (deleted_at IS NULL) FROM micro_posts "
                        "WHERE id=" +
                            std::to_string(micro)),
            "alice's micro/1");

  // The real administrator may delete both.
  Response r = server_.Do("DELETE", cpath, "", Bearer(admin_.token));
  EXPECT_EQ(r.status, 200) << r.body;
  r = server_.Do("DELETE", mpath, "", Bearer(admin_.token));
  EXPECT_EQ(r.status, 200) << r.body;
}

// A hidden micro-post is answered with a plain 404 "not found" instead of a 403, so the answer
// does not reveal that the id exists.
TEST_F(SecurityTest, NonPublicMicroIsHiddenFromEveryoneButAuthorAndAdmin) {
  const uint64_t hidden = Micro(alice_, "only for me", false);
  ASSERT_NE(hidden, 0u);
  const std::string path = "/api/micros/" + std::to_string(hidden);
  const std::string bob_capital_admin = MakeToken({bob_.id, "bob", "Admin"});

  struct Case {
    std::string name;
    Headers headers;
    bool visible;
  };
  // Reading needs no token, so the forged one, signed with the secret "x", is expected to see what
  // an anonymous visitor sees: 404, not 401.
  const std::vector<Case> cases = {
      {"anonymous", {}, false},
      {"another user", Bearer(bob_.token), false},
      {"role Admin", Bearer(bob_capital_admin), false},
      {"forged admin token", Bearer(MakeToken({admin_.id, "admin", "admin", "HS256", "x"})), false},
      {"author", Bearer(alice_.token), true},
      {"administrator", Bearer(admin_.token), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = server_.Get(path, c.headers);
    if (c.visible) {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(Text(r.body, {"content"}), "only for me");
    } else {
      EXPECT_EQ(r.status, 404) << r.body;
      EXPECT_EQ(r.body, Err("not found"));
    }
  }

  // Likes follow the same rule, and a refused like leaves no row.
  Response r = server_.Post(path + "/like", "", Bearer(bob_.token));
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(r.body, Err("not found"));
  r = server_.Post(path + "/like", "", Bearer(bob_capital_admin));
  EXPECT_EQ(r.status, 404) << r.body;
  // Counted before the permitted likes, so it covers just the two refused ones. The later count of
  // 2 is one row each for alice and the administrator.
  EXPECT_EQ(Count("micro_post_likes"), "0");
  r = server_.Post(path + "/like", "", Bearer(alice_.token));
  EXPECT_EQ(r.status, 200) << r.body;
  r = server_.Post(path + "/like", "", Bearer(admin_.token));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Count("micro_post_likes"), "2");

  // Nor does the feed show it, filtered by author or not.
  for (const std::string& feed :
       {std::string("/api/micros"), "/api/micros?user_id=" + std::to_string(alice_.id)}) {
    SCOPED_TRACE(feed);
    // Asked with the author's own token: the feed leaves out non-public posts even for her. The
    // hidden post is the only one this test creates, so the total must be 0.
    r = server_.Get(feed, Bearer(alice_.token));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Text(r.body, {"pagination", "total"}), "0") << r.body;
  }
}

// The texts must differ from one another. Each serves as a post id that is expected to have
// exactly one comment and one like, and the final row counts are derived from the size of this
// list.
const std::vector<std::string>& Hostile() {
  static const std::vector<std::string> texts = {
      "' OR '1'='1",
      "x'); DROP TABLE users; --",
      "\"; DELETE FROM comments; --",
      "1 OR 1=1",
      "admin'--",
      "%_\\' UNION SELECT password FROM users --",
      "\xe4\xb8\xad'\"`;/*",
  };
  return texts;
}

// Every text field is stored and echoed byte for byte; no input changes a statement.
TEST_F(SecurityTest, SqlMetacharactersAreStoredAsText) {
  const std::string db = server_.DbPath();
  Comment(alice_, "innocent-post", "a plain comment");
  Micro(alice_, "a plain micro", true);
  // The baseline is taken after the fixture's accounts exist. Alice's comment and micro-post above
  // are the "1 +" in the final counts and the rows a broken statement would damage.
  const std::string users_before = Count("users");

  int n = 0;
  for (const std::string& s : Hostile()) {
    SCOPED_TRACE(s);
    // The counter keeps user names and e-mail addresses unique, since every round registers a new
    // account.
    ++n;
    // Registration: user name, e-mail local part (quotes and slashes are legal there), nickname.
    const std::string username = "u" + std::to_string(n) + s;
    const std::string email = "o'n" + std::to_string(n) + "/x=y@example.com";
    Response r = server_.Post("/api/auth/register",
                              "{\"username\":" + Quote(username) + ",\"email\":" + Quote(email) +
                                  ",\"password\":\"secret123\",\"nickname\":" + Quote(s) + "}");
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(Text(r.body, {"user", "username"}), username);
    EXPECT_EQ(Text(r.body, {"user", "email"}), email);
    EXPECT_EQ(Text(r.body, {"user", "nickname"}), s);
    const std::string token = Text(r.body, {"token"});

    // Login with the hostile text as the name never matches another account.
    r = server_.Post("/api/auth/login",
                     "{\"username\":" + Quote(s) + ",\"password\":\"secret123\"}");
    // The password is the one just registered and also alice's, so a name condition turned true by
    // the text would log in. Only the name can cause this 401.
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(r.body, Err("invalid credentials"));
    // The same login field also accepts an e-mail address, and here one containing a quote must
    // find its account.
    r = server_.Post("/api/auth/login",
                     "{\"username\":" + Quote(email) + ",\"password\":\"secret123\"}");
    EXPECT_EQ(r.status, 200) << r.body;

    // Profile fields.
    r = server_.Do(
        "PUT", "/api/auth/profile",
        "{\"nickname\":" + Quote(s) + ",\"avatar\":" + Quote(s) + ",\"bio\":" + Quote(s) + "}",
        Bearer(token));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Text(r.body, {"bio"}), s);
    EXPECT_EQ(Text(r.body, {"avatar"}), s);

    // Comments: the hostile post id selects only its own comments.
    r = server_.Post("/api/comments", "{\"post_id\":" + Quote(s) + ",\"content\":" + Quote(s) + "}",
                     Bearer(token));
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(Text(r.body, {"post_id"}), s);
    EXPECT_EQ(Text(r.body, {"content"}), s);
    r = server_.Get("/api/comments?post_id=" + QueryEscape(s));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Text(r.body, {"pagination", "total"}), "1") << r.body;
    // Here the hostile text stands in for the page numbers. The request must still succeed and
    // count only alice's comment.
    r = server_.Get("/api/comments?post_id=innocent-post&page=" + QueryEscape(s) +
                    "&page_size=" + QueryEscape(s));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Text(r.body, {"pagination", "total"}), "1") << r.body;

    // Article likes by a hostile post id.
    r = server_.Post("/api/likes", "{\"post_id\":" + Quote(s) + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    // Each text is a post id not liked before, so the count starts from nothing and must be
    // exactly 1.
    EXPECT_EQ(r.body, R"({"liked":true,"like_count":1})");
    r = server_.Get("/api/likes?post_id=" + QueryEscape(s));
    EXPECT_EQ(r.body, R"({"liked":true,"like_count":1})");

    // Micro-posts: content, images and tags, then the filters of the read side.
    r = server_.Post("/api/micros",
                     "{\"content\":" + Quote(s) + ",\"images\":[" + Quote(s) + "],\"tags\":[" +
                         Quote(s) + "],\"is_public\":true}",
                     Bearer(token));
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(Text(r.body, {"content"}), s);
    const std::string id = Text(r.body, {"id"});
    auto images = ParseJSON(Text(r.body, {"images"}));
    // Fatal, because the next line reads the first element. Parsing the array again undoes the
    // JSON escaping, so the comparison is with the original text.
    ASSERT_EQ(images.items.size(), 1u);
    EXPECT_EQ(images.items[0].text, s);
    r = server_.Do(
        "PUT", "/api/micros/" + id,
        "{\"content\":" + Quote(s + s) + ",\"tags\":[" + Quote(s) + "],\"is_public\":true}",
        Bearer(token));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Text(r.body, {"content"}), s + s);

    for (const std::string& q :
         {"/api/micros?user_id=" + QueryEscape(s), "/api/micros/stats?user_id=" + QueryEscape(s),
          "/api/micros/heatmap?user_id=" + QueryEscape(s) + "&year=" + QueryEscape(s)}) {
      SCOPED_TRACE(q);
      r = server_.Get(q);
      EXPECT_EQ(r.status, 200) << r.body;
    }
    // A text user id never matches the integer column, so "1 OR 1=1" selects nobody.
    r = server_.Get("/api/micros?user_id=" + QueryEscape(s));
    EXPECT_EQ(Text(r.body, {"pagination", "total"}), "0") << r.body;
    r = server_.Get("/api/micros/" + QueryEscape(s));
    // Only the last text contains a slash, sent as %2F, and it is expected to give 404. The others
    // get 400 as malformed ids, including "1 OR 1=1", so reading just the leading digit is not
    // enough.
    EXPECT_EQ(r.status, s.find('/') == std::string::npos ? 400 : 404) << r.body;
  }

  // The tables are all there and hold exactly what was written.
  EXPECT_EQ(std::stoul(Count("users")), std::stoul(users_before) + Hostile().size());
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM comments WHERE post_id='innocent-post'"), "1");
  EXPECT_EQ(std::stoul(Count("comments")), 1 + Hostile().size());
  // The edit in each round must change its row and not add one, so there is still one micro-post
  // per text besides alice's.
  EXPECT_EQ(std::stoul(Count("micro_posts")), 1 + Hostile().size());
  EXPECT_EQ(std::stoul(Count("likes")), Hostile().size());
  EXPECT_EQ(QueryScalar(db, "PRAGMA integrity_check"), "ok");
  // Alice's name, password and id have survived all the rounds.
  EXPECT_EQ(Login(server_, "alice", "secret123").id, alice_.id);
}

// Reads one answer from a raw connection; nothing when the server closed without one.
std::optional<Response> Exchange(int port, const std::string& head, size_t body_bytes) {
  Connection c(port);
  // A failed send of the head gives up at once, whereas a failed send in the body loop only stops
  // sending. The server may refuse a request early, and its answer can still be waiting to be
  // read.
  if (!c.SendRaw(head)) return std::nullopt;
  std::string chunk(64 << 10, 'x');
  // The last piece is cut to what remains: 100000 bytes go out as 65536 and then 34464.
  for (size_t sent = 0; sent < body_bytes; sent += chunk.size())
    if (!c.SendRaw(std::string_view(chunk).substr(0, std::min(chunk.size(), body_bytes - sent))))
      break;
  return c.ReadResponse();
}

TEST_F(SecurityTest, OversizedBodiesAndHeadsAreRefused) {
  const int port = server_.port();
  const std::string before = Count("comments");
  const std::string auth = "Authorization: Bearer " + alice_.token + "\r\n";

  // A declared length beyond the limit is refused before any byte of the body arrives.
  auto r = Exchange(port,
                    "POST /api/comments HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
                        "Content-Length: 5000000000\r\n\r\n",
                    0);
  // The declared length is more than 32 bits can hold, and it must still be recognised as too
  // large.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 413);

  // Declares 1048577 bytes, one more than 1 MiB, on a route that needs no token.
  r = Exchange(port,
               "POST /api/likes HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                   std::to_string((1 << 20) + 1) + "\r\n\r\n",
               0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 413);

  // A chunked body that grows past the limit.
  {
    Connection c(port);
    ASSERT_TRUE(
        c.SendRaw("POST /api/likes HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n"));
    // The chunk size is hexadecimal: 10000 is 65536 bytes. Sixteen chunks make exactly 1 MiB and
    // the seventeenth goes past it. The closing zero chunk is never sent, so the 413 has to come
    // while the body is still open.
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'y') + "\r\n";
    for (int i = 0; i < 17; ++i)
      if (!c.SendRaw(chunk)) break;
    auto answer = c.ReadResponse();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 413);
  }

  // A head of more than 64 KiB.
  std::string big_head =
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fill: " + std::string(70 << 10, 'h') +
      "\r\n\r\n";
  // 70 KiB of filler in a single field. The next request passes the same limit with many small
  // fields instead, about 30 bytes each and some 90 KB together, so the head must be limited as a
  // whole.
  r = Exchange(port, big_head, 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 431);
  std::string many_headers = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 3000; ++i)
    many_headers += "X-H" + std::to_string(i) + ": vvvvvvvvvvvvvvvvvvvv\r\n";
  r = Exchange(port, many_headers + "\r\n", 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 431);

  // A body just under the limit reaches the handler, which judges it.
  const std::string content(1000000, 'c');
  Response ok = server_.Post("/api/comments", "{\"post_id\":\"p\",\"content\":\"" + content + "\"}",
                             Bearer(alice_.token));
  // The body is a little over 1000000 bytes, below the 1048576 of 1 MiB. A 400 instead of 413
  // shows that the size limit let it through and the content itself was refused.
  EXPECT_EQ(ok.status, 400) << ok.body.substr(0, 200);

  // None of the requests above, including the one that reached the handler, may have left a
  // comment, and the server must still be answering.
  EXPECT_EQ(Count("comments"), before);
  EXPECT_EQ(server_.Get("/health").status, 200);
}

}  // namespace
}  // namespace e2e

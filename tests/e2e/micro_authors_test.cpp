// Who may publish micro-posts (MICRO_AUTHORS) and where avatar and image links may point
// (IMAGE_HOSTS), through the real server.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/json/writer.h"
#include "tests/e2e/micro_helpers.h"

namespace e2e {
namespace {

// Goes into ADMIN_PASSWORD for the server and into Login for the test, so both sides have to keep
// using this one constant.
constexpr char kAdminPassword[] = "admin-pass-1";
// Compared as a whole body, so a change in the server's wording or JSON spacing shows up as a
// failure here.
const std::string kAdminsOnly = R"({"error":"only the administrator may publish micro-posts"})";
const std::string kImageRefused = R"({"error":"image links must point to an allowed host"})";
const std::string kAvatarRefused = R"({"error":"avatar links must point to an allowed host"})";

// The table name is joined straight into the SQL, so pass a literal. The count comes back as text,
// which is why callers compare it with "0" and not with a number.
std::string Count(const Server& s, const std::string& table) {
  return QueryScalar(s.DbPath(), "SELECT count(*) FROM " + table);
}

// AppendString writes the link as a quoted and escaped JSON string, so a tab or a backslash in a
// test link reaches the server as part of the link and does not break the body. The array and the
// object stay open until the return adds "]}".
std::string MicroWithImage(const std::string& link) {
  std::string body = R"({"content":"a picture","is_public":true,"images":[)";
  json::AppendString(body, link);
  return body + "]}";
}

class MicroAuthorsTest : public ServerTest {
 protected:
  // Builds on the defaults and adds the two settings. The restart test below calls it directly to
  // return to the restricted configuration.
  Env Environment() override {
    Env env = Server::DefaultEnv();
    env["ADMIN_PASSWORD"] = kAdminPassword;
    env["MICRO_AUTHORS"] = "admin";
    return env;
  }
};

TEST_F(MicroAuthorsTest, OnlyTheAdministratorPublishes) {
  const Account alice = Register(server_, "alice");
  Response r = PostMicro(server_, alice.token, R"({"content":"spam https://x.example"})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, kAdminsOnly);
  // Refused before the body is read: a broken body gets the same answer.
  r = PostMicro(server_, alice.token, "not json");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, kAdminsOnly);
  // Neither refusal above may leave a row behind, so the table is still empty at this point.
  EXPECT_EQ(Count(server_, "micro_posts"), "0");
  // Without a token the answer stays the usual one.
  r = server_.Post("/api/micros", R"({"content":"x"})");
  // The missing token is reported before the author rule is looked at, hence 401 and not 403.
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"authorization header is required"})");

  const Account admin = Login(server_, "admin", kAdminPassword);
  const uint64_t id = Publish(server_, admin.token, "from the blogger");
  // The edit below puts this id into its path, so the test stops here if publishing gave none.
  ASSERT_NE(id, 0u);
  r = server_.Do("PUT", "/api/micros/" + std::to_string(id), R"({"content":"edited"})",
                 Bearer(admin.token));
  EXPECT_EQ(r.status, 200) << r.body;
}

// Posts an account made before the setting: it may delete them, no longer change them.
TEST_F(MicroAuthorsTest, EarlierPostsOfOthersCanBeDeletedNotEdited) {
  // Under the fixture's settings alice could not publish, so the server is restarted without
  // MICRO_AUTHORS to let her write two posts first.
  server_.Stop();
  Env open = Server::DefaultEnv();
  open["ADMIN_PASSWORD"] = kAdminPassword;
  ASSERT_TRUE(server_.Start(open)) << server_.Output();
  // Her token is issued by this run of the server and used again after the next restart, so the
  // test also relies on tokens outliving one.
  const Account alice = Register(server_, "alice");
  // Two posts are needed: the first must still exist for the checks after the refused edit, while
  // the second is used up by the deletion.
  const std::string first = std::to_string(Publish(server_, alice.token, "before the switch"));
  const std::string second = std::to_string(Publish(server_, alice.token, "another one"));
  server_.Stop();
  // The same database has to carry over, because the ids taken above are addressed under the
  // restricted settings from here on.
  ASSERT_TRUE(server_.Start(Environment())) << server_.Output();

  Response r = server_.Do("PUT", "/api/micros/" + first, R"({"content":"now with a link"})",
                          Bearer(alice.token));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, kAdminsOnly);
  // Read from the database and not through the API, to show that the 403 left the row as it was.
  EXPECT_EQ(QueryScalar(server_.DbPath(), "SELECT content FROM micro_posts WHERE id = " + first),
            "before the switch");
  // A stranger still hears that the post is not theirs.
  const Account bob = Register(server_, "bob");
  r = server_.Do("PUT", "/api/micros/" + first, R"({"content":"x"})", Bearer(bob.token));
  EXPECT_EQ(r.status, 403);
  // Bob is not the administrator either, yet he gets the ownership message and not kAdminsOnly:
  // ownership is decided before the author setting.
  EXPECT_EQ(r.body, R"({"error":"无权修改"})");
  r = server_.Do("DELETE", "/api/micros/" + second, "", Bearer(alice.token));
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST(MicroAuthorsSetting, AnyAccountPublishesWithoutIt) {
  // Both values have to leave publishing open. The setting is handed over at start, so each value
  // gets a server of its own.
  for (const char* value : {"", "all"}) {
    SCOPED_TRACE(std::string("MICRO_AUTHORS=") + value);
    Server s;
    Env env = Server::DefaultEnv();
    env["MICRO_AUTHORS"] = value;
    ASSERT_TRUE(s.Start(env)) << s.Output();
    const Account alice = Register(s, "alice");
    // No IMAGE_HOSTS is added here, so the image and the avatar, on two unrelated hosts, must both
    // be accepted.
    Response r = PostMicro(s, alice.token, MicroWithImage("https://anywhere.example/a.png"));
    EXPECT_EQ(r.status, 201) << r.body;
    r = s.Do("PUT", "/api/auth/profile", R"({"avatar":"http://other.example/me.png"})",
             Bearer(alice.token));
    EXPECT_EQ(r.status, 200) << r.body;
  }
}

class ImageHostsTest : public ServerTest {
 protected:
  Env Environment() override {
    Env env = Server::DefaultEnv();
    // Deliberately untidy: capitals, spaces around entries, an empty entry between two commas and
    // a bracketed IPv6 address. The accepted links below need the entries trimmed and compared
    // without regard to case, and the empty one must not stop the start.
    env["IMAGE_HOSTS"] = " Img.Example.com , cdn.example.net,, [::1]";
    return env;
  }
};

// Each link as a micro-post image and as an avatar: allowed or refused alike.
TEST_F(ImageHostsTest, LinksToOtherHostsAreRefused) {
  const Account alice = Register(server_, "alice");
  struct Case {
    std::string link;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://img.example.com/a.png", true},
      {"HTTP://IMG.EXAMPLE.COM/A.PNG", true},
      {"https://img.example.com:8443/a.png?size=2#x", true},
      {"http://cdn.example.net", true},
      {"https://user:pw@cdn.example.net/a.png", true},
      {"http://[::1]:8080/a.png", true},
      // Backslash ends the host for a browser as here.
      {"https://img.example.com\\@evil.example/a.png", true},
      {"https://evil.example/a.png", false},
      {"https://img.example.com.evil.example/a.png", false},
      {"https://evil.example?@img.example.com/a.png", false},
      {"https://evil.example#@img.example.com/a.png", false},
      {"https://img.example.com.evil.example/a.png", false},
      {"https://evil.example?@img.example.com/a.png", false},
      {"https://evil.example#@img.example.com/a.png", false},
      {"https://evil.example/img.example.com/a.png", false},
      {"https://img.example.com./a.png", false},
      {"https://img%2eexample.com/a.png", false},
      {"https://img.example.com\t.evil.example/a.png", false},
      {" https://img.example.com/a.png", false},
      {"https:img.example.com/a.png", false},
      {"https:///img.example.com/a.png", false},
      {"//img.example.com/a.png", false},
      {"ftp://img.example.com/a.png", false},
      {"javascript://img.example.com/%0aalert(1)", false},
      {"a.png", false},
      {"https://img.example.com:x/a.png", false},
      {"https://例子.example.com/a.png", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    // Accepted links add posts as the loop runs, so a refusal is checked against the count just
    // before it and not against a fixed number.
    const std::string before = Count(server_, "micro_posts");
    Response r = PostMicro(server_, alice.token, MicroWithImage(c.link));
    EXPECT_EQ(r.status, c.allowed ? 201 : 400) << r.body;
    if (!c.allowed) {
      EXPECT_EQ(r.body, kImageRefused);
      EXPECT_EQ(Count(server_, "micro_posts"), before);
    }
    // The object is left open here; the closing brace is added in the call below.
    std::string profile = R"({"avatar":)";
    json::AppendString(profile, c.link);
    r = server_.Do("PUT", "/api/auth/profile", profile + "}", Bearer(alice.token));
    EXPECT_EQ(r.status, c.allowed ? 200 : 400) << r.body;
    const std::string stored = QueryScalar(
        server_.DbPath(), "SELECT avatar FROM users WHERE id = " + std::to_string(alice.id));
    if (c.allowed) {
      EXPECT_EQ(stored, c.link);
    } else {
      EXPECT_EQ(r.body, kAvatarRefused);
      // The column may still hold the avatar of an earlier accepted case, so the check is just
      // that the refused link did not replace it.
      EXPECT_NE(stored, c.link);
    }
  }
}

TEST_F(ImageHostsTest, OneRefusedLinkRefusesTheWholePostAndEdit) {
  const Account alice = Register(server_, "alice");
  // The first image is on an allowed host and the second is not, so checking the first link alone
  // would let this post through.
  Response r = PostMicro(
      server_, alice.token,
      R"({"content":"two","images":["https://img.example.com/a.png","https://evil.example/b.png"]})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, kImageRefused);
  const std::string id = std::to_string(Publish(server_, alice.token, "text only"));
  r = server_.Do("PUT", "/api/micros/" + id,
                 R"({"content":"now with one","images":["https://evil.example/b.png"]})",
                 Bearer(alice.token));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, kImageRefused);
  // Joining both columns checks them in one query: "text only" followed by "[]" means that the
  // refused edit changed neither the content nor the images.
  EXPECT_EQ(
      QueryScalar(server_.DbPath(), "SELECT content || images FROM micro_posts WHERE id = " + id),
      "text only[]");
  // A profile update without an avatar leaves the list out of it.
  r = server_.Do("PUT", "/api/auth/profile", R"({"bio":"hello"})", Bearer(alice.token));
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST(PictureSettings, UnknownValueEndsTheStartWithStatusOne) {
  struct Case {
    std::string name, value, message;
  };
  const Case cases[] = {
      {"MICRO_AUTHORS", "admins", "MICRO_AUTHORS must be all or admin, not \"admins\""},
      {"MICRO_AUTHORS", "Admin", "MICRO_AUTHORS must be all or admin, not \"Admin\""},
      {"IMAGE_HOSTS", "img.example.com, https://cdn.example.net",
       "IMAGE_HOSTS entries must be host names without scheme, port or path, not "
       "\"https://cdn.example.net\""},
      {"IMAGE_HOSTS", "img.example.com:8443",
       "IMAGE_HOSTS entries must be host names without scheme, port or path, not "
       "\"img.example.com:8443\""},
      {"IMAGE_HOSTS", "img.example.com/pics",
       "IMAGE_HOSTS entries must be host names without scheme, port or path, not "
       "\"img.example.com/pics\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    Server server;
    Env env = Server::DefaultEnv();
    env[c.name] = c.value;
    // Each case ends its own server during the start, so nothing is requested from it; exit status
    // and error output are the whole result.
    EXPECT_EQ(server.RunToExit(env, std::chrono::seconds(20)), 1);
    const std::string err = server.Stderr();
    // A search and not a comparison, so the message may stand among other output.
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace e2e

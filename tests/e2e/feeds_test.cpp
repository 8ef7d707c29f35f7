// The Atom feeds through the real server, checked by a strict XML parser and by feedparser
// (Debian's python3-feedparser) as a feed reader sees them.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using e2e::Member;
using e2e::Path;
using e2e::Server;

// Runs a real server with feeds switched on and has an external Python script read the Atom
// documents it answers with. A test asks fetch for a target; fetch checks the status and content
// type, hands the body to readFeed, and gets back the script's JSON report. The tests then pick
// values out of that report with str, entries and texts and compare them with what they posted
// over the API or wrote straight into the database. The last test starts servers of its own,
// because each of its cases needs a different environment.
const std::string kFeedCheck =
    (std::filesystem::path(__FILE__).parent_path() / "notify" / "feed_check.py").string();

// What feed_check.py reports about `doc`; its "xml_error" is set when the parser refused it.
json::Value readFeed(const std::string& dir, const std::string& doc) {
  const std::string path = dir + "/feed.xml";
  {
    // The inner scope closes the stream, and so flushes it, before the script opens the file.
    // Without it the script could read a cut-off document.
    std::ofstream out(path, std::ios::binary);
    out << doc;
  }
  const std::string cmd = "/usr/bin/python3 -W ignore " + kFeedCheck + " < " + path;
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    // fread returns 0 at the end of the output or on an error, which ends the loop. Only the n
    // bytes just read are appended, so a report of 10000 bytes arrives as 4096, 4096 and 1808.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  // Throws when the script printed something other than JSON, so a broken script fails the test
  // instead of passing for an empty feed.
  return e2e::ParseJSON(out);
}

// A missing member gives "<absent>", where e2e::Text would give "". A report of {"title":""}
// yields "" and {} yields "<absent>", so the two cannot be confused in a comparison.
std::string str(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* m = Path(v, keys);
  return m ? m->text : std::string("<absent>");
}

// The report must have an "entries" member, since the pointer is not checked. The result points
// into `feed`, which has to outlive it; a temporary from fetch lasts until the end of the full
// expression.
const json::Value& entries(const json::Value& feed) { return *Member(feed, "entries"); }

std::vector<std::string> texts(const json::Value& list) {
  std::vector<std::string> out;
  for (const json::Value& v : list.items) out.push_back(v.text);
  return out;
}

// GoogleTest builds a new fixture for each test, so each one has its own server, temporary
// directory and empty set of posts.
class Feeds : public e2e::ServerTest {
 protected:
  e2e::Env Environment() override {
    e2e::Env env = Server::DefaultEnv();
    env["FEEDS"] = "on";
    // The trailing slash is deliberate input: the links expected below have a single slash between
    // host and path.
    env["PUBLIC_URL"] = "https://blog.example.com/";
    return env;
  }

  // Checks the answer is an Atom feed that both readers accept, and returns what they saw.
  json::Value fetch(const std::string& target) {
    const e2e::Response r = server_.Get(target);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/atom+xml; charset=utf-8");
    const json::Value feed = readFeed(server_.dir(), r.body);
    EXPECT_EQ(Member(feed, "xml_error"), nullptr) << str(feed, {"xml_error"}) << "\n" << r.body;
    // EXPECT does not stop the function, and a refused document may lack the members read below.
    // Member would then return null and be dereferenced.
    if (Member(feed, "xml_error")) return feed;
    EXPECT_FALSE(Member(feed, "bozo")->boolean) << str(feed, {"bozo_exception"}) << r.body;
    EXPECT_EQ(str(feed, {"version"}), "atom10");
    // The root name carries its namespace in braces, so a plain feed element outside the Atom
    // namespace fails here.
    EXPECT_EQ(str(feed, {"root"}), "{http://www.w3.org/2005/Atom}feed");
    return feed;
  }
};

TEST_F(Feeds, MicrosFeedHoldsThePublicPostsEscapedAndStable) {
  const e2e::Account alice = e2e::Register(server_, "alice");
  // The nickname needs escaping in XML and turns up twice: as the entry's author and in the title
  // of the author's own feed.
  ASSERT_EQ(
      server_
          .Do("PUT", "/api/auth/profile", R"({"nickname":"Ali & <Co>"})", e2e::Bearer(alice.token))
          .status,
      200);
  const e2e::Account bob = e2e::Register(server_, "bob");
  const std::string hostile =
      R"(Tom & Jerry <script>alert(1)</script> ]]> \u0001bell\u0007 \u2028 \ufffe end)";
  // The J delimiter is needed because the body contains a closing parenthesis followed by a quote,
  // which would end a plain raw string.
  const e2e::Response made = server_.Post(
      "/api/micros",
      R"({"content":")" + hostile +
          R"J(","tags":["a&b","<t>"],"images":["https://img.example.com/1.png?a=1&b=2",)J"
          R"J("javascript:alert(1)"],"is_public":true})J",
      e2e::Bearer(alice.token));
  ASSERT_EQ(made.status, 201) << made.body;
  // A private post by the same author; the single entry expected below shows that it is left out.
  ASSERT_EQ(server_
                .Post("/api/micros", R"({"content":"private","is_public":false})",
                      e2e::Bearer(alice.token))
                .status,
            201);

  const json::Value feed = fetch("/api/feed/micros.atom");
  EXPECT_EQ(str(feed, {"title"}), "Micro-posts");
  EXPECT_TRUE(str(feed, {"id"}).starts_with("urn:uuid:")) << str(feed, {"id"});
  ASSERT_EQ(Member(feed, "links")->items.size(), 1u);
  EXPECT_EQ(texts(Member(feed, "links")->items[0]),
            (std::vector<std::string>{"self", "https://blog.example.com/api/feed/micros.atom"}));
  ASSERT_EQ(entries(feed).items.size(), 1u);
  const json::Value& e = entries(feed).items[0];
  // The forbidden characters are dropped and the spaces around them stay: U+2028, space, U+FFFE,
  // space, "end" becomes U+2028, two spaces, "end".
  EXPECT_EQ(str(e, {"content"}), "Tom & Jerry <script>alert(1)</script> ]]> bell \u2028  end");
  EXPECT_EQ(str(e, {"author"}), "Ali & <Co>");
  EXPECT_EQ(texts(*Member(e, "tags")), (std::vector<std::string>{"a&b", "<t>"}));
  const std::string id = e2e::Text(made.body, {"id"});
  std::vector<std::vector<std::string>> links;
  for (const json::Value& l : Member(e, "links")->items) links.push_back(texts(l));
  // Two images were posted, but only the https one becomes an enclosure; the javascript: address
  // yields no link.
  EXPECT_EQ(links, (std::vector<std::vector<std::string>>{
                       {"alternate", "https://blog.example.com/api/micros/" + id},
                       {"enclosure", "https://img.example.com/1.png?a=1&b=2"}}));
  EXPECT_EQ(str(e, {"updated"}), e2e::Text(made.body, {"updated_at"}));
  EXPECT_EQ(str(e, {"published"}), e2e::Text(made.body, {"created_at"}));
  EXPECT_EQ(str(feed, {"updated"}), str(e, {"updated"}));
  EXPECT_TRUE(str(e, {"id"}).starts_with("urn:uuid:"));

  // The same document again, and after a restart: ids do not move.
  const std::string body = server_.Get("/api/feed/micros.atom").body;
  // Equal bytes also rule out anything that changes per request, such as the time of rendering.
  EXPECT_EQ(server_.Get("/api/feed/micros.atom").body, body);
  server_.Stop();
  // The restart uses the same directory and so the same database, but usually another port. The
  // links are built from PUBLIC_URL, so the port does not show in the document.
  ASSERT_TRUE(server_.Start(Environment())) << server_.Output();
  EXPECT_EQ(server_.Get("/api/feed/micros.atom").body, body);

  // One author's feed; another author's is empty but still a feed.
  const json::Value mine = fetch("/api/feed/micros.atom?user_id=" + std::to_string(alice.id));
  ASSERT_EQ(entries(mine).items.size(), 1u);
  // An entry keeps its id in whichever feed it appears, while the feeds themselves have different
  // ids.
  EXPECT_EQ(str(entries(mine).items[0], {"id"}), str(e, {"id"}));
  EXPECT_EQ(str(mine, {"title"}), "Micro-posts by Ali & <Co>");
  EXPECT_NE(str(mine, {"id"}), str(feed, {"id"}));
  const json::Value none = fetch("/api/feed/micros.atom?user_id=" + std::to_string(bob.id));
  EXPECT_EQ(entries(none).items.size(), 0u);
  // A user_id that is no number, here "a&b", is answered with a valid empty feed and status 200,
  // not with an error.
  EXPECT_EQ(entries(fetch("/api/feed/micros.atom?user_id=a%26b")).items.size(), 0u);
}

TEST_F(Feeds, MicrosFeedHoldsTheNewestFifty) {
  const e2e::Account alice = e2e::Register(server_, "alice");
  // The recursive query makes rows 1 to 51, each a minute after the last. With a limit of fifty
  // the newest is "post 51", the oldest kept is "post 2", and "post 1" falls out.
  e2e::ExecSQL(server_.DbPath(),
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 51) "
               "INSERT INTO micro_posts (created_at, updated_at, user_id, content, images, tags, "
               "is_public) SELECT printf('2024-01-01 00:%02d:00+00:00', i), "
               "printf('2024-01-01 00:%02d:00+00:00', i), " +
                   std::to_string(alice.id) + ", 'post ' || i, '[]', '[]', 1 FROM n");
  const json::Value feed = fetch("/api/feed/micros.atom");
  ASSERT_EQ(entries(feed).items.size(), 50u);
  EXPECT_EQ(str(entries(feed).items.front(), {"title"}), "post 51");
  EXPECT_EQ(str(entries(feed).items.back(), {"title"}), "post 2");
  // The feed's date is that of its newest entry, post 51, made at minute 51.
  EXPECT_EQ(str(feed, {"updated"}), "2024-01-01T00:51:00Z");
}

TEST_F(Feeds, CommentsFeedHoldsTheApprovedCommentsOfOneArticle) {
  const e2e::Account alice = e2e::Register(server_, "alice");
  const e2e::Account bob = e2e::Register(server_, "bob");
  // Posts a comment and returns its id. It uses EXPECT because ASSERT needs a function returning
  // void.
  auto post = [&](const e2e::Account& who, const std::string& body) {
    const e2e::Response r = server_.Post("/api/comments", body, e2e::Bearer(who.token));
    EXPECT_EQ(r.status, 201) << r.body;
    return e2e::Text(r.body, {"id"});
  };
  const std::string post_id = "a&b c";
  const std::string top = post(alice, R"({"post_id":"a&b c","content":"Top <level>"})");
  const std::string reply =
      post(bob, R"({"post_id":"a&b c","parent_id":)" + top + R"(,"content":"A reply"})");
  const std::string held = post(bob, R"({"post_id":"a&b c","content":"held back"})");
  const std::string gone = post(bob, R"({"post_id":"a&b c","content":"deleted"})");
  post(bob, R"({"post_id":"other","content":"elsewhere"})");
  // The status is set in the database because comments are approved on arrival under this
  // environment.
  e2e::ExecSQL(server_.DbPath(), "UPDATE comments SET status = 'pending' WHERE id = " + held);
  ASSERT_EQ(server_.Do("DELETE", "/api/comments/" + gone, {}, e2e::Bearer(bob.token)).status, 200);

  // The plus sign is read as a space, and the server writes the same post id back as a%26b%20c in
  // its self link.
  const json::Value feed = fetch("/api/feed/comments.atom?post_id=a%26b+c");
  EXPECT_EQ(str(feed, {"title"}), "Comments on " + post_id);
  EXPECT_EQ(texts(Member(feed, "links")->items[0]),
            (std::vector<std::string>{
                "self", "https://blog.example.com/api/feed/comments.atom?post_id=a%26b%20c"}));
  std::vector<std::string> seen;
  for (const json::Value& e : entries(feed).items) {
    seen.push_back(str(e, {"title"}) + ": " + str(e, {"content"}));
  }
  // Newest first; the two were made within the same second at most, so order by id too.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"Reply by bob: A reply", "Comment by alice: Top <level>"}));
  EXPECT_NE(str(entries(feed).items[0], {"id"}), str(entries(feed).items[1], {"id"}));

  const e2e::Response missing = server_.Get("/api/feed/comments.atom");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, R"({"error":"post_id is required"})");
  // An empty post_id is refused like a missing one, whereas an unknown post gives an empty feed.
  EXPECT_EQ(server_.Get("/api/feed/comments.atom?post_id=").status, 400);
  EXPECT_EQ(entries(fetch("/api/feed/comments.atom?post_id=nothing-here")).items.size(), 0u);
  (void)reply;
}

TEST(FeedRoutes, AreAbsentUnlessSwitchedOnWithAPublicURL) {
  struct Case {
    const char* name;
    e2e::Env extra;
    const char* line;  // expected on standard error, "" for none
  } cases[] = {
      {"default", {}, ""},
      {"FEEDS other than on", {{"FEEDS", "true"}, {"PUBLIC_URL", "https://b.example"}}, ""},
      {"no PUBLIC_URL", {{"FEEDS", "on"}}, "FEEDS=on needs PUBLIC_URL"},
      {"malformed PUBLIC_URL",
       {{"FEEDS", "on"}, {"PUBLIC_URL", "ftp://b.example"}},
       "Ignoring PUBLIC_URL \"ftp://b.example\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server s;
    e2e::Env env = Server::DefaultEnv();
    // insert keeps keys that are already there; none of the extra names is in the default
    // environment, so all of them take effect.
    env.insert(c.extra.begin(), c.extra.end());
    ASSERT_TRUE(s.Start(env)) << s.Output();
    // The comments target carries a post_id, so a registered route could not answer it with 400
    // for a missing parameter.
    for (const char* target : {"/api/feed/micros.atom", "/api/feed/comments.atom?post_id=x"}) {
      const e2e::Response r = s.Get(target);
      EXPECT_EQ(r.status, 404) << target;
      EXPECT_EQ(r.body, "404 page not found");
    }
    if (*c.line) {
      EXPECT_NE(s.Stderr().find(c.line), std::string::npos) << s.Stderr();
    }
  }
}

}  // namespace

// The feeds' links to the blog's pages and their validators, through the real server: what
// feedparser sees with PAGE_URL, MICRO_URL and SITE_NAME, and conditional requests answered
// 304 only while the document is the one the client holds.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using e2e::Member;
using e2e::Path;
using e2e::Server;

// Taken from the compiled-in source path, so the scripts must still be there when the test runs; a
// relative __FILE__ also ties it to the working directory.
const std::string kScripts = (std::filesystem::path(__FILE__).parent_path() / "notify").string();

// Collects the command's standard output until end of file. The exit status is dropped and a
// failed popen yields an empty string, so a broken command shows up later, when the caller parses
// the result.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// What feed_check.py reports about `doc`.
json::Value readFeed(const std::string& dir, const std::string& doc) {
  // Each call overwrites the same file, so a result must be parsed before the next document is
  // read. The path enters the shell command unquoted and must hold no spaces.
  const std::string path = dir + "/feed.xml";
  {
    // The inner scope closes the stream, and so flushes it, before the script opens the file.
    std::ofstream out(path, std::ios::binary);
    out << doc;
  }
  return e2e::ParseJSON(run("/usr/bin/python3 -W ignore " + kScripts + "/feed_check.py < " + path));
}

// The marker keeps a missing member apart from one that is present but empty.
std::string str(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* m = Path(v, keys);
  return m ? m->text : std::string("<absent>");
}

// Flattens each link to its relation and address, in document order, so a whole list can be
// compared at once. The value must have a "links" member, since the pointer is used unchecked.
std::vector<std::vector<std::string>> links(const json::Value& v) {
  std::vector<std::vector<std::string>> out;
  for (const json::Value& l : Member(v, "links")->items) {
    std::vector<std::string> pair;
    for (const json::Value& t : l.items) pair.push_back(t.text);
    out.push_back(pair);
  }
  return out;
}

e2e::Env feedsOn() {
  e2e::Env env = Server::DefaultEnv();
  env["FEEDS"] = "on";
  env["PUBLIC_URL"] = "https://api.example.com";
  return env;
}

e2e::Env withLinks() {
  e2e::Env env = feedsOn();
  // No slash stands before {post_id}, because the article ids used with it begin with one: "/hello
  // world/" gives "/posts/hello%20world/".
  env["PAGE_URL"] = "https://blog.example.com/posts{post_id}";
  env["MICRO_URL"] = "https://blog.example.com/notes/{id}/";
  // The ampersand and angle brackets must be escaped in the XML and come back unchanged from the
  // parser.
  env["SITE_NAME"] = "Quill & <Ink>";
  return env;
}

class FeedLinks : public ::testing::Test {
 protected:
  void TearDown() override {
    // TearDown runs before server_ is destroyed, so its output can still be read.
    if (HasFailure()) std::cerr << server_.Output() << std::endl;
  }

  // Returns the parsed feed after checking that it is well formed. The checks are EXPECTs because
  // ASSERT cannot be used in a function that returns a value, so a caller still gets a result
  // after a failure.
  json::Value fetch(const std::string& target) {
    const e2e::Response r = server_.Get(target);
    EXPECT_EQ(r.status, 200) << r.body;
    const json::Value feed = readFeed(server_.dir(), r.body);
    EXPECT_EQ(Member(feed, "xml_error"), nullptr) << r.body;
    // feedparser sets bozo on a feed it finds malformed; when the script reports no such member,
    // the check is skipped.
    if (const json::Value* bozo = Member(feed, "bozo")) {
      EXPECT_FALSE(bozo->boolean) << r.body;
    }
    return feed;
  }

  // Left unstarted by the fixture, since each test chooses its own environment.
  Server server_;
};

// Fetches both feeds without the link settings, restarts on the same data with them, and compares
// the two results, so a difference comes from the settings and not from the entries.
TEST_F(FeedLinks, EntriesLinkToTheirPagesAndKeepTheirIds) {
  ASSERT_TRUE(server_.Start(feedsOn())) << server_.Output();
  const e2e::Account alice = e2e::Register(server_, "alice");
  const e2e::Response top =
      server_.Post("/api/comments", R"({"post_id":"/hello world/","content":"First"})",
                   e2e::Bearer(alice.token));
  ASSERT_EQ(top.status, 201) << top.body;
  const std::string top_id = e2e::Text(top.body, {"id"});
  const e2e::Response reply =
      server_.Post("/api/comments",
                   R"({"post_id":"/hello world/","parent_id":)" + top_id + R"(,"content":"Re"})",
                   e2e::Bearer(alice.token));
  ASSERT_EQ(reply.status, 201) << reply.body;
  const std::string reply_id = e2e::Text(reply.body, {"id"});
  const e2e::Response micro = server_.Post(
      "/api/micros", R"({"content":"A note","is_public":true})", e2e::Bearer(alice.token));
  ASSERT_EQ(micro.status, 201) << micro.body;
  const std::string micro_id = e2e::Text(micro.body, {"id"});
  // The article id is percent-encoded by hand, slashes included; the self link below is expected
  // in exactly this form.
  const std::string comments_target = "/api/feed/comments.atom?post_id=%2Fhello%20world%2F";

  const json::Value plain_comments = fetch(comments_target);
  const json::Value plain_micros = fetch("/api/feed/micros.atom");
  server_.Stop();
  ASSERT_TRUE(server_.Start(withLinks())) << server_.Output();

  const json::Value comments = fetch(comments_target);
  EXPECT_EQ(str(comments, {"title"}), "Quill & <Ink>: comments on /hello world/");
  // In a path the slashes stay and the space becomes %20, while the query of the self link also
  // encodes the slashes as %2F.
  const std::string page = "https://blog.example.com/posts/hello%20world/";
  EXPECT_EQ(
      links(comments),
      (std::vector<std::vector<std::string>>{
          {"self", "https://api.example.com/api/feed/comments.atom?post_id=%2Fhello%20world%2F"},
          {"alternate", page}}));
  const json::Value& entries = *Member(comments, "entries");
  ASSERT_EQ(entries.items.size(), 2u);
  // Newest first: the reply, then the comment it answers.
  EXPECT_EQ(links(entries.items[0]),
            (std::vector<std::vector<std::string>>{{"alternate", page + "#comment-" + reply_id}}));
  EXPECT_EQ(links(entries.items[1]),
            (std::vector<std::vector<std::string>>{{"alternate", page + "#comment-" + top_id}}));
  // The links never move an id: a feed reader does not see the entries twice.
  EXPECT_EQ(str(comments, {"id"}), str(plain_comments, {"id"}));
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(str(entries.items[i], {"id"}),
              str(Member(plain_comments, "entries")->items[i], {"id"}));
  }

  const json::Value micros = fetch("/api/feed/micros.atom");
  EXPECT_EQ(str(micros, {"title"}), "Quill & <Ink>: micro-posts");
  // The page of the whole feed is the root of the blog's host. Both URL settings share that host,
  // so this does not tell which of them supplies it.
  EXPECT_EQ(links(micros), (std::vector<std::vector<std::string>>{
                               {"self", "https://api.example.com/api/feed/micros.atom"},
                               {"alternate", "https://blog.example.com/"}}));
  const json::Value& notes = *Member(micros, "entries");
  ASSERT_EQ(notes.items.size(), 1u);
  EXPECT_EQ(links(notes.items[0]),
            (std::vector<std::vector<std::string>>{
                {"alternate", "https://blog.example.com/notes/" + micro_id + "/"}}));
  EXPECT_EQ(str(notes.items[0], {"id"}), str(Member(plain_micros, "entries")->items[0], {"id"}));
  // Without the settings the micro-post linked to its JSON, and no feed had a page.
  EXPECT_EQ(links(Member(plain_micros, "entries")->items[0]),
            (std::vector<std::vector<std::string>>{
                {"alternate", "https://api.example.com/api/micros/" + micro_id}}));
  EXPECT_EQ(links(plain_comments).size(), 1u);
  EXPECT_EQ(str(plain_micros, {"title"}), "Micro-posts");
}

// Every answer carries its validators; a conditional request is answered 304 while the
// document is the one it names, and 200 with the new document once anything in it changed,
// an older entry's deletion included (which leaves the newest entry's time as it was).
TEST_F(FeedLinks, ConditionalRequestsFollowTheDocument) {
  ASSERT_TRUE(server_.Start(feedsOn())) << server_.Output();
  const e2e::Account alice = e2e::Register(server_, "alice");
  std::vector<std::string> ids;
  // Two comments are needed so that the older can be deleted later while the newest stays.
  for (const char* text : {"one", "two"}) {
    const e2e::Response r =
        server_.Post("/api/comments", std::string(R"({"post_id":"p","content":")") + text + "\"}",
                     e2e::Bearer(alice.token));
    ASSERT_EQ(r.status, 201) << r.body;
    ids.push_back(e2e::Text(r.body, {"id"}));
  }
  const std::string target = "/api/feed/comments.atom?post_id=p";
  const e2e::Response first = server_.Get(target);
  ASSERT_EQ(first.status, 200);
  // A missing header becomes an empty string, which the size checks below then reject.
  const std::string etag = first.Header("ETag").value_or("");
  const std::string modified = first.Header("Last-Modified").value_or("");
  // 34 is 32 characters between two double quotes.
  ASSERT_EQ(etag.size(), 34u) << etag;
  EXPECT_EQ(etag.front(), '"');
  EXPECT_EQ(etag.back(), '"');
  // An HTTP date has a fixed width: "Thu, 01 Jan 1970 00:00:00 GMT" is 29 characters.
  ASSERT_EQ(modified.size(), 29u) << modified;
  EXPECT_TRUE(modified.ends_with(" GMT")) << modified;
  // The same document, the same validators.
  EXPECT_EQ(server_.Get(target).Header("ETag").value_or(""), etag);
  EXPECT_EQ(server_.Get(target).Header("Last-Modified").value_or(""), modified);

  // The document stays the same through all these cases, so the headers alone decide the status.
  // In the last one the date by itself would give 304, but the etag that does not match takes
  // precedence and the full document is sent.
  struct Case {
    const char* name;
    e2e::Headers headers;
    int want;
  } cases[] = {
      {"its etag", {{"If-None-Match", etag}}, 304},
      {"weak form", {{"If-None-Match", "W/" + etag}}, 304},
      {"in a list", {{"If-None-Match", "\"other\", " + etag}}, 304},
      {"any", {{"If-None-Match", "*"}}, 304},
      {"another etag", {{"If-None-Match", "\"other\""}}, 200},
      {"its date", {{"If-Modified-Since", modified}}, 304},
      {"a later date", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 304},
      {"an earlier date", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200},
      {"unreadable date", {{"If-Modified-Since", "yesterday"}}, 200},
      {"another etag wins over the date",
       {{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}},
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::Response r = server_.Get(target, c.headers);
    EXPECT_EQ(r.status, c.want);
    // A 304 must repeat the etag as well, so the check stands outside the branch.
    EXPECT_EQ(r.Header("ETag").value_or(""), etag);
    if (c.want == 304) {
      EXPECT_EQ(r.body, "");
      // The header has to be absent altogether; a value of 0 would fail here.
      EXPECT_EQ(r.Header("Content-Length"), std::nullopt);
    } else {
      EXPECT_EQ(r.body, first.body);
    }
  }

  // The older comment goes: the newest entry is unchanged, but the document is not.
  ASSERT_EQ(server_.Do("DELETE", "/api/comments/" + ids[0], "", e2e::Bearer(alice.token)).status,
            200);
  // Each old validator is sent alone, so neither can hide a stale answer from the other.
  for (const e2e::Headers& h :
       {e2e::Headers{{"If-None-Match", etag}}, e2e::Headers{{"If-Modified-Since", modified}}}) {
    const e2e::Response r = server_.Get(target, h);
    EXPECT_EQ(r.status, 200) << h[0].first;
    EXPECT_NE(r.body, first.body);
    // The fallback is the old value, so a missing header compares equal and fails the check.
    EXPECT_NE(r.Header("ETag").value_or(etag), etag);
    // These dates have a resolution of one second, yet the new one must differ even when the
    // deletion falls within the same second as the first fetch.
    EXPECT_NE(r.Header("Last-Modified").value_or(modified), modified);
  }
}

// feedparser's own conditional fetch: given the ETag or the date it kept, it is told 304.
TEST_F(FeedLinks, FeedparserPollsWithTheValidators) {
  ASSERT_TRUE(server_.Start(feedsOn())) << server_.Output();
  const e2e::Account alice = e2e::Register(server_, "alice");
  ASSERT_EQ(
      server_
          .Post("/api/micros", R"({"content":"polled","is_public":true})", e2e::Bearer(alice.token))
          .status,
      201);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(server_.port()) + "/api/feed/micros.atom";
  // The script makes its own HTTP requests to the running server, so it needs the port chosen at
  // this start.
  const json::Value got =
      e2e::ParseJSON(run("/usr/bin/python3 -W ignore " + kScripts + "/feed_conditional.py " + url));
  EXPECT_EQ(str(got, {"status"}), "200");
  EXPECT_EQ(str(got, {"entries"}), "1");
  // Without an etag from the first fetch, the conditional one below would have nothing to send.
  EXPECT_NE(str(got, {"etag"}), "<absent>");
  EXPECT_EQ(str(got, {"etag_status"}), "304");
  // A 304 has no body, so the parser finds no entries, against one in the first fetch.
  EXPECT_EQ(str(got, {"etag_entries"}), "0");
  EXPECT_EQ(str(got, {"date_status"}), "304");
}

}  // namespace

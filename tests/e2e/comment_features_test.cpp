// The comment section's reader features: Markdown (COMMENT_FORMAT), votes (COMMENT_VOTES) and
// pins (COMMENT_PINS), each against the real server.

#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using e2e::Account;
using e2e::Response;

// Runs the comment API of a live server under different settings and checks both its HTTP answers
// and the rows it leaves in the database. Features is the shared fixture: it merges the settings a
// derived fixture returns from Extra into the environment, then signs in the administrator, whose
// token most later calls carry. Tests create content through the small request helpers, read a
// list back, and use field to reduce it to one column of strings that can be compared in order.
// Guest voters get their keys by commenting on a separate article, so the lists under test hold
// only what the test itself posted there.
constexpr const char* kAdminPassword = "admin-pass-1";

// Quotes a string as a JSON literal. Only quotes, backslashes and newlines are escaped, so a tab
// or another control character would pass through raw and give invalid JSON.
std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // The backslash goes out first and the character itself follows at the end of the loop, so a"b
    // becomes a\"b. A newline cannot take that path, because its escape uses the letter n in place
    // of the character.
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Only the content is escaped. The post id is pasted in as it is, so it must hold no quote or
// backslash. Without a parent the key is left out altogether, not sent as null.
std::string commentBody(const std::string& post_id, const std::string& content,
                        std::optional<uint64_t> parent = std::nullopt) {
  std::string body = R"({"post_id":")" + post_id + R"(","content":)" + jsonString(content);
  if (parent) body += ",\"parent_id\":" + std::to_string(*parent);
  return body + "}";
}

std::vector<std::string> field(const Response& list, std::string_view key) {
  std::vector<std::string> out;
  // The pointers taken below point into this value, so it has to stay alive until the loop is
  // done.
  const json::Value v = e2e::ParseJSON(list.body);
  const json::Value* data = e2e::Member(v, "data");
  if (data == nullptr) return out;
  for (const json::Value& item : data->items) {
    const json::Value* f = e2e::Member(item, key);
    out.push_back(f == nullptr ? "<none>"
                  : f->text.empty() && f->kind == json::Value::Kind::Bool
                      ? (f->boolean ? "true" : "false")
                      : f->text);
  }
  return out;
}

// Base fixture for the feature tests. A derived fixture supplies only the settings that differ,
// and the tests use the helpers here to act as administrator, guest or anonymous reader.
class Features : public e2e::ServerTest {
 protected:
  virtual e2e::Env Extra() = 0;
  e2e::Env Environment() override {
    e2e::Env env = e2e::Server::DefaultEnv();
    env["ADMIN_PASSWORD"] = kAdminPassword;
    env["GUEST_COMMENTS"] = "on";
    // Applied last, so a derived fixture can override the defaults as well as add to them.
    for (auto& [k, v] : Extra()) env[k] = v;
    return env;
  }
  void SetUp() override {
    e2e::ServerTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function. Without this check the login
    // would go ahead although the setup had failed.
    if (HasFatalFailure()) return;
    admin_ = e2e::Login(server_, "admin", kAdminPassword);
  }
  // A top-level comment by the administrator; its id.
  uint64_t comment(const std::string& post_id, const std::string& content,
                   std::optional<uint64_t> parent = std::nullopt) {
    // With a parent id the same call makes a reply. The status is checked with EXPECT because
    // gtest's fatal assertions cannot be used in a function that returns a value; a failed post is
    // reported and yields id 0.
    Response r = server_.Post("/api/comments", commentBody(post_id, content, parent),
                              e2e::Bearer(admin_.token));
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? std::stoull(e2e::Text(r.body, {"id"})) : 0;
  }
  // A new guest (by a comment of its own on another article); its key.
  std::string guest(const std::string& name) {
    // The name goes into both the nickname and the address, so different names give different
    // guests. The article "elsewhere" keeps these comments out of the lists for "p".
    Response r = server_.Post("/api/comments/guest",
                              R"({"post_id":"elsewhere","content":"hi","nickname":")" + name +
                                  R"(","email":")" + name + R"(@example.com"})");
    EXPECT_EQ(r.status, 201) << r.body;
    return e2e::Text(r.body, {"guest_key"});
  }
  // With no headers the request is anonymous unless the body itself carries a guest key.
  Response vote(uint64_t id, const std::string& body, const e2e::Headers& headers = {}) {
    return server_.Post("/api/comments/" + std::to_string(id) + "/vote", body, headers);
  }
  // A vote carries the guest key in its JSON body, whereas a list request carries it in the
  // X-Guest-Key header.
  Response guestVote(uint64_t id, const std::string& key, int value) {
    return vote(id, R"({"value":)" + std::to_string(value) + R"(,"guest_key":")" + key + "\"}");
  }
  Response list(const std::string& query, const e2e::Headers& headers = {}) {
    return server_.Get("/api/comments?" + query, headers);
  }
  // Reads the server's database file directly, so a test can tell what was stored from what was
  // answered. Results are compared as text, numbers included.
  std::string sql(const std::string& q) { return e2e::QueryScalar(server_.DbPath(), q); }

  Account admin_;
};

// ---- Markdown ----

class Markdown : public Features {
 protected:
  // The tests of this fixture also edit a comment and read Atom feeds, so the format setting alone
  // is not enough.
  e2e::Env Extra() override {
    return {{"COMMENT_FORMAT", "markdown"},
            {"COMMENT_EDIT_MINUTES", "10"},
            {"FEEDS", "on"},
            {"PUBLIC_URL", "http://blog.test"}};
  }
};

TEST_F(Markdown, TextIsStoredAsTypedAndAnswersCarryTheRenderedForm) {
  // One text covers three outcomes: Markdown that is rendered, raw HTML that is escaped instead of
  // dropped, and a javascript: link that loses its anchor but keeps its label "a".
  const std::string typed = "**bold** <script>x</script> [a](javascript:alert(1))\n\n- one";
  const std::string html =
      "<p><strong>bold</strong> &lt;script&gt;x&lt;/script&gt; a</p>\n<ul>\n<li>one</li>\n</ul>\n";
  Response made = server_.Post("/api/comments", commentBody("p", typed), e2e::Bearer(admin_.token));
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(e2e::Text(made.body, {"content"}), typed);
  EXPECT_EQ(e2e::Text(made.body, {"content_html"}), html);
  const std::string id = e2e::Text(made.body, {"id"});
  // The typed text and its rendering live in separate tables, so the source stays available
  // unchanged beside the HTML.
  EXPECT_EQ(sql("SELECT content FROM comments WHERE id = " + id), typed);
  EXPECT_EQ(sql("SELECT html FROM comment_html WHERE comment_id = " + id), html);

  const uint64_t reply = comment("p", "[ok](https://ok.test)", std::stoull(id));
  Response page = list("post_id=p");
  ASSERT_EQ(page.status, 200) << page.body;
  // A single element is expected although two comments now exist: the reply is nested under its
  // parent's replies and is no entry of data.
  EXPECT_EQ(field(page, "content_html"), std::vector<std::string>{html});
  const json::Value v = e2e::ParseJSON(page.body);
  const json::Value* replies = e2e::Member(e2e::Member(v, "data")->items[0], "replies");
  ASSERT_NE(replies, nullptr) << page.body;
  EXPECT_EQ(e2e::Member(replies->items[0], "id")->text, std::to_string(reply));
  EXPECT_EQ(e2e::Member(replies->items[0], "content_html")->text,
            "<p><a href=\"https://ok.test\" rel=\"nofollow ugc noopener\">ok</a></p>\n");

  // An edit renders again.
  Response edited =
      server_.Do("PUT", "/api/comments/" + id, R"({"content":"*new*"})", e2e::Bearer(admin_.token));
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(e2e::Text(edited.body, {"content_html"}), "<p><em>new</em></p>\n");
  // Reading the list again shows that the edit replaced the stored rendering and did not only
  // change the answer to the PUT.
  EXPECT_EQ(field(list("post_id=p"), "content_html"),
            std::vector<std::string>{"<p><em>new</em></p>\n"});
}

// Feeds carry the rendered form as escaped HTML; micro-posts are rendered as comments are.
TEST_F(Markdown, FeedsAndMicroPostsUseTheRenderedForm) {
  comment("p", "# Title\n\n<b>x</b>");
  Response feed = server_.Get("/api/feed/comments.atom?post_id=p");
  ASSERT_EQ(feed.status, 200) << feed.body;
  // The text is escaped twice. Rendering turns the typed <b> into &lt;b&gt;, and embedding that
  // HTML in the feed turns it into &amp;lt;b&amp;gt;. The heading's own tags are escaped once, and
  // a first-level heading comes out as h4.
  EXPECT_NE(feed.body.find("<content type=\"html\">&lt;h4&gt;Title&lt;/h4&gt;\n&lt;p&gt;&amp;lt;"
                           "b&amp;gt;x&amp;lt;/b&amp;gt;&lt;/p&gt;\n</content>"),
            std::string::npos)
      << feed.body;

  Response micro = server_.Post("/api/micros", R"({"content":"*hi*","is_public":true})",
                                e2e::Bearer(admin_.token));
  ASSERT_EQ(micro.status, 201) << micro.body;
  EXPECT_EQ(e2e::Text(micro.body, {"content"}), "*hi*");
  EXPECT_EQ(e2e::Text(micro.body, {"content_html"}), "<p><em>hi</em></p>\n");
  const std::string id = e2e::Text(micro.body, {"id"});
  // The rendered form is checked on every way to read a micro-post: the creating answer, the
  // single item, the list and the feed.
  EXPECT_EQ(e2e::Text(server_.Get("/api/micros/" + id).body, {"content_html"}),
            "<p><em>hi</em></p>\n");
  EXPECT_EQ(field(server_.Get("/api/micros"), "content_html"),
            std::vector<std::string>{"<p><em>hi</em></p>\n"});
  EXPECT_NE(
      server_.Get("/api/feed/micros.atom")
          .body.find(
              "<content type=\"html\">&lt;p&gt;&lt;em&gt;hi&lt;/em&gt;&lt;/p&gt;\n</content>"),
      std::string::npos);
}

// Without the setting nothing is rendered, stored or answered beyond the plain comment.
class PlainText : public Features {
 protected:
  e2e::Env Extra() override { return {}; }
};

TEST_F(PlainText, NoRenderedFormNoVotesNoPins) {
  const uint64_t id = comment("p", "**x**");
  EXPECT_EQ(field(list("post_id=p&sort=best"), "content_html"), std::vector<std::string>{"<none>"});
  EXPECT_EQ(field(list("post_id=p"), "score"), std::vector<std::string>{"<none>"});
  // The feature tables are not even created when their settings are off, so the count is taken
  // from the schema and not from rows.
  EXPECT_EQ(sql("SELECT count(*) FROM sqlite_master WHERE name IN "
                "('comment_html','comment_votes','comment_scores','comment_pins')"),
            "0");
  // The comment exists and the caller is the administrator, so this 404 comes from the feature
  // being off, not from a wrong id or missing rights.
  EXPECT_EQ(vote(id, R"({"value":1})", e2e::Bearer(admin_.token)).status, 404);
  EXPECT_EQ(server_
                .Do("PUT", "/api/admin/comments/" + std::to_string(id) + "/pin",
                    R"({"pinned":true})", e2e::Bearer(admin_.token))
                .status,
            404);
}

// ---- Votes ----

class Votes : public Features {
 protected:
  e2e::Env Extra() override { return {{"COMMENT_VOTES", "on"}}; }
};

TEST_F(Votes, OneChangeableVotePerAccountOrGuest) {
  const uint64_t id = comment("p", "vote on me");
  const e2e::Headers as_admin = e2e::Bearer(admin_.token);
  const std::string key = guest("Gus");

  struct Step {
    const char* name;
    bool by_guest;
    int value;
    const char* want;
  };
  // The steps build on each other and must keep their order. As ups/downs the tally runs 1/0, 1/0,
  // 1/1, 0/2, 0/1, giving scores 1, 1, 0, -2, -1. A changed vote moves from one side to the other,
  // which is why the account's turn costs two points.
  const Step steps[] = {
      {"account up", false, 1, R"({"comment_id":ID,"score":1,"my_vote":1})"},
      {"same again changes nothing", false, 1, R"({"comment_id":ID,"score":1,"my_vote":1})"},
      {"guest down", true, -1, R"({"comment_id":ID,"score":0,"my_vote":-1})"},
      {"account turns down", false, -1, R"({"comment_id":ID,"score":-2,"my_vote":-1})"},
      {"guest takes it back", true, 0, R"({"comment_id":ID,"score":-1,"my_vote":0})"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Response r = s.by_guest ? guestVote(id, key, s.value)
                            : vote(id, R"({"value":)" + std::to_string(s.value) + "}", as_admin);
    std::string want = s.want;
    // The search is case-sensitive, so it skips the "id" in comment_id and finds the capital
    // placeholder.
    want.replace(want.find("ID"), 2, std::to_string(id));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, want);
  }
  EXPECT_EQ(sql("SELECT ups || '/' || downs FROM comment_scores WHERE comment_id = " +
                std::to_string(id)),
            "0/1");
  // Two voters took part but one row is left, because a vote of 0 deletes the voter's row.
  EXPECT_EQ(sql("SELECT count(*) FROM comment_votes"), "1");

  // The list shows the score to all and the reader's own vote to the reader.
  EXPECT_EQ(field(list("post_id=p"), "score"), std::vector<std::string>{"-1"});
  // An anonymous reader gets no my_vote key at all, while a known reader who has no vote gets 0.
  EXPECT_EQ(field(list("post_id=p"), "my_vote"), std::vector<std::string>{"<none>"});
  EXPECT_EQ(field(list("post_id=p", as_admin), "my_vote"), std::vector<std::string>{"-1"});
  EXPECT_EQ(field(list("post_id=p", {{"X-Guest-Key", key}}), "my_vote"),
            std::vector<std::string>{"0"});
}

TEST_F(Votes, RefusedVotes) {
  const uint64_t id = comment("p", "c");
  const e2e::Headers as_admin = e2e::Bearer(admin_.token);
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    e2e::Headers headers;
    int status;
    std::string error;
  };
  const std::string path = "/api/comments/" + std::to_string(id) + "/vote";
  // An empty error means that only the status is checked. The value must be a plain JSON integer:
  // 1.0, "1" and true are refused just as 2 is.
  const Case cases[] = {
      {"two", path, R"({"value":2})", as_admin, 400, "value must be 1, -1 or 0"},
      {"text", path, R"({"value":"1"})", as_admin, 400, "value must be 1, -1 or 0"},
      {"fraction", path, R"({"value":1.0})", as_admin, 400, "value must be 1, -1 or 0"},
      {"bool", path, R"({"value":true})", as_admin, 400, "value must be 1, -1 or 0"},
      {"missing", path, R"({})", as_admin, 400, "value must be 1, -1 or 0"},
      {"not json", path, "vote", as_admin, 400, ""},
      {"nobody", path, R"({"value":1})", {}, 401, "sign in or give a guest key to vote"},
      {"unknown key",
       path,
       R"({"value":1,"guest_key":")" + std::string(43, 'A') + "\"}",
       {},
       401,
       "guest_key is not a key this server gave"},
      {"bad token", path, R"({"value":1})", e2e::Bearer("nope"), 401, ""},
      {"no such comment", "/api/comments/999999/vote", R"({"value":1})", as_admin, 404,
       "comment not found"},
      {"bad id", "/api/comments/x/vote", R"({"value":1})", as_admin, 400, "invalid comment id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = server_.Post(c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(e2e::Text(r.body, {"error"}), c.error) << r.body;
    }
  }
  // None of the refused requests may leave a row behind.
  EXPECT_EQ(sql("SELECT count(*) FROM comment_votes"), "0");
}

// "best" ranks by the lower bound of the up-vote share: many votes at a high share beat one
// up-vote, and a down-voted comment sinks below one nobody voted on.
TEST_F(Votes, BestSortsByLowerBoundNotByDifference) {
  const uint64_t quiet = comment("p", "no votes");
  const uint64_t lone = comment("p", "one up");
  const uint64_t loved = comment("p", "nine up one down");
  const uint64_t disliked = comment("p", "two down");
  std::vector<std::string> keys;
  // Ten separate guests are needed because one guest has a single vote on a comment. The same key
  // can still vote on several comments, as the first two do below.
  for (int i = 0; i < 10; ++i) keys.push_back(guest("voter" + std::to_string(i)));
  ASSERT_EQ(guestVote(lone, keys[0], 1).status, 200);
  // The last of the ten votes down, which gives 9 up and 1 down.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(guestVote(loved, keys[i], i == 9 ? -1 : 1).status, 200);
  ASSERT_EQ(guestVote(disliked, keys[0], -1).status, 200);
  ASSERT_EQ(guestVote(disliked, keys[1], -1).status, 200);

  auto ids = [](const std::vector<uint64_t>& v) {
    std::vector<std::string> out;
    for (uint64_t id : v) out.push_back(std::to_string(id));
    return out;
  };
  // A plain share would put lone first with 1/1 against 9/10; the lower bound discounts its single
  // vote. The comment with two down-votes is newer than the one without votes, so falling back on
  // newest would also give a different order.
  EXPECT_EQ(field(list("post_id=p&sort=best"), "id"), ids({loved, lone, quiet, disliked}));
  EXPECT_EQ(field(list("post_id=p&sort=oldest"), "id"), ids({quiet, lone, loved, disliked}));
  EXPECT_EQ(field(list("post_id=p&sort=newest"), "id"), ids({disliked, loved, lone, quiet}));
  EXPECT_EQ(field(list("post_id=p"), "id"), ids({disliked, loved, lone, quiet}));
  // Page two continues the same ranking, so sorting happens before the list is cut into pages.
  EXPECT_EQ(field(list("post_id=p&sort=best&page=2&page_size=2"), "id"), ids({quiet, disliked}));
  Response bad = list("post_id=p&sort=top");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(e2e::Text(bad.body, {"error"}), "sort must be newest, oldest or best");
}

// Each of 200 voters changes its vote on its own connection at the same moment as the others;
// the kept tally ends equal to the votes stored.
TEST_F(Votes, ConcurrentVotesKeepAConsistentTally) {
  const uint64_t id = comment("p", "popular");
  constexpr int kVoters = 200;
  std::vector<std::string> keys;
  for (int i = 0; i < kVoters; ++i) keys.push_back(guest("racer" + std::to_string(i)));
  // The count must equal the number of threads, since each arrives once and none goes on until all
  // have arrived.
  std::latch start(kVoters);
  // Each thread writes only its own element, so no lock is needed. Failures are counted here and
  // asserted after the join, on the test's own thread.
  std::vector<int> failures(kVoters, 0);
  std::vector<std::thread> threads;
  const std::string path = "/api/comments/" + std::to_string(id) + "/vote";
  for (int i = 0; i < kVoters; ++i) {
    threads.emplace_back([&, i] {
      // The connection object is made before the wait, so its construction is not part of the
      // race.
      e2e::Connection conn(server_.port());
      start.arrive_and_wait();
      // Every voter goes up, down, up; a third of them then takes the vote back.
      std::vector<int> values = {1, -1, 1};
      // A voter sends its requests one after another, so its last value decides what is kept: 0
      // for indices divisible by three, 1 for the others.
      if (i % 3 == 0) values.push_back(0);
      for (int v : values) {
        const std::string body =
            R"({"value":)" + std::to_string(v) + R"(,"guest_key":")" + keys[i] + "\"}";
        Response r = conn.Request("POST", path, body, {{"Content-Type", "application/json"}});
        if (r.status != 200) ++failures[i];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kVoters; ++i) ASSERT_EQ(failures[i], 0) << "voter " << i;
  // Indices 0, 3, ..., 198 take their vote back. That is 200 / 3 rounded up, (200 + 2) / 3 = 67,
  // so 133 up-votes remain.
  const int want = kVoters - (kVoters + 2) / 3;
  const std::string sid = std::to_string(id);
  EXPECT_EQ(sql("SELECT count(*) FROM comment_votes WHERE comment_id = " + sid + " AND value = 1"),
            std::to_string(want));
  // The tally is kept apart from the votes, so a lost update would show here as a difference from
  // the row count above.
  EXPECT_EQ(sql("SELECT ups || '/' || downs FROM comment_scores WHERE comment_id = " + sid),
            std::to_string(want) + "/0");
  EXPECT_EQ(field(list("post_id=p"), "score"), std::vector<std::string>{std::to_string(want)});
}

// Votes share the like bucket of the client address: a like and two votes spend a budget of 3.
class LimitedVotes : public Features {
 protected:
  e2e::Env Extra() override {
    return {{"COMMENT_VOTES", "on"}, {"RATE_LIMIT", "on"}, {"RATE_LIMIT_LIKES", "3"}};
  }
};

TEST_F(LimitedVotes, VotesAreLimitedWithLikes) {
  const uint64_t id = comment("p", "c");
  const e2e::Headers as_admin = e2e::Bearer(admin_.token);
  ASSERT_EQ(server_.Post("/api/likes", R"({"post_id":"p"})").status, 200);
  EXPECT_EQ(vote(id, R"({"value":1})", as_admin).status, 200);
  // Taking a vote back costs as much as casting one, and this request uses up the budget.
  EXPECT_EQ(vote(id, R"({"value":0})", as_admin).status, 200);
  Response limited = vote(id, R"({"value":1})", as_admin);
  EXPECT_EQ(limited.status, 429) << limited.body;
  // The second vote removed the row and the limited one stored nothing.
  EXPECT_EQ(sql("SELECT count(*) FROM comment_votes"), "0");

  // A page elsewhere may send a guest's key with its reads.
  Response preflight = server_.Do("OPTIONS", "/api/comments?post_id=p", "",
                                  {{"Origin", "http://localhost:4321"},
                                   {"Access-Control-Request-Method", "GET"},
                                   {"Access-Control-Request-Headers", "x-guest-key"}});
  // The preflight is answered although the budget of likes is already spent.
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Headers"),
            "Origin,Content-Type,Authorization,X-Guest-Key");
}

class UpVotes : public Features {
 protected:
  e2e::Env Extra() override { return {{"COMMENT_VOTES", "up"}}; }
};

TEST_F(UpVotes, DownVotesAreRefused) {
  const uint64_t id = comment("p", "c");
  Response down = vote(id, R"({"value":-1})", e2e::Bearer(admin_.token));
  EXPECT_EQ(down.status, 400);
  EXPECT_EQ(e2e::Text(down.body, {"error"}), "only up-votes are taken");
  EXPECT_EQ(vote(id, R"({"value":1})", e2e::Bearer(admin_.token)).status, 200);
  // Taking a vote back stays possible in this mode; only -1 is refused.
  EXPECT_EQ(vote(id, R"({"value":0})", e2e::Bearer(admin_.token)).body,
            R"({"comment_id":)" + std::to_string(id) + R"(,"score":0,"my_vote":0})");
}

// ---- Pins ----

class Pins : public Features {
 protected:
  e2e::Env Extra() override { return {{"COMMENT_PINS", "on"}}; }
  // Acts as the administrator unless another account is passed, which lets a test try a pin
  // without the rights for it.
  Response pin(uint64_t id, bool pinned, const Account* who = nullptr) {
    return server_.Do("PUT", "/api/admin/comments/" + std::to_string(id) + "/pin",
                      pinned ? R"({"pinned":true})" : R"({"pinned":false})",
                      e2e::Bearer((who ? *who : admin_).token));
  }
};

TEST_F(Pins, PinnedCommentsComeFirstOnPageOneAtMostThree) {
  std::vector<uint64_t> c;
  // Created in turn, so c[0] is the oldest and c[5] the newest.
  for (int i = 0; i < 6; ++i) c.push_back(comment("p", "c" + std::to_string(i)));
  auto ids = [](std::initializer_list<uint64_t> v) {
    std::vector<std::string> out;
    for (uint64_t id : v) out.push_back(std::to_string(id));
    return out;
  };
  Response pinned = pin(c[1], true);
  ASSERT_EQ(pinned.status, 200) << pinned.body;
  EXPECT_NE(pinned.body.find(R"("pinned":true)"), std::string::npos) << pinned.body;
  ASSERT_EQ(pin(c[0], true).status, 200);
  ASSERT_EQ(pin(c[0], true).status, 200);  // again: no change, no second pin
  // Pinned first (newest first among them), then the rest; a pinned comment is not repeated.
  EXPECT_EQ(field(list("post_id=p&page_size=3"), "id"), ids({c[1], c[0], c[5]}));
  EXPECT_EQ(field(list("post_id=p&page_size=3&page=2"), "id"), ids({c[4], c[3], c[2]}));
  // The outer parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(field(list("post_id=p&page_size=3"), "pinned"),
            (std::vector<std::string>{"true", "true", "false"}));

  ASSERT_EQ(pin(c[2], true).status, 200);
  Response fourth = pin(c[3], true);
  EXPECT_EQ(fourth.status, 409);
  EXPECT_EQ(e2e::Text(fourth.body, {"error"}), "an article has at most 3 pinned comments");
  // Another article has pins of its own.
  EXPECT_EQ(pin(comment("q", "other"), true).status, 200);

  // Unpinning frees a place, so the pin refused just before now succeeds.
  ASSERT_EQ(pin(c[1], false).status, 200);
  EXPECT_EQ(pin(c[3], true).status, 200);
  EXPECT_EQ(field(list("post_id=p&page_size=3"), "id"), ids({c[3], c[2], c[0]}));
  // The pin on article "q" is stored in the same table, hence the filter.
  EXPECT_EQ(sql("SELECT count(*) FROM comment_pins WHERE post_id = 'p'"), "3");

  // A deleted pinned comment no longer holds a place.
  ASSERT_EQ(
      server_.Do("DELETE", "/api/comments/" + std::to_string(c[0]), "", e2e::Bearer(admin_.token))
          .status,
      200);
  EXPECT_EQ(pin(c[4], true).status, 200);
  // The deleted comment is gone from the list too, and c[4] has taken its place among the three.
  EXPECT_EQ(field(list("post_id=p&page_size=3"), "id"), ids({c[4], c[3], c[2]}));
}

TEST_F(Pins, RefusedPins) {
  const uint64_t top = comment("p", "top");
  const uint64_t reply = comment("p", "reply", top);
  const uint64_t spam = comment("p", "spam");
  // This comment is top-level, so its status alone is what makes it unfit for a pin; the reply
  // fails for the opposite reason.
  ASSERT_EQ(server_
                .Do("PUT", "/api/admin/comments/" + std::to_string(spam) + "/status",
                    R"({"status":"spam"})", e2e::Bearer(admin_.token))
                .status,
            200);
  const Account user = e2e::Register(server_, "pinner");
  for (uint64_t id : {reply, spam}) {
    Response r = pin(id, true);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(e2e::Text(r.body, {"error"}), "only approved top-level comments can be pinned");
  }
  EXPECT_EQ(pin(999999, true).status, 404);
  // The target could be pinned by an administrator, so the 403 is due to the account alone.
  EXPECT_EQ(pin(top, true, &user).status, 403);
  Response bad = server_.Do("PUT", "/api/admin/comments/" + std::to_string(top) + "/pin",
                            R"({"pinned":"yes"})", e2e::Bearer(admin_.token));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(e2e::Text(bad.body, {"error"}), "pinned must be true or false");
  // The count covers the whole table, so no refused request stored a pin for any article.
  EXPECT_EQ(sql("SELECT count(*) FROM comment_pins"), "0");
}

}  // namespace

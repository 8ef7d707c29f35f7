// Finding micro-posts with MICRO_FIND=on: tags, full-text search, pinned posts; and that
// without the setting nothing of it exists.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "internal/json/writer.h"
#include "tests/e2e/micro_helpers.h"

namespace e2e {
namespace {

// Used for the server's ADMIN_PASSWORD and for Login, which have to agree.
constexpr char kAdminPassword[] = "admin-pass-1";

// Writes the JSON by hand and leaves the escaping of content and tags to AppendString. The tags
// array is present even when it is empty, so an edit with no tags sends an empty list and does not
// leave the field out.
std::string MicroBody(const std::string& content, const std::vector<std::string>& tags,
                      bool is_public = true) {
  std::string body = "{\"content\":";
  json::AppendString(body, content);
  body += ",\"tags\":[";
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) body += ",";
    json::AppendString(body, tags[i]);
  }
  body += is_public ? "],\"is_public\":true}" : "],\"is_public\":false}";
  return body;
}

// Returns 0 after recording the failure, because an EXPECT does not end the test. A caller that
// builds on the id has to check it.
uint64_t PublishTagged(const Server& s, const std::string& token, const std::string& content,
                       const std::vector<std::string>& tags, bool is_public = true) {
  Response r = PostMicro(s, token, MicroBody(content, tags, is_public));
  EXPECT_EQ(r.status, 201) << r.body;
  return r.status == 201 ? std::stoull(Text(r.body, {"id"})) : 0;
}

// Sends content, tags and visibility together. Leaving out the last argument sends is_public as
// true, so a private post needs an explicit false to stay private.
Response Edit(const Server& s, const std::string& token, uint64_t id, const std::string& content,
              const std::vector<std::string>& tags, bool is_public = true) {
  return s.Do("PUT", "/api/micros/" + std::to_string(id), MicroBody(content, tags, is_public),
              Bearer(token));
}

Response Remove(const Server& s, const std::string& token, uint64_t id) {
  return s.Do("DELETE", "/api/micros/" + std::to_string(id), {}, Bearer(token));
}

// Takes the body as raw text so that the refusal cases can send malformed JSON or a value of the
// wrong type.
Response Pin(const Server& s, const std::string& token, uint64_t id, const std::string& body) {
  return s.Do("PUT", "/api/micros/" + std::to_string(id) + "/pin", body, Bearer(token));
}

// Percent-encodes a query value.
std::string Q(const std::string& value) {
  std::string out;
  // Unsigned, because a byte from 0x80 up could be negative as a plain char, which isalnum does
  // not accept. The loop goes by the string's length, so an embedded NUL becomes %00 and does not
  // end the value.
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the closing NUL: a double quote becomes
      // "%22".
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The total counts the matches over all pages, not the entries on this one. A body without
// pagination fails here, so call it on successful answers.
int64_t Total(const std::string& body) {
  const json::Value v = ParseJSON(body);
  return std::stoll(Path(v, {"pagination", "total"})->text);
}

// The "snippet" of each entry, in order.
std::vector<std::string> Snippets(const std::string& body) {
  std::vector<std::string> out;
  const json::Value v = ParseJSON(body);
  for (const auto& item : Member(v, "data")->items) {
    const json::Value* s = Member(item, "snippet");
    // A missing snippet gets a marker of its own, so it can be told apart from one that is present
    // but empty.
    out.push_back(s ? s->text : "<none>");
  }
  return out;
}

class MicroFindTest : public ServerTest {
 protected:
  Env Environment() override {
    Env env = Server::DefaultEnv();
    env["MICRO_FIND"] = "on";
    env["ADMIN_PASSWORD"] = kAdminPassword;
    return env;
  }

  // For queries that should succeed: a status other than 200 is recorded as a failure with the
  // query in its message. Refused queries are requested directly in the tests.
  std::vector<uint64_t> Search(const std::string& query) {
    Response r = server_.Get("/api/micros/search?" + query);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    return FeedIDs(r.body);
  }
};

using MicroFindOffTest = ServerTest;

TEST_F(MicroFindOffTest, WithoutTheSettingNothingOfItExists) {
  const Account alice = Register(server_, "alice");
  const uint64_t id = PublishTagged(server_, alice.token, "hello", {"go"});
  for (const std::string target : {"/api/micros/search?tag=go", "/api/micros/tags"}) {
    // Both paths still fit the route for a single micro-post, hence the 400 for a bad id and not a
    // 404.
    Response r = server_.Get(target);
    // "search" and "tags" read as a micro-post id, as they always did.
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body, ErrorBody("invalid id"));
  }
  Response r = Pin(server_, alice.token, id, R"({"pinned":true})");
  // The pin path has no route at all without the setting, so the router's plain text answers and
  // not a JSON error.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");
  // sqlite_master lists tables, indexes and triggers alike, so a zero covers whatever the feature
  // would have created.
  EXPECT_EQ(QueryScalar(server_.DbPath(),
                        "SELECT count(*) FROM sqlite_master WHERE name LIKE 'micro_find%'"),
            "0");
  // The author's feed carries no pin marks.
  const json::Value feed =
      ParseJSON(server_.Get("/api/micros?user_id=" + std::to_string(alice.id)).body);
  EXPECT_EQ(Keys(Member(feed, "data")->items.at(0)), MicroResponseKeys());
}

TEST_F(MicroFindTest, TagsMatchIgnoringCaseAndShowTheStoredSpelling) {
  const Account alice = Register(server_, "alice");
  const Account bob = Register(server_, "bob");
  // Five posts carry the tag in some spelling, but one is private and one is deleted, so a search
  // may return a1, a2 and b1 at most.
  const uint64_t a1 = PublishTagged(server_, alice.token, "one", {"Rust", "news"});
  // Both tags fold to "rust". The post must still appear once in the results and count once in the
  // total of 3 checked below.
  const uint64_t a2 = PublishTagged(server_, alice.token, "two", {"RUST", " rust "});
  const uint64_t hidden = PublishTagged(server_, alice.token, "three", {"rust"}, false);
  const uint64_t b1 = PublishTagged(server_, bob.token, "four", {"rust"});
  const uint64_t gone = PublishTagged(server_, bob.token, "five", {"rust"});
  ASSERT_EQ(Remove(server_, bob.token, gone).status, 200);
  ASSERT_NE(hidden, 0u);

  struct Case {
    std::string query;
    std::vector<uint64_t> want;
  };
  const std::string alice_id = std::to_string(alice.id);
  // Results run newest first, so b1 leads. Tags match as a whole, so "ru" finds nothing, unlike
  // the word search, which takes prefixes. A user_id that is not a number gives an empty list and
  // not an error. With three matches and two per page, page 2 holds the oldest, a1.
  const std::vector<Case> cases = {
      {"tag=rust", {b1, a2, a1}},
      {"tag=RuSt", {b1, a2, a1}},
      {"tag=%20rust%20", {b1, a2, a1}},
      {"tag=rust&user_id=" + alice_id, {a2, a1}},
      {"tag=rust&user_id=abc", {}},
      {"tag=news", {a1}},
      {"tag=ru", {}},
      {"tag=rust&page=2&page_size=2", {a1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Search(c.query), c.want);
  }
  // The answer is the feed's: the entries in the MicroResponse form, the feed's paging.
  Response r = server_.Get("/api/micros/search?tag=rust&page_size=2");
  const json::Value v = ParseJSON(r.body);
  EXPECT_EQ(Keys(Member(v, "data")->items[0]), MicroResponseKeys());
  // Cut from "pagination" to the end, so the comparison also covers the closing braces. Three
  // matches at two per page make two pages.
  EXPECT_EQ(r.body.substr(r.body.find("\"pagination\"")),
            R"("pagination":{"page":1,"page_size":2,"total":3,"total_page":2}})");

  // An edit moves the post between tags; making it private takes it out.
  ASSERT_EQ(Edit(server_, alice.token, a1, "one", {"Zig"}).status, 200);
  ASSERT_EQ(Edit(server_, alice.token, a2, "two", {"rust"}, false).status, 200);
  EXPECT_EQ(Search("tag=rust"), std::vector<uint64_t>{b1});
  EXPECT_EQ(Search("tag=zig"), std::vector<uint64_t>{a1});
  EXPECT_EQ(Search("tag=news"), std::vector<uint64_t>{});

  // With a2 private, one public post is left under each tag. The counts tie, so the folded names
  // decide: "rust" before "zig", though the second is shown as it was stored, "Zig".
  EXPECT_EQ(server_.Get("/api/micros/tags").body,
            R"([{"tag":"rust","count":1},{"tag":"Zig","count":1}])");
  // Alice's remaining "rust" post is private now and must not be counted, even in her own list.
  EXPECT_EQ(server_.Get("/api/micros/tags?user_id=" + alice_id).body,
            R"([{"tag":"Zig","count":1}])");
  EXPECT_EQ(server_.Get("/api/micros/tags?user_id=999").body, "[]");
}

TEST_F(MicroFindTest, TagCountsAreMostUsedFirst) {
  const Account alice = Register(server_, "alice");
  // The tag "c" is used three times, once as "C". The last post writes it in lower case, so that
  // spelling is shown with the count 3.
  PublishTagged(server_, alice.token, "a", {"b", "c"});
  PublishTagged(server_, alice.token, "b", {"C", "a"});
  PublishTagged(server_, alice.token, "c", {"c"});
  // The newest spelling stands for the tag; equal counts go by the folded tag.
  EXPECT_EQ(server_.Get("/api/micros/tags").body,
            R"([{"tag":"c","count":3},{"tag":"a","count":1},{"tag":"b","count":1}])");
}

TEST_F(MicroFindTest, WordsMatchAsPrefixesNewestFirstOrByRelevance) {
  const Account alice = Register(server_, "alice");
  // The texts differ in word forms and in frequency: p1 has Walking and dog, p2 has park three
  // times and walkers, p3 has dogged and walk. The private post also contains "park" and must stay
  // out of the results.
  const uint64_t p1 = PublishTagged(server_, alice.token, "Walking the dog in the park", {"life"});
  const uint64_t p2 = PublishTagged(server_, alice.token, "park park park, walkers", {"city"});
  const uint64_t p3 = PublishTagged(server_, alice.token, "a dogged walk", {"life"});
  PublishTagged(server_, alice.token, "the park is private", {"life"}, false);
  PublishTagged(server_, alice.token, "nothing here", {});

  struct Case {
    std::string query;
    std::vector<uint64_t> want;
  };
  // Words are joined by "and", in any order, and each matches as a prefix. "wal" reaches Walking,
  // walkers and walk, so three posts come back; "walk dog" drops p2, which has no word starting
  // with dog. A tag or a user narrows the result further: "walk" with the tag life leaves p3 and
  // p1, because p2 is tagged city.
  const std::vector<Case> cases = {
      {"q=park", {p2, p1}},
      {"q=PARK", {p2, p1}},
      {"q=wal", {p3, p2, p1}},
      {"q=walk+dog", {p3, p1}},
      {"q=dog&tag=LIFE", {p3, p1}},
      {"q=park&tag=city", {p2}},
      {"q=park&tag=none", {}},
      {"q=park&sort=relevance", {p2, p1}},
      {"q=park&sort=newest", {p2, p1}},
      {"q=private", {}},
      {"q=zebra", {}},
      {"q=park&user_id=999", {}},
      {"q=park&user_id=" + std::to_string(alice.id), {p2, p1}},
      {"q=walk&tag=life&user_id=" + std::to_string(alice.id), {p3, p1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Search(c.query), c.want);
  }
  // The author's own token changes nothing: a private post never appears.
  Response r = server_.Get("/api/micros/search?q=private", Bearer(alice.token));
  EXPECT_EQ(FeedIDs(r.body), std::vector<uint64_t>{});
  // Relevance puts the post with more matches first even when it is older.
  const uint64_t p4 = PublishTagged(server_, alice.token, "a walk by the park", {});
  // The new post mentions park once and is the newest, so it leads by date, while p2 with its
  // three mentions has to lead by relevance.
  EXPECT_EQ(Search("q=park"), (std::vector<uint64_t>{p4, p2, p1}));
  // Just the first place is checked, since the order of the posts after it depends on the details
  // of the score.
  EXPECT_EQ(Search("q=park&sort=relevance").front(), p2);
}

TEST_F(MicroFindTest, SnippetMarksMatchesInEscapedText) {
  const Account alice = Register(server_, "alice");
  PublishTagged(server_, alice.token, "<script>alert('Tea')</script> & tea-time \"teapot\"", {});
  std::string long_text;
  // Sixty words on either side put the match in the middle of about 900 bytes, so a snippet below
  // 200 bytes has to be cut at both ends.
  for (int i = 0; i < 60; ++i) long_text += "filler ";
  long_text += "needle ";
  for (int i = 0; i < 60; ++i) long_text += "trailer ";
  PublishTagged(server_, alice.token, long_text, {});
  PublishTagged(server_, alice.token, "Ünïcode tea für alle", {});

  Response r = server_.Get("/api/micros/search?q=tea");
  ASSERT_EQ(r.status, 200) << r.body;
  // The post's own markup is escaped while the added mark tags stay real, so escaping the finished
  // snippet would break this, and so would inserting the text unescaped. The mark covers the whole
  // word even where just its start matched: "tea" marks all of "teapot".
  EXPECT_EQ(Snippets(r.body), (std::vector<std::string>{
                                  "Ünïcode <mark>tea</mark> für alle",
                                  "&lt;script&gt;alert(&#39;<mark>Tea</mark>&#39;)&lt;/script&gt; "
                                  "&amp; <mark>tea</mark>-time &quot;<mark>teapot</mark>&quot;"}))
      << r.body;
  r = server_.Get("/api/micros/search?q=alert");
  // The text is short enough to come back whole, without an ellipsis, and "Tea" stays unmarked
  // because it is not what was searched for.
  EXPECT_EQ(Snippets(r.body), std::vector<std::string>{
                                  "&lt;script&gt;<mark>alert</mark>(&#39;Tea&#39;)&lt;/script&gt; "
                                  "&amp; tea-time &quot;teapot&quot;"});

  r = server_.Get("/api/micros/search?q=needle");
  const std::vector<std::string> snippets = Snippets(r.body);
  ASSERT_EQ(snippets.size(), 1u);
  const std::string& s = snippets[0];
  EXPECT_TRUE(s.starts_with("…")) << s;
  EXPECT_TRUE(s.ends_with("…")) << s;
  EXPECT_NE(s.find("<mark>needle</mark>"), std::string::npos) << s;
  // Counted in bytes, which includes the mark tags and three bytes for each ellipsis.
  EXPECT_LT(s.size(), 200u) << s;
  // A tag search alone carries no snippet.
  PublishTagged(server_, alice.token, "x", {"t"});
  // A search by tag has no matched words to mark, so the member is absent and not empty.
  EXPECT_EQ(Snippets(server_.Get("/api/micros/search?tag=t").body),
            std::vector<std::string>{"<none>"});
}

TEST_F(MicroFindTest, HostileQueriesAnswer200OrAClear400) {
  const Account alice = Register(server_, "alice");
  const uint64_t id = PublishTagged(server_, alice.token, "NEAR the end, a OR b AND not c", {"x"});

  struct Case {
    std::string raw_query;  // already encoded
    int status;
    std::string error;  // for 400
    std::vector<uint64_t> want;
  };
  // 10240 quotes, which Q turns into 30720 characters of query. As q this is over the limit of 256
  // bytes; as a tag it is just a name that no post has.
  const std::string quotes(10 * 1024, '"');
  // Search syntax must count as plain text. Punctuation separates words, and NEAR, OR, AND and NOT
  // are looked up like others, so "-end" finds the post and does not exclude it. "content:end"
  // asks for two words, and "content" is not in the post. A blank q counts as missing and gives
  // 400, while a q of punctuation alone is present but holds no word and finds nothing, even
  // beside a matching tag.
  const std::vector<Case> cases = {
      {"q=" + Q("\""), 200, "", {}},
      {"q=" + Q("*"), 200, "", {}},
      {"q=" + Q("near(end a)"), 200, "", {id}},
      {"q=" + Q("NEAR"), 200, "", {id}},
      {"q=" + Q("OR"), 200, "", {id}},
      {"q=" + Q("AND NOT"), 200, "", {id}},
      {"q=" + Q("-end"), 200, "", {id}},
      {"q=" + Q("((end"), 200, "", {id}},
      {"q=" + Q("end))\"*^"), 200, "", {id}},
      {"q=" + Q("content:end"), 200, "", {}},
      {"q=" + Q("^near"), 200, "", {id}},
      {"q=" + Q("{content}:x"), 200, "", {}},
      {"q=" + Q("end\x01\x7f\t\n"), 200, "", {id}},
      {"q=" + Q(std::string("end\0x", 5)), 200, "", {}},
      {"q=" + Q(quotes), 400, "q may hold at most 256 bytes", {}},
      {"q=%FF%FE", 400, "q must be UTF-8 text", {}},
      {"q=%C0%AF", 400, "q must be UTF-8 text", {}},
      {"q=a+b+c+d+e+f+g+h+i", 400, "q may hold at most 8 words", {}},
      {"q=", 400, "tag or q is required", {}},
      {"q=+++", 400, "tag or q is required", {}},
      {"", 400, "tag or q is required", {}},
      {"tag=", 400, "tag or q is required", {}},
      {"q=end&sort=rank", 400, "sort must be newest or relevance", {}},
      {"q=end&page=99999999999999999999&page_size=50", 200, "", {}},
      {"tag=x&page=99999999999999999999", 200, "", {}},
      {"tag=" + Q(quotes), 200, "", {}},
      {"tag=" + Q("x' OR 1=1 --"), 200, "", {}},
      {"tag=x&q=%22%22", 200, "", {}},
  };
  for (const auto& c : cases) {
    // Shortened so that the query made of 10240 quotes does not flood the failure message.
    SCOPED_TRACE(c.raw_query.substr(0, 80));
    Response r = server_.Get("/api/micros/search?" + c.raw_query);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body, ErrorBody(c.error));
    } else {
      EXPECT_EQ(FeedIDs(r.body), c.want);
    }
  }
  // "end\0x": the NUL separates two words, and no word starts with "x".
  EXPECT_EQ(Search("q=" + Q(std::string("end\0e", 5))), std::vector<uint64_t>{id});
}

// After many random writes, every tag and every word finds exactly the public, live posts
// that carry it, as a model of the writes says.
TEST_F(MicroFindTest, TagsAndSearchStayInStepWithRandomWrites) {
  const Account alice = Register(server_, "alice");
  const Account admin = Login(server_, "admin", kAdminPassword);
  // No word contains another, and no two share their first two letters. The substring test in the
  // model therefore agrees with the server's prefix search, and the shortened queries stay
  // unambiguous.
  const std::vector<std::string> words = {"apple", "banana", "cherry", "damson", "elder"};
  // Five spellings but four tags, since "Red" and "red" fold together. " teal " checks that the
  // spaces around a tag are dropped.
  const std::vector<std::string> tags = {"Red", "red", "BLUE", "green", " teal "};
  struct Post {
    std::string content;
    std::set<std::string> folded_tags;
    bool is_public = true;
  };
  // The model of what the server should hold, private posts included. It is ordered by id, so
  // walking it backwards gives newest first as long as later posts get higher ids.
  std::map<uint64_t, Post> live;
  // With a fixed seed and a plain remainder the writes are the same on each run; the standard does
  // not promise that for its distributions.
  std::mt19937 rnd(7);
  auto pick = [&](size_t n) { return static_cast<size_t>(rnd() % n); };
  // Fills tag_list with the spellings to send and returns the model's view with folded tags. A
  // post gets one to four words and up to two tags; the same tag may be drawn twice, which the set
  // reduces to one.
  auto randomPost = [&](std::vector<std::string>& tag_list) {
    Post p;
    const size_t n = 1 + pick(4);
    for (size_t i = 0; i < n; ++i) {
      std::string w = words[pick(words.size())];
      if (pick(3) == 0) w[0] = static_cast<char>(std::toupper(w[0]));
      p.content += (i ? " " : "") + w;
    }
    for (size_t i = pick(3); i > 0; --i) {
      const std::string& t = tags[pick(tags.size())];
      tag_list.push_back(t);
      std::string folded;
      for (char c : t) {
        // Dropping the spaces amounts to trimming, because the tags above have none between
        // letters.
        if (c != ' ') folded += static_cast<char>(std::tolower(c));
      }
      p.folded_tags.insert(folded);
    }
    // About one post in four is private, so edits also move posts into and out of the public
    // results.
    p.is_public = pick(4) != 0;
    return p;
  };

  for (int op = 0; op < 1000; ++op) {
    // With nothing to edit or delete, the step has to create a post. Otherwise 0 to 4 creates, 5
    // to 7 edits, 8 deletes as the author and 9 as the administrator.
    const size_t kind = live.empty() ? 0 : pick(10);
    std::vector<std::string> tag_list;
    if (kind < 5) {
      Post p = randomPost(tag_list);
      const uint64_t id = PublishTagged(server_, alice.token, p.content, tag_list, p.is_public);
      ASSERT_NE(id, 0u);
      live[id] = p;
    } else {
      auto it = live.begin();
      std::advance(it, pick(live.size()));
      if (kind < 8) {
        Post p = randomPost(tag_list);
        Response r = Edit(server_, alice.token, it->first, p.content, tag_list, p.is_public);
        ASSERT_EQ(r.status, 200) << r.body;
        // The key stays the same, so an edited post keeps its place in the expected order.
        it->second = p;
      } else {
        // Deletions by the author and by an administrator alike.
        Response r = Remove(server_, kind == 8 ? alice.token : admin.token, it->first);
        ASSERT_EQ(r.status, 200) << r.body;
        live.erase(it);
      }
    }
  }

  // Gives the ids of the public posts that pass keep, newest first, which is the order the
  // searches return.
  auto expected = [&](auto keep) {
    std::vector<uint64_t> ids;
    for (auto it = live.rbegin(); it != live.rend(); ++it) {
      if (it->second.is_public && keep(it->second)) ids.push_back(it->first);
    }
    return ids;
  };
  // Collects the results over the pages, fifty at a time. For a total of 120 it asks for pages 1
  // to 3, because page 4 would start at 150; for a total of 0 it sends no request.
  auto all = [&](const std::string& query, int64_t total) {
    std::vector<uint64_t> ids;
    for (int64_t page = 1; (page - 1) * 50 < total; ++page) {
      for (uint64_t id : Search(query + "&page_size=50&page=" + std::to_string(page)))
        ids.push_back(id);
    }
    return ids;
  };
  for (const std::string t : {"red", "blue", "green", "teal"}) {
    SCOPED_TRACE(t);
    const auto want = expected([&](const Post& p) { return p.folded_tags.count(t) > 0; });
    Response r = server_.Get("/api/micros/search?tag=" + t);
    // The total is checked against the model first, since it also decides how many pages are
    // fetched for the next check.
    EXPECT_EQ(Total(r.body), static_cast<int64_t>(want.size()));
    EXPECT_EQ(all("tag=" + t, Total(r.body)), want);
  }
  for (const std::string& w : words) {
    SCOPED_TRACE(w);
    const auto want = expected([&](const Post& p) {
      std::string lower = p.content;
      for (char& c : lower) c = static_cast<char>(std::tolower(c));
      return lower.find(w) != std::string::npos;
    });
    // Three letters are enough to exercise the prefix match: "app" has to find the posts with
    // apple or Apple.
    Response r = server_.Get("/api/micros/search?q=" + w.substr(0, 3));
    EXPECT_EQ(Total(r.body), static_cast<int64_t>(want.size()));
    EXPECT_EQ(all("q=" + w.substr(0, 3), Total(r.body)), want);
  }
  // Words and a tag together find the posts that have both.
  for (const std::string t : {"red", "teal"}) {
    for (const std::string& w : {words[0], words[3]}) {
      SCOPED_TRACE(t + " " + w);
      // Both conditions must hold for the same post, so results put together from either index
      // alone would differ from this list.
      const auto want = expected([&](const Post& p) {
        std::string lower = p.content;
        for (char& c : lower) c = static_cast<char>(std::tolower(c));
        return p.folded_tags.count(t) > 0 && lower.find(w) != std::string::npos;
      });
      const std::string query = "tag=" + t + "&q=" + w.substr(0, 2);
      const int64_t total = Total(server_.Get("/api/micros/search?" + query).body);
      EXPECT_EQ(total, static_cast<int64_t>(want.size()));
      EXPECT_EQ(all(query, total), want);
    }
  }
  // The tag list counts what the searches find.
  const json::Value counts = ParseJSON(server_.Get("/api/micros/tags").body);
  for (const auto& item : counts.items) {
    std::string folded;
    for (char c : Member(item, "tag")->text) {
      // The server reports a stored spelling such as "BLUE", so it is folded as in the model
      // before the two are compared.
      if (c != ' ') folded += static_cast<char>(std::tolower(c));
    }
    EXPECT_EQ(std::stoll(Member(item, "count")->text),
              static_cast<int64_t>(
                  expected([&](const Post& p) { return p.folded_tags.count(folded) > 0; }).size()))
        << folded;
  }
}

// Posts stored before the setting was switched on are found once it is.
TEST(MicroFindMigration, FillsFromThePostsAlreadyStored) {
  Server server;
  // This first run is without MICRO_FIND, so the posts below are stored while nothing indexes
  // them.
  ASSERT_TRUE(server.Start()) << server.Output();
  const Account alice = Register(server, "alice");
  const uint64_t old1 = PublishTagged(server, alice.token, "older words here", {"Old"});
  const uint64_t old2 = PublishTagged(server, alice.token, "more older words", {"old", "x"});
  PublishTagged(server, alice.token, "older but private", {"old"}, false);
  const uint64_t deleted = PublishTagged(server, alice.token, "older and deleted", {"old"});
  ASSERT_EQ(Remove(server, alice.token, deleted).status, 200);
  PublishTagged(server, alice.token, "broken tags", {});
  // Written straight into the database to give the later fill a row whose tags it cannot parse;
  // that row must not stop the start.
  ExecSQL(server.DbPath(),
          "UPDATE micro_posts SET tags = 'not json' WHERE content = 'broken tags'");
  server.Stop();

  Env env = Server::DefaultEnv();
  env["MICRO_FIND"] = "on";
  ASSERT_TRUE(server.Start(env)) << server.Output();
  Response r = server.Get("/api/micros/search?tag=OLD");
  // The private and the deleted post also carry the tag, so the fill has to apply the same limits
  // as the search.
  EXPECT_EQ(FeedIDs(r.body), (std::vector<uint64_t>{old2, old1})) << r.body;
  r = server.Get("/api/micros/search?q=older");
  EXPECT_EQ(FeedIDs(r.body), (std::vector<uint64_t>{old2, old1})) << r.body;
  // A post whose stored tags are not JSON has no tags, and can still be edited and deleted.
  r = server.Get("/api/micros/search?q=broken");
  ASSERT_EQ(FeedIDs(r.body).size(), 1u) << r.body;
  const uint64_t broken = FeedIDs(r.body)[0];
  // The edit supplies valid tags, so from here on the post is found under "fixed".
  EXPECT_EQ(Edit(server, alice.token, broken, "broken no more", {"fixed"}).status, 200);
  EXPECT_EQ(FeedIDs(server.Get("/api/micros/search?tag=fixed").body),
            std::vector<uint64_t>{broken});

  // A later start finds everything in place and fills nothing again.
  server.Stop();
  ASSERT_TRUE(server.Start(env)) << server.Output();
  EXPECT_EQ(Total(server.Get("/api/micros/search?tag=old").body), 2);
  // One row per post and tag: "old" for two posts, "x" for one and "fixed" for the edited one. The
  // private post's tag would make it five, and a repeated fill would raise it further.
  EXPECT_EQ(QueryScalar(server.DbPath(), "SELECT count(*) FROM micro_find_tags"), "4");

  // Triggers lost (as when the schema migration rebuilds micro_posts): a post written
  // meanwhile is not indexed, and the next start builds everything again from the posts.
  server.Stop();
  ExecSQL(server.DbPath(), "DROP TRIGGER micro_find_after_insert");
  // Copies the dates and the author from an existing post so that the new row is complete. With
  // the insert trigger gone, the row is absent from the index until the next start.
  ExecSQL(server.DbPath(),
          "INSERT INTO micro_posts (created_at,updated_at,user_id,content,images,tags,is_public) "
          "SELECT created_at,updated_at,user_id,'written unseen','[]','[\"old\"]',1 FROM "
          "micro_posts WHERE id = " +
              std::to_string(old2));
  ASSERT_TRUE(server.Start(env)) << server.Output();
  EXPECT_EQ(Total(server.Get("/api/micros/search?q=unseen").body), 1);
  // The two older posts and the one written behind the index. A rebuild that added to the old rows
  // without clearing them would show in the counts below.
  EXPECT_EQ(Total(server.Get("/api/micros/search?tag=old").body), 3);
  EXPECT_EQ(server.Get("/api/micros/tags").body,
            R"([{"tag":"old","count":3},{"tag":"fixed","count":1},{"tag":"x","count":1}])");
}

TEST_F(MicroFindTest, PinnedPostsComeFirstOnTheAuthorsFeed) {
  const Account alice = Register(server_, "alice");
  const Account bob = Register(server_, "bob");
  const Account admin = Login(server_, "admin", kAdminPassword);
  std::vector<uint64_t> ids;
  // ids[0] is the oldest and ids[5] the newest, so a higher index means further up the feed unless
  // a pin intervenes.
  for (int i = 0; i < 6; ++i) ids.push_back(Publish(server_, alice.token, "p" + std::to_string(i)));
  const uint64_t hidden = Publish(server_, alice.token, "private", false);
  const uint64_t bobs = Publish(server_, bob.token, "bob's");

  const std::string pin = R"({"pinned":true})";
  const std::string unpin = R"({"pinned":false})";
  Response r = Pin(server_, alice.token, ids[1], pin);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"id":)" + std::to_string(ids[1]) + R"(,"pinned":true})");
  // Pinning twice changes nothing; an administrator may pin another's post.
  EXPECT_EQ(Pin(server_, alice.token, ids[1], pin).status, 200);
  // The pin counts towards alice, who wrote the post, and not towards the administrator who set
  // it.
  EXPECT_EQ(Pin(server_, admin.token, ids[3], pin).status, 200);
  // This fills the third place: ids[1], ids[3] and the private post. The repeated pin of ids[1]
  // cannot have taken one, or this request would be refused.
  EXPECT_EQ(Pin(server_, alice.token, hidden, pin).status, 200);

  struct Refusal {
    std::string who, token;
    uint64_t id;
    std::string target_suffix, body;
    int status;
    std::string answer;
  };
  // These run while alice has used up her three pins. Bob still gets 403 and the malformed bodies
  // 400, so permission and body are judged before the limit is.
  const std::vector<Refusal> refusals = {
      {"a fourth pin", alice.token, ids[0], "", pin, 409,
       ErrorBody("an author may pin at most 3 posts")},
      {"a stranger", bob.token, ids[0], "", pin, 403,
       ErrorBody("only the author or an administrator may pin this post")},
      {"no bool", alice.token, ids[0], "", R"({"pinned":"yes"})", 400,
       ErrorBody("pinned must be true or false")},
      {"not json", alice.token, ids[0], "", "pinned", 400,
       ErrorBody("pinned must be true or false")},
      {"missing post", alice.token, 999999, "", pin, 404, ErrorBody("not found")},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.who);
    r = Pin(server_, c.token, c.id, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  r = server_.Do("PUT", "/api/micros/abc/pin", pin, Bearer(alice.token));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, ErrorBody("invalid id"));
  // Without a token the request ends with 401, whichever post it names.
  r = server_.Do("PUT", "/api/micros/1/pin", pin);
  EXPECT_EQ(r.status, 401);

  // Pinned first (newest pinned first), then the rest newest first, over the pages.
  const std::string feed = "/api/micros?user_id=" + std::to_string(alice.id);
  r = server_.Get(feed);
  // The private post is pinned too, yet it is missing here because the feed is read without a
  // token.
  EXPECT_EQ(FeedIDs(r.body),
            (std::vector<uint64_t>{ids[3], ids[1], ids[5], ids[4], ids[2], ids[0]}));
  const json::Value v = ParseJSON(r.body);
  std::vector<bool> marked;
  for (const auto& item : Member(v, "data")->items) {
    const json::Value* mark = Member(item, "pinned");
    marked.push_back(mark != nullptr && mark->boolean);
    // An unpinned entry has no "pinned" member at all, so the usual key count grows by one on the
    // pinned entries alone.
    EXPECT_EQ(Keys(item).size(), MicroResponseKeys().size() + (mark ? 1 : 0));
  }
  EXPECT_EQ(marked, (std::vector<bool>{true, true, false, false, false, false}));
  // Paging runs over the combined order and not over the unpinned rest: with one entry per page
  // the two pins fill pages 1 and 2, and with four per page the second page holds the last two
  // posts.
  EXPECT_EQ(FeedIDs(server_.Get(feed + "&page_size=1").body), std::vector<uint64_t>{ids[3]});
  EXPECT_EQ(FeedIDs(server_.Get(feed + "&page_size=1&page=2").body), std::vector<uint64_t>{ids[1]});
  EXPECT_EQ(FeedIDs(server_.Get(feed + "&page_size=4&page=2").body),
            (std::vector<uint64_t>{ids[2], ids[0]}));
  // Pinned posts are moved and not repeated, so the total stays at the six public posts.
  EXPECT_EQ(Total(server_.Get(feed + "&page_size=4&page=2").body), 6);
  // Not on the feed of everyone nor of another author.
  r = server_.Get("/api/micros");
  EXPECT_EQ(r.body.find("\"pinned\""), std::string::npos);
  EXPECT_EQ(FeedIDs(server_.Get("/api/micros?user_id=" + std::to_string(bob.id)).body),
            std::vector<uint64_t>{bobs});

  // A deleted post frees its pin; unpinning frees one too.
  ASSERT_EQ(Remove(server_, alice.token, ids[3]).status, 200);
  // After the deletion the pins are ids[1] and the private post, so this one takes the third place
  // and the next request is refused until ids[1] is unpinned.
  EXPECT_EQ(Pin(server_, alice.token, ids[0], pin).status, 200);
  EXPECT_EQ(Pin(server_, alice.token, ids[5], pin).status, 409);
  EXPECT_EQ(Pin(server_, alice.token, ids[1], unpin).status, 200);
  EXPECT_EQ(Pin(server_, alice.token, ids[5], pin).status, 200);
  // ids[0] is the oldest post, so its second place ahead of ids[4] can come from its pin alone.
  EXPECT_EQ(FeedIDs(server_.Get(feed + "&page_size=2").body),
            (std::vector<uint64_t>{ids[5], ids[0]}));
}

}  // namespace
}  // namespace e2e

// wrenfold-admin import-disqus and import-wordpress on export files written for the tests,
// then the real server on the imported database.

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sqlite3.h>
#include <stdlib.h>

#include "tests/e2e/admin_harness.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// The imports run with TZ=UTC unless a test names another zone.
AdminRun runImport(const std::string& db_path, std::vector<std::string> args,
                   AdminOptions opt = {}) {
  // The expected times in the tests below are written out in full, offset included, so the zone
  // must not come from the machine that runs them. A caller's own zone, such as the WordPress
  // test's, is left as it is.
  if (opt.tz.empty()) opt.tz = "UTC";
  return RunAdmin(db_path, std::move(args), opt);
}

// Used as the message of failing assertions. Standard output is cut to its first 6000 characters
// to keep a failure readable, while standard error is shown whole because it holds the reason of a
// refused import.
std::string Describe(const AdminRun& r) {
  return "status " + std::to_string(r.status) + "\n--- stdout ---\n" + r.out.substr(0, 6000) +
         "\n--- stderr ---\n" + r.err;
}

// Binary mode keeps the bytes as they are, which the UTF-16 file with its zero bytes and the size
// bounds counted in bytes rely on. The stream is a temporary, so it is flushed and closed at the
// end of the statement, before the tool opens the file.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// An outline of an article's comment list as the server answers it: one line per listed
// comment, "content | nickname | created_at | status", replies indented below their parent.
std::string Outline(const Server& s, const std::string& post_id) {
  // One page of 100 holds every thread the tests outline, so the text is the complete list and no
  // second request is needed.
  std::string target = "/api/comments?page_size=100&post_id=";
  for (char c : post_id) {
    // A post id is often a path, so the characters that would end or split the query value are
    // percent-encoded: "/about/" is sent as "%2Fabout%2F". Other characters go through unchanged,
    // so an id holding '%' or '+' would need more than this.
    if (c == '/' || c == '?' || c == '#' || c == '&' || c == ' ') {
      // Room for the percent sign, two hex digits and the terminating zero.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      target += hex;
    } else {
      target += c;
    }
  }
  Response r = s.Get(target);
  // An answer other than 200 becomes the outline itself, so the caller's comparison fails and
  // shows the status and body instead of a parsing problem.
  if (r.status != 200) return "status " + std::to_string(r.status) + ": " + r.body;
  json::Value v = ParseJSON(r.body);
  std::string out;
  auto line = [&](const json::Value& c, const std::string& indent) {
    // Line breaks in a comment become '/', which keeps each comment on one line of the outline. A
    // blank line between paragraphs therefore reads as "//" in the expected texts.
    std::string content = Member(c, "content")->text;
    for (char& ch : content)
      if (ch == '\n') ch = '/';
    out += indent + content + " | " + Path(c, {"user", "nickname"})->text + " | " +
           Member(c, "created_at")->text + " | " + Member(c, "status")->text + "\n";
    // E-mail addresses stay private in lists.
    if (!Path(c, {"user", "email"})->text.empty()) out += indent + "(e-mail shown!)\n";
  };
  // The order of the answer is kept, so comparing outlines checks the server's sorting as well as
  // the contents.
  for (const json::Value& c : Member(v, "data")->items) {
    line(c, "");
    // A comment may come without a "replies" member, which is taken as having none. Just one level
    // is walked: an answer to an answer is expected directly under the thread's top comment, not
    // nested further.
    if (const json::Value* replies = Member(c, "replies")) {
      for (const json::Value& reply : replies->items) line(reply, "  > ");
    }
  }
  return out;
}

std::string Count(const std::string& db, const std::string& table) {
  return QueryScalar(db, "SELECT count(*) FROM " + table);
}

// Every table an import writes, as one text, to show that a failed import wrote nothing.
std::string Snapshot(const std::string& db) {
  // Columns are joined as text and rows are ordered by id, so two snapshots are equal exactly when
  // the selected rows and their order are the same. Selecting every column makes a changed
  // timestamp or nickname show up too.
  std::string out;
  for (const char* table : {"users", "comments"}) {
    for (const auto& row : QuerySQL(db, std::string("SELECT * FROM ") + table + " ORDER BY id")) {
      for (const std::string& col : row) out += col + "|";
      out += "\n";
    }
  }
  // A database that has had no import has no import_sources table, and counting its rows would be
  // an SQL error, so sqlite_master is asked first. A table that appears between two snapshots thus
  // shows as a difference, even when it is empty.
  auto sources = QuerySQL(db, "SELECT count(*) FROM sqlite_master WHERE name='import_sources'");
  if (sources[0][0] == "1") out += "import_sources " + Count(db, "import_sources");
  return out;
}

// Threads, nested replies four deep (listed out of time order), HTML with references, a
// deleted comment with a surviving reply, spam, an author with two names and one e-mail
// address (in two cases), and a thread without comments.
const std::string kDisqus = R"(<?xml version="1.0" encoding="utf-8"?>
<disqus xmlns="http://disqus.com" xmlns:dsq="http://disqus.com/disqus-internals"
        xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
  <category dsq:id="1"><forum>blog</forum><title>General</title><isDefault>true</isDefault></category>
  <thread dsq:id="100">
    <id>hello</id><forum>blog</forum><category dsq:id="1"/>
    <link>https://blog.example.com/2012/01/hello-world/</link>
    <title>Hello world</title>
    <createdAt>2012-01-01T09:00:00Z</createdAt>
  </thread>
  <thread dsq:id="200">
    <link>https://blog.example.com/about/?ref=feed#top</link>
    <title>About</title>
  </thread>
  <thread dsq:id="300">
    <link>https://blog.example.com/quiet/</link>
  </thread>
  <post dsq:id="1003">
    <message><![CDATA[<p>third level</p>]]></message>
    <createdAt>2012-01-02T12:00:00Z</createdAt>
    <isDeleted>false</isDeleted><isSpam>false</isSpam>
    <author><email>ALICE@Example.com</email><name>Alice A.</name><isAnonymous>false</isAnonymous></author>
    <thread dsq:id="100"/><parent dsq:id="1002"/>
  </post>
  <post dsq:id="1001">
    <message><![CDATA[<p>Fish &amp; chips &lt;3 &#8212; caf&eacute;</p><p>second<br>line</p>]]></message>
    <createdAt>2012-01-02T10:00:00Z</createdAt>
    <isDeleted>false</isDeleted><isSpam>false</isSpam>
    <author><email>alice@example.com</email><name>Alice</name><username>alice</username></author>
    <ipAddress>192.0.2.1</ipAddress>
    <thread dsq:id="100"/>
  </post>
  <post dsq:id="1002">
    <message><![CDATA[<p>a reply</p>]]></message>
    <createdAt>2012-01-02T11:00:00Z</createdAt>
    <isDeleted>false</isDeleted><isSpam>false</isSpam>
    <author><email>bob@example.com</email><name>Bob</name></author>
    <thread dsq:id="100"/><parent dsq:id="1001"/>
  </post>
  <post dsq:id="1004">
    <message>&lt;p&gt;fourth level, escaped rather than CDATA&lt;/p&gt;</message>
    <createdAt>2012-01-02T13:00:00.25Z</createdAt>
    <isDeleted>false</isDeleted><isSpam>false</isSpam>
    <author><name>Carol</name><isAnonymous>true</isAnonymous></author>
    <thread dsq:id="100"/><parent dsq:id="1003"/>
  </post>
  <post dsq:id="1006">
    <message><![CDATA[<p>later, <a href="https://example.org/page" rel="nofollow">a link</a></p>]]></message>
    <createdAt>2012-01-05T08:00:00Z</createdAt>
    <isDeleted>false</isDeleted><isSpam>false</isSpam>
    <author><email>bob@example.com</email><name>Robert</name></author>
    <thread dsq:id="100"/>
  </post>
  <post dsq:id="1007">
    <message><![CDATA[<p>deleted</p>]]></message>
    <createdAt>2012-01-03T08:00:00Z</createdAt>
    <isDeleted>true</isDeleted><isSpam>false</isSpam>
    <author><name>Dave</name></author>
    <thread dsq:id="100"/>
  </post>
  <post dsq:id="1008">
    <message><![CDATA[<p>answer to a deleted one</p>]]></message>
    <createdAt>2012-01-04T08:00:00Z</createdAt>
    <isDeleted>false</isDeleted><isSpam>false</isSpam>
    <author><name>Carol</name></author>
    <thread dsq:id="100"/><parent dsq:id="1007"/>
  </post>
  <post dsq:id="1005">
    <message><![CDATA[<p>buy things</p>]]></message>
    <createdAt>2012-01-03T12:00:00Z</createdAt>
    <isDeleted>false</isDeleted><isSpam>true</isSpam>
    <author><name>Spammer</name></author>
    <thread dsq:id="200"/>
  </post>
  <post dsq:id="1009">
    <message><![CDATA[<p>about this</p>]]></message>
    <createdAt>2012-02-01T00:00:00Z</createdAt>
    <isDeleted>false</isDeleted><isSpam>false</isSpam>
    <author><email>bob@example.com</email><name>Bob</name></author>
    <thread dsq:id="200"/>
  </post>
</disqus>
)";

// Two posts, an approved comment with its text's own line breaks, a pingback, a pending
// reply with no GMT time, spam, a trashed comment, a reply under the pending one, and the
// same commenter with another name on the second post.
const std::string kWordPress = R"(<?xml version="1.0" encoding="UTF-8" ?>
<rss version="2.0" xmlns:excerpt="http://wordpress.org/export/1.2/excerpt/"
     xmlns:content="http://purl.org/rss/1.0/modules/content/"
     xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:wp="http://wordpress.org/export/1.2/">
<channel>
  <title>My blog</title>
  <link>https://wp.example.org</link>
  <wp:wxr_version>1.2</wp:wxr_version>
  <wp:base_site_url>https://wp.example.org</wp:base_site_url>
  <wp:base_blog_url>https://wp.example.org</wp:base_blog_url>
  <wp:author><wp:author_login><![CDATA[owner]]></wp:author_login></wp:author>
  <item>
    <title>Hello there</title>
    <link>https://wp.example.org/2015/03/hello-there/</link>
    <content:encoded><![CDATA[<p>The post itself</p>]]></content:encoded>
    <wp:post_id>5</wp:post_id>
    <wp:post_name><![CDATA[hello-there]]></wp:post_name>
    <wp:post_type><![CDATA[post]]></wp:post_type>
    <wp:comment>
      <wp:comment_id>10</wp:comment_id>
      <wp:comment_author><![CDATA[Carol]]></wp:comment_author>
      <wp:comment_author_email><![CDATA[carol@example.net]]></wp:comment_author_email>
      <wp:comment_date><![CDATA[2015-03-04 05:06:07]]></wp:comment_date>
      <wp:comment_date_gmt><![CDATA[2015-03-04 13:06:07]]></wp:comment_date_gmt>
      <wp:comment_content><![CDATA[Line one
Line two &amp; <strong>bold</strong>

New paragraph]]></wp:comment_content>
      <wp:comment_approved><![CDATA[1]]></wp:comment_approved>
      <wp:comment_type><![CDATA[comment]]></wp:comment_type>
      <wp:comment_parent>0</wp:comment_parent>
    </wp:comment>
    <wp:comment>
      <wp:comment_id>11</wp:comment_id>
      <wp:comment_author><![CDATA[Other blog]]></wp:comment_author>
      <wp:comment_date_gmt><![CDATA[2015-03-05 13:06:07]]></wp:comment_date_gmt>
      <wp:comment_content><![CDATA[[&#8230;] linked here [&#8230;]]]></wp:comment_content>
      <wp:comment_approved><![CDATA[1]]></wp:comment_approved>
      <wp:comment_type><![CDATA[pingback]]></wp:comment_type>
      <wp:comment_parent>0</wp:comment_parent>
    </wp:comment>
    <wp:comment>
      <wp:comment_id>12</wp:comment_id>
      <wp:comment_author><![CDATA[Dan]]></wp:comment_author>
      <wp:comment_date><![CDATA[2015-03-06 00:00:00]]></wp:comment_date>
      <wp:comment_date_gmt><![CDATA[0000-00-00 00:00:00]]></wp:comment_date_gmt>
      <wp:comment_content><![CDATA[waiting for approval]]></wp:comment_content>
      <wp:comment_approved><![CDATA[0]]></wp:comment_approved>
      <wp:comment_parent>10</wp:comment_parent>
    </wp:comment>
    <wp:comment>
      <wp:comment_id>13</wp:comment_id>
      <wp:comment_author><![CDATA[Spam bot]]></wp:comment_author>
      <wp:comment_author_email><![CDATA[bot@spam.example]]></wp:comment_author_email>
      <wp:comment_date_gmt><![CDATA[2015-03-07 00:00:00]]></wp:comment_date_gmt>
      <wp:comment_content><![CDATA[cheap pills]]></wp:comment_content>
      <wp:comment_approved><![CDATA[spam]]></wp:comment_approved>
      <wp:comment_parent>0</wp:comment_parent>
    </wp:comment>
    <wp:comment>
      <wp:comment_id>14</wp:comment_id>
      <wp:comment_author><![CDATA[Eve]]></wp:comment_author>
      <wp:comment_date_gmt><![CDATA[2015-03-08 00:00:00]]></wp:comment_date_gmt>
      <wp:comment_content><![CDATA[thrown away]]></wp:comment_content>
      <wp:comment_approved><![CDATA[trash]]></wp:comment_approved>
      <wp:comment_parent>0</wp:comment_parent>
    </wp:comment>
    <wp:comment>
      <wp:comment_id>15</wp:comment_id>
      <wp:comment_author><![CDATA[Frank]]></wp:comment_author>
      <wp:comment_date_gmt><![CDATA[2015-03-09 10:00:00]]></wp:comment_date_gmt>
      <wp:comment_content><![CDATA[under the pending one]]></wp:comment_content>
      <wp:comment_approved><![CDATA[1]]></wp:comment_approved>
      <wp:comment_parent>12</wp:comment_parent>
    </wp:comment>
  </item>
  <item>
    <title>Second</title>
    <link>https://wp.example.org/second/</link>
    <wp:post_id>7</wp:post_id>
    <wp:post_name><![CDATA[second-post]]></wp:post_name>
    <wp:comment>
      <wp:comment_id>20</wp:comment_id>
      <wp:comment_author><![CDATA[Carol B.]]></wp:comment_author>
      <wp:comment_author_email><![CDATA[carol@example.net]]></wp:comment_author_email>
      <wp:comment_date_gmt><![CDATA[2015-04-01 00:00:00]]></wp:comment_date_gmt>
      <wp:comment_content><![CDATA[again]]></wp:comment_content>
      <wp:comment_approved><![CDATA[1]]></wp:comment_approved>
      <wp:comment_parent>0</wp:comment_parent>
    </wp:comment>
  </item>
</channel>
</rss>
)";

// googletest builds a new fixture object for each test, so each one gets its own Server. The tests
// use its directory and database path before calling Start(), because several of them import into
// a database that no server has opened yet.
class ImportTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // TearDown runs before the members are destroyed, so the server's output can still be read
    // here. It is printed for failed tests alone.
    if (HasFailure()) std::cerr << server_.Output() << std::endl;
  }

  // Returns the path because the tool's error messages quote it. Writing a name a second time
  // replaces the earlier file, which the loops over faulty files rely on.
  std::string Fixture(const std::string& name, const std::string& text) {
    const std::string path = server_.dir() + "/" + name;
    WriteFile(path, text);
    return path;
  }

  Server server_;
};

// Follows one export from the tool's report through the server's answers to the rows themselves.
// The posts stand out of time order in the file on purpose: 1003 comes before both of its
// ancestors, 1001 and 1002, so parents can't be resolved in file order.
TEST_F(ImportTest, DisqusCommentsAreListedInTheirThreadsInTimeOrder) {
  const std::string file = Fixture("disqus.xml", kDisqus);
  const std::string db = server_.DbPath();
  AdminRun r = runImport(db, {"import-disqus", file});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.err, "") << "quiet when standard error is not a terminal";
  EXPECT_TRUE(Contains(r.out,
                       "post ids: the path of each thread's link (--post-id path)\n"
                       "  /2012/01/hello-world/  <-  "
                       "https://blog.example.com/2012/01/hello-world/  (6 comments)\n"
                       "  /about/  <-  https://blog.example.com/about/?ref=feed#top  (2 "
                       "comments)\n"))
      << r.out;
  EXPECT_FALSE(Contains(r.out, "quiet")) << "a thread without comments is not listed";
  // The file holds nine posts, and 1007 is deleted, which leaves eight. Replies are 1002, 1003 and
  // 1004; 1008 answers the deleted 1007, so it becomes a top comment and is not counted as a
  // reply. The accounts are those of Alice, Bob, Carol and Spammer: Dave wrote just the deleted
  // post and gets none.
  EXPECT_TRUE(Contains(r.out, "imported 8 comments (3 replies, 1 spam, 0 pending) and 4 accounts"))
      << r.out;
  EXPECT_TRUE(Contains(r.out,
                       "skipped: 1 deleted, 0 pingbacks and trackbacks, 0 empty, 0 "
                       "already imported"))
      << r.out;

  // The server starts on a database that the tool created by itself, so this also shows that the
  // server accepts that schema.
  ASSERT_TRUE(server_.Start()) << server_.Output();
  EXPECT_EQ(Outline(server_, "/2012/01/hello-world/"),
            "later, a link (https://example.org/page) | Bob | 2012-01-05T08:00:00Z | approved\n"
            "answer to a deleted one | Carol | 2012-01-04T08:00:00Z | approved\n"
            "Fish & chips <3 — café//second/line | Alice | 2012-01-02T10:00:00Z | approved\n"
            "  > a reply | Bob | 2012-01-02T11:00:00Z | approved\n"
            "  > third level | Alice | 2012-01-02T12:00:00Z | approved\n"
            "  > fourth level, escaped rather than CDATA | Carol | 2012-01-02T13:00:00.25Z | "
            "approved\n");
  // The report above gave this thread two comments, but the list shows one, since the spam post
  // 1005 is stored without being listed.
  EXPECT_EQ(Outline(server_, "/about/"), "about this | Bob | 2012-02-01T00:00:00Z | approved\n");

  // One account per e-mail address (whatever its case), else per name; none can log in. The
  // address is contact data only: users.email holds a placeholder, guest_contacts the address.
  EXPECT_EQ(QuerySQL(db,
                     "SELECT username, nickname, email LIKE '%@import.invalid', password, "
                     "ifnull((SELECT email FROM guest_contacts WHERE user_id = users.id), '-') "
                     "FROM users ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"alice", "Alice", "1", "", "alice@example.com"},
                                                   {"Bob", "Bob", "1", "", "bob@example.com"},
                                                   {"Carol", "Carol", "1", "", "-"},
                                                   {"Spammer", "Spammer", "1", "", "-"}}));
  EXPECT_EQ(QueryScalar(db, "SELECT status FROM comments WHERE content = 'buy things'"), "spam");
  // The stored password is the empty string, so sending an empty one is the case that must not
  // match. It is answered with 400 and a non-empty wrong one with 401, whether the account is
  // named by user name or by e-mail address.
  for (const char* name : {"alice", "alice@example.com", "Carol"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(
        server_
            .Post("/api/auth/login", std::string(R"({"username":")") + name + R"(","password":""})")
            .status,
        400);
    EXPECT_EQ(server_
                  .Post("/api/auth/login",
                        std::string(R"({"username":")") + name + R"(","password":"x"})")
                  .status,
              401);
  }
}

TEST_F(ImportTest, WordPressCommentsKeepStatusesAndSkipPingbacksAndTrash) {
  const std::string file = Fixture("wordpress.xml", kWordPress);
  const std::string db = server_.DbPath();
  // Times are stored as the server stores its own: in the local zone.
  AdminRun r = runImport(db, {"import-wordpress", "--post-id", "slug", file}, {.tz = "JST-9"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  // With the slug rule the post id is wp:post_name and not the link's path. The first post counts
  // comments 10, 12, 13 and 15; the pingback 11 and the trashed 14 are left out of the number.
  EXPECT_TRUE(Contains(r.out,
                       "  hello-there  <-  https://wp.example.org/2015/03/hello-there/  (4 "
                       "comments)\n  second-post  <-  https://wp.example.org/second/  (1 "
                       "comment)\n"))
      << r.out;
  // The replies are 12 under 10 and 15 under 12. Four accounts cover five comments because "Carol"
  // and "Carol B." share one e-mail address.
  EXPECT_TRUE(Contains(r.out, "imported 5 comments (2 replies, 1 spam, 1 pending) and 4 accounts"))
      << r.out;
  // WordPress has no deleted flag in this file: a comment whose approved field is "trash" is what
  // counts as deleted.
  EXPECT_TRUE(Contains(r.out, "skipped: 1 deleted, 1 pingbacks and trackbacks, 0 empty")) << r.out;

  // In POSIX notation "JST-9" is nine hours ahead of UTC, so Carol's GMT time of 13:06:07 appears
  // as 22:06:07+09:00 and her comment_date of 05:06:07 is not used. Dan's GMT field is all zeros,
  // so his comment_date is taken instead and read as UTC: midnight becomes 09:00:00+09:00. Frank
  // answered Dan, but hangs under Carol's top comment like Dan does.
  ASSERT_TRUE(server_.Start()) << server_.Output();
  // The list shows replies whatever their status (as for comments made through the API).
  EXPECT_EQ(Outline(server_, "hello-there"),
            "Line one/Line two & bold//New paragraph | Carol | 2015-03-04T22:06:07+09:00 | "
            "approved\n"
            "  > waiting for approval | Dan | 2015-03-06T09:00:00+09:00 | pending\n"
            "  > under the pending one | Frank | 2015-03-09T19:00:00+09:00 | approved\n");
  // The export names this author "Carol B."; the nickname shown is that of the account made for
  // her earlier comment.
  EXPECT_EQ(Outline(server_, "second-post"),
            "again | Carol | 2015-04-01T09:00:00+09:00 | approved\n");
  // Reads the raw column, where date and time are parted by a blank instead of the 'T' in the
  // API's answer.
  EXPECT_EQ(QueryScalar(db, "SELECT created_at FROM comments WHERE content = 'again'"),
            "2015-04-01 09:00:00+09:00");
  EXPECT_EQ(QueryScalar(db, "SELECT status FROM comments WHERE content = 'cheap pills'"), "spam");
  // Skipped comments must be absent from the table altogether, not stored under a status that
  // hides them.
  EXPECT_EQ(QueryScalar(db,
                        "SELECT count(*) FROM comments WHERE content LIKE '%linked here%' OR "
                        "content = 'thrown away'"),
            "0");
}

TEST_F(ImportTest, SecondImportOfTheSameFileCreatesNothing) {
  const std::string disqus = Fixture("disqus.xml", kDisqus);
  const std::string wordpress = Fixture("wordpress.xml", kWordPress);
  const std::string db = server_.DbPath();
  // Both formats go into the same database before the snapshot, so the repeated runs have to
  // recognise their own comments among those of the other source.
  ASSERT_EQ(runImport(db, {"import-disqus", disqus}).status, 0);
  ASSERT_EQ(runImport(db, {"import-wordpress", wordpress}).status, 0);
  const std::string before = Snapshot(db);

  AdminRun again = runImport(db, {"import-disqus", disqus});
  ASSERT_EQ(again.status, 0) << Describe(again);
  EXPECT_TRUE(Contains(again.out,
                       "imported 0 comments (0 replies, 0 spam, 0 pending) and 0 "
                       "accounts"))
      << again.out;
  // The deleted post is not among these eight, since it was never stored.
  EXPECT_TRUE(Contains(again.out, "8 already imported")) << again.out;
  ASSERT_EQ(runImport(db, {"import-wordpress", wordpress}).status, 0);
  EXPECT_EQ(Snapshot(db), before);

  // A later export with one more reply adds just that reply, under its thread's comment.
  std::string grown = kDisqus;
  // The 9 is the length of "</disqus>", which the inserted text brings back at its end. The new
  // post 1010 answers 1004, the deepest reply, and all the older posts are still in the file.
  grown.replace(grown.find("</disqus>"), 9, R"(<post dsq:id="1010">
    <message>new since</message><createdAt>2012-03-01T00:00:00Z</createdAt>
    <isDeleted>false</isDeleted><isSpam>false</isSpam>
    <author><email>bob@example.com</email><name>Bob</name></author>
    <thread dsq:id="100"/><parent dsq:id="1004"/></post></disqus>)");
  AdminRun more = runImport(db, {"import-disqus", Fixture("grown.xml", grown)});
  ASSERT_EQ(more.status, 0) << Describe(more);
  EXPECT_TRUE(Contains(more.out,
                       "imported 1 comment (1 replies, 0 spam, 0 pending) and 0 "
                       "accounts"))
      << more.out;
  // A reply's parent_id points to the top comment of its thread, not to the comment it answers.
  // For 1010 the chain runs 1004, 1003, 1002, 1001, so the parent is 1001, found although it was
  // stored by an earlier run. Its text also shows the HTML conversion: a blank line between
  // paragraphs, a single line break for <br>.
  EXPECT_EQ(QueryScalar(db,
                        "SELECT p.content FROM comments c JOIN comments p ON p.id = "
                        "c.parent_id WHERE c.content = 'new since'"),
            "Fish & chips <3 — café\n\nsecond\nline");
}

TEST_F(ImportTest, DryRunShowsWhatWouldBeCreatedAndWritesNothing) {
  const std::string file = Fixture("disqus.xml", kDisqus);
  // A database that does not exist yet is not created.
  const std::string missing = server_.dir() + "/new/none.db";
  // Neither the database nor the directory it would lie in exists, and the dry run must still
  // succeed and report what it would do.
  AdminRun fresh = runImport(missing, {"import-disqus", "--dry-run", file});
  ASSERT_EQ(fresh.status, 0) << Describe(fresh);
  // The nickname follows in brackets where it differs from the user name, as in "alice (Alice)",
  // and is left out where both are the same, as for Bob.
  EXPECT_TRUE(Contains(fresh.out,
                       "accounts to create (no password; `wrenfold-admin user "
                       "set-password NAME` gives one):\n"
                       "  alice (Alice)\n  Bob\n  Carol\n  Spammer\n"))
      << fresh.out;
  EXPECT_TRUE(Contains(fresh.out,
                       "dry run: would import 8 comments (3 replies, 1 spam, 0 "
                       "pending) and 4 accounts"))
      << fresh.out;
  EXPECT_FALSE(std::filesystem::exists(missing));
  // The links in this export hold no '@', so a single one in the output could come just from an
  // address, be it a commenter's or a placeholder.
  EXPECT_FALSE(Contains(fresh.out, "@")) << "no e-mail address is shown";

  // On a database in use, a dry run sees what is there and leaves it as it was.
  ASSERT_TRUE(server_.Start()) << server_.Output();
  // Takes the user name that the export's first author would get, so the plan has to move on to
  // "alice-2".
  Register(server_, "alice");
  const std::string db = server_.DbPath();
  const std::string before = Snapshot(db);
  // Options are accepted after the file name and in the form with '='. With the url rule the whole
  // link is the post id, query and fragment included.
  AdminRun dry = runImport(db, {"import-disqus", file, "--dry-run", "--post-id=url"});
  ASSERT_EQ(dry.status, 0) << Describe(dry);
  EXPECT_TRUE(Contains(dry.out,
                       "  https://blog.example.com/about/?ref=feed#top  <-  "
                       "https://blog.example.com/about/?ref=feed#top  (2 comments)"))
      << dry.out;
  EXPECT_TRUE(Contains(dry.out, "  alice-2 (Alice)\n")) << dry.out;
  EXPECT_EQ(Snapshot(db), before);
}

TEST_F(ImportTest, FaultsOfTheFileNameItsLineAndWriteNothing) {
  const std::string db = server_.DbPath();
  // An earlier, successful import gives the snapshot rows to compare and creates the
  // import_sources table, so leftovers of a failed run would show in any of the three.
  ASSERT_EQ(runImport(db, {"import-wordpress", Fixture("wp.xml", kWordPress)}).status, 0);
  const std::string before = Snapshot(db);

  // Each fault comes after good comments, so a half-done import would show. A record that
  // cannot be placed refuses the file only with --strict (else it is skipped and named).
  const std::string head = kDisqus.substr(0, kDisqus.find("</disqus>"));
  // The closing tag starts a line of its own, so head ends with a line break and text appended to
  // it begins on line head_lines + 1. at(1) names that line, and at(2) the next one, for cases
  // that start with a line break or have their fault after one.
  const int head_lines = static_cast<int>(std::count(head.begin(), head.end(), '\n'));
  auto at = [&](int extra) { return fmt::format(":{}: ", head_lines + extra); };
  // The text is the whole file and want is what must follow its path in the message, line number
  // included. Ids are shortened in messages: the 70-character one is quoted as 60 characters and
  // "(+10 bytes)". The faults marked strict concern one record in a file that is otherwise well
  // formed.
  struct Case {
    const char* name;
    std::string text;
    std::string want;
    bool strict = false;
  } cases[] = {
      {"not well-formed", head + "<post dsq:id=\"9\">\n<message>a & b</message></post></disqus>",
       at(2) + "not well-formed (invalid token)"},
      {"cut short", head, at(1) + "no element found"},
      {"mismatched tag", head + "<post dsq:id=\"9\">\n</thread></disqus>",
       at(2) + "mismatched tag"},
      {"an id twice",
       head + "\n<post dsq:id=\"1001\"><message>x</message><createdAt>2012-01-01T00:00:00Z"
              "</createdAt><thread dsq:id=\"100\"/></post></disqus>",
       at(2) + "comment 1001 appears twice in the file", true},
      {"a thread the file does not hold",
       head + "\n<post dsq:id=\"9\"><message>x</message><createdAt>2012-01-01T00:00:00Z"
              "</createdAt><thread dsq:id=\"999\"/></post></disqus>",
       at(2) + "comment 9 names thread 999, which the file does not hold", true},
      {"parents in a loop",
       head + "\n<post dsq:id=\"9\"><message>x</message><createdAt>2012-01-01T00:00:00Z"
              "</createdAt><thread dsq:id=\"100\"/><parent dsq:id=\"10\"/></post>\n"
              "<post dsq:id=\"10\"><message>y</message><createdAt>2012-01-01T00:00:00Z"
              "</createdAt><thread dsq:id=\"100\"/><parent dsq:id=\"9\"/></post></disqus>",
       at(2) + "the parents of comment 9 form a loop", true},
      {"an entity declared",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE disqus [\n<!ENTITY big \"xxxxxxxx\">\n]>\n<disqus/>",
       ":3: the file declares an entity (big), which exports do not"},
      {"an id past 60 characters",
       head + "\n<post dsq:id=\"" + std::string(70, 'i') +
           "\"><message>x</message></post></disqus>",
       at(2) + "post " + std::string(60, 'i') + "…(+10 bytes) names no thread", true},
      {"a time that cannot be read",
       head + "\n<post dsq:id=\"9\"><message>x</message><createdAt>yesterday</createdAt>"
              "<thread dsq:id=\"100\"/></post></disqus>",
       at(2) + "post 9 has no time that can be read (\"yesterday\")", true},
      {"another format", kWordPress, ":2: not a Disqus export: the root element is <rss>"},
      {"not XML at all", "{\"table\":\"users\"}\n", ":1: not well-formed (invalid token)"},
      {"empty file", "", ":1: no element found"},
      {"nested too deep",
       "<disqus>\n" + std::string(100 * 3, ' ') + "\n" +
           [] {
             // A hundred open elements inside <disqus> pass the limit of 64. They are left
             // unclosed, and the expected message shows that the depth is reported before the
             // missing end tags are.
             std::string deep;
             for (int i = 0; i < 100; ++i) deep += "<a>";
             return deep;
           }(),
       ":3: elements nested deeper than 64"},
      {"a field over 1 MiB",
       "<disqus>\n<post>\n<message>" + std::string(1100000, 'x') + "</message></post></disqus>",
       ":3: an element's text is longer than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Fixture("bad.xml", c.text);
    std::vector<std::string> args = {"import-disqus", file};
    if (c.strict) args.push_back("--strict");
    AdminRun r = runImport(db, args);
    EXPECT_EQ(r.status, 1) << Describe(r);
    // The file name and line must follow the command directly, in the form "path:line: reason".
    EXPECT_TRUE(Contains(r.err, "wrenfold-admin: import-disqus: " + file + c.want)) << Describe(r);
    // A single line break means that the whole error is one line, with no progress or second
    // message around it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << Describe(r);
    // The report on standard output must not have been started when the file turns out to be
    // faulty.
    EXPECT_EQ(r.out, "") << Describe(r);
    EXPECT_EQ(Snapshot(db), before);
  }

  // A file that can't be opened has no line to name, so the system's error text is given in its
  // place. This ends with status 1, like a faulty file, and not with the 2 of a usage error.
  AdminRun none = runImport(db, {"import-wordpress", server_.dir() + "/none.xml"});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(Contains(none.err, "import-wordpress: cannot read " + server_.dir() +
                                     "/none.xml: No such file or directory"))
      << Describe(none);

  // A failed import into a database it had to create leaves no file behind.
  const std::string fresh = server_.dir() + "/fresh.db";
  // The text breaks off after all its good comments, so the fault is met at the very end of the
  // file.
  AdminRun bad = runImport(fresh, {"import-disqus", Fixture("bad.xml", head)});
  EXPECT_EQ(bad.status, 1) << Describe(bad);
  EXPECT_FALSE(std::filesystem::exists(fresh));
}

TEST_F(ImportTest, UsageErrorsExitTwo) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"no file", {"import-disqus"}},
      {"two files", {"import-wordpress", "a.xml", "b.xml"}},
      {"unknown rule", {"import-disqus", "a.xml", "--post-id", "title"}},
      {"rule missing", {"import-disqus", "a.xml", "--post-id"}},
      {"unknown option", {"import-wordpress", "--force"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // None of the named XML files exists. Status 2 instead of 1 therefore shows that the arguments
    // are checked before a file is opened.
    AdminRun r = runImport(server_.dir() + "/x.db", c.args);
    EXPECT_EQ(r.status, 2) << Describe(r);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << Describe(r);
  }
  AdminRun help = runImport(server_.dir() + "/x.db", {"--help"});
  EXPECT_TRUE(Contains(help.out, "import-disqus FILE")) << help.out;
  EXPECT_TRUE(Contains(help.out, "import-wordpress FILE")) << help.out;
}

// User names follow the accounts' rules (3 to 50 characters, unique among all accounts,
// deleted ones included); an e-mail address that belongs to a registered account is not
// taken over, while a password-less account with it is the commenter's.
TEST_F(ImportTest, CommentersGetValidUniqueAccountsWhileTheServerRuns) {
  // The server must run first because the accounts are registered through its API. It stays up
  // during the import, so the tool works on a database that another process has open.
  ASSERT_TRUE(server_.Start()) << server_.Output();
  const std::string db = server_.DbPath();
  const Account dora = Register(server_, "dora");  // dora@example.com, with a password
  Register(server_, "zed");
  // Prepares the two special accounts directly in the database: zed is marked as deleted but keeps
  // its row and name, and guest1 has an e-mail address with an empty password.
  ExecSQL(db,
          "UPDATE users SET deleted_at = '2020-01-01 00:00:00+00:00' WHERE username = 'zed';"
          "INSERT INTO users (created_at, updated_at, username, email, password, nickname, "
          "role) VALUES ('2020-01-01 00:00:00+00:00', '2020-01-01 00:00:00+00:00', 'guest1', "
          "'guest@example.com', '', 'Guest', 'user')");
  const std::string guest_id = QueryScalar(db, "SELECT id FROM users WHERE username = 'guest1'");
  // Ten characters over the longest user name allowed.
  const std::string long_name(60, 'x');

  std::string xml = R"(<?xml version="1.0"?><disqus xmlns:dsq="http://disqus.com/disqus-internals">
<thread dsq:id="1"><link>https://b.example/p/</link></thread>)";
  int id = 0;
  // Appends a post whose text is "m" and its number, which is how the checks below find it again.
  // The time carries the number as its last digit, so the order by time is the order of the calls.
  // This holds for up to nine posts; a tenth would get second 0.
  auto post = [&](const std::string& author) {
    const std::string n = std::to_string(++id);
    xml += "<post dsq:id=\"" + n + "\"><message>m" + n + "</message><createdAt>2013-01-01T00:00:0" +
           std::to_string(id % 10) + "Z</createdAt><author>" + author +
           "</author><thread dsq:id=\"1\"/></post>\n";
  };
  post("<name>dora</name><email>dora@example.com</email>");           // m1
  post("<name>Guest Person</name><email>guest@example.com</email>");  // m2
  post("<name>Al</name>");                                            // m3
  post("<name>zed</name>");                                           // m4
  post("<name>" + long_name + "</name>");                             // m5
  // Holds blanks at both ends, a run of line break, tab and blank in the middle, and a DEL
  // character, which XML 1.0 permits. "two lines" is expected from it.
  post("<name>  two\n\t lines\x7f  </name>");                         // m6
  post("<name>Al</name><email>al2@example.com</email>");              // m7
  post("<email>nameless@example.com</email>");                        // m8
  post("");                                                           // m9
  xml += "</disqus>";

  AdminRun r = runImport(db, {"import-disqus", Fixture("names.xml", xml)});
  ASSERT_EQ(r.status, 0) << Describe(r);
  // Gives the id, user name, e-mail address and password of the account that wrote the comment
  // with this text. at(0) throws when there is no such comment, so a lost one fails the test
  // instead of reading past the end.
  auto author = [&](const std::string& content) {
    return QuerySQL(db,
                    "SELECT u.id, u.username, u.email, u.password FROM comments c JOIN users "
                    "u ON u.id = c.user_id WHERE c.content = '" +
                        content + "'")
        .at(0);
  };
  const auto m1 = author("m1");
  EXPECT_NE(m1[0], std::to_string(dora.id)) << "a registered account is not taken over";
  // The registered dora holds the name, so the commenter gets the first free suffix, which starts
  // at 2 when the plain name is valid but taken.
  EXPECT_EQ(m1[1], "dora-2");
  EXPECT_TRUE(m1[2].ends_with("@import.invalid")) << m1[2];
  // An address proves nothing: the commenter who gives the guest's address does not become
  // that guest, and the guest's comments do not become the commenter's.
  EXPECT_NE(author("m2")[0], guest_id) << "the password-less account of that e-mail is claimed";
  EXPECT_TRUE(author("m2")[2].ends_with("@import.invalid")) << author("m2")[2];
  // "Al" is under three characters, so it is lengthened to "Al-1", and the second Al, told apart
  // by an address, becomes "Al-2". The deleted zed still blocks its name. The 60 characters of m5
  // are cut to 50. Without a name the part before the '@' is used, and without either the name is
  // "guest".
  struct Case {
    const char* content;
    std::string username;
  } cases[] = {
      {"m3", "Al-1"},      {"m4", "zed-2"}, {"m5", std::string(50, 'x')},
      {"m6", "two lines"}, {"m7", "Al-2"},  {"m8", "nameless"},
      {"m9", "guest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(author(c.content)[1], c.username);
    EXPECT_EQ(author(c.content)[3], "");
  }
  // The server sees the import at once, and dora's own account is untouched.
  EXPECT_TRUE(Contains(server_.Get("/api/comments?post_id=/p/").body, "\"total\":9"));
  EXPECT_EQ(server_.Post("/api/auth/login", R"({"username":"dora","password":"secret123"})").status,
            200);
}

TEST_F(ImportTest, ProgressShowsOnATerminalOnly) {
  const std::string file = Fixture("wordpress.xml", kWordPress);
  // Gives the tool a terminal as its standard error, the condition under which progress is
  // written; the Disqus test above checks that it stays silent otherwise.
  AdminRun r = runImport(server_.DbPath(), {"import-wordpress", file}, {.stderr_terminal = true});
  ASSERT_EQ(r.status, 0) << Describe(r);
  // Reading counts all seven comments of the file, including the pingback and the trashed one,
  // while writing counts the five that are kept. The file is far below 0.05 MB, so both sizes
  // round to 0.0.
  EXPECT_TRUE(Contains(r.err, "import-wordpress: 2 threads, 7 comments, 0.0 of 0.0 MB read"))
      << r.err;
  EXPECT_TRUE(Contains(r.err, "import-wordpress: 5 of 5 comments written")) << r.err;
  // Progress ends with a line break, so whatever the terminal shows next starts on a fresh line.
  EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
}

// The migration leaves a database without imports as it was, and completes the table of
// one that had an import.
TEST_F(ImportTest, MigrationCompletesTheImportTableItDoesNotCreate) {
  const std::string db = server_.DbPath();
  // The first start creates the schema and runs the migration on a database without imports. The
  // server is then stopped, because the migration has to run a second time further down.
  ASSERT_TRUE(server_.Start()) << server_.Output();
  server_.Stop();
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'import%'"), "0");

  ASSERT_EQ(runImport(db, {"import-wordpress", Fixture("wp.xml", kWordPress)}).status, 0);
  // Puts the database into the state the migration has to complete: the table with its rows is
  // there, its index is not.
  ExecSQL(db, "DROP INDEX idx_import_sources");
  ASSERT_TRUE(server_.Start()) << server_.Output();
  // sqlite_master holds the text of the statement that created the index, so the comparison covers
  // the order of the columns and the UNIQUE that allows a source, kind and id just once.
  EXPECT_EQ(QueryScalar(db, "SELECT sql FROM sqlite_master WHERE name = 'idx_import_sources'"),
            "CREATE UNIQUE INDEX `idx_import_sources` ON "
            "`import_sources`(`source`,`kind`,`source_id`)");
}

// A Disqus export of `posts` comments on ten threads, in groups of a comment and three
// replies to it, each author writing ten of them.
std::string BigDisqus(int posts) {
  std::string xml =
      "<?xml version=\"1.0\"?>\n<disqus xmlns:dsq=\"http://disqus.com/disqus-internals\">\n";
  // The thread links differ in their path alone, so the default rule gives the post ids /p0/ to
  // /p9/.
  for (int t = 0; t < 10; ++t)
    xml +=
        fmt::format("<thread dsq:id=\"t{0}\"><link>https://b.example/p{0}/</link></thread>\n", t);
  for (int i = 0; i < posts; ++i) {
    // For i = 7 the author is u0 (7 / 10), the thread t1 (7 / 4 % 10), the parent c4 (7 - 7 % 4)
    // and the time 2013-01-01T00:07:07Z. The parent 4 falls into the same thread, as i / 4 is
    // equal within a group. The minute grows with i, so a parent is older than its replies, and
    // days stop at 28 to be valid in each month.
    xml += fmt::format(
        "<post dsq:id=\"c{0}\"><message><![CDATA[<p>comment {0}, long enough to be a real "
        "one</p>]]></message><createdAt>2013-{1:02d}-{2:02d}T{3:02d}:{4:02d}:{5:02d}Z"
        "</createdAt><author><email>u{6}@example.com</email><name>U {6}</name></author>"
        "<thread dsq:id=\"t{7}\"/>{8}</post>\n",
        i, 1 + i / 40000 % 12, 1 + i / 1440 % 28, i / 60 % 24, i % 60, i % 37, i / 10, i / 4 % 10,
        i % 4 != 0 ? fmt::format("<parent dsq:id=\"c{}\"/>", i - i % 4) : "");
  }
  return xml + "</disqus>\n";
}

// A token that expat would scan again and again as it grows (its time grows with the square
// of the token) is refused once it passes 1 MiB and some, naming the line it starts on, before
// the rest of it is read; markup that merely holds quotes, '>' or '<' in odd places is not.
TEST_F(ImportTest, HugeMarkupTokensAreRefusedWithTheirLine) {
  const std::string db = server_.DbPath();
  ASSERT_EQ(runImport(db, {"import-wordpress", Fixture("wp.xml", kWordPress)}).status, 0);
  const std::string before = Snapshot(db);
  const std::string head = kDisqus.substr(0, kDisqus.find("</disqus>"));
  // The appended text starts with a line break, hence 2 instead of 1: the huge token begins on the
  // second line after the last break in head.
  const int line = static_cast<int>(std::count(head.begin(), head.end(), '\n')) + 2;
  // 32 MiB, about thirty times the bound, so a tool that read the token to its end before refusing
  // it would take much longer.
  const std::string huge(32 << 20, 'x');
  // The bound is 1 MiB and 64 KiB (1048576 + 65536). It lies above the limit for an element's
  // text, which has its own message.
  const std::string bound = " longer than 1114112 bytes";
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"an attribute", head + "\n<post dsq:id=\"" + huge + "\"></post></disqus>", "a tag" + bound},
      {"an attribute holding '>'",
       head + "\n<post a='" + std::string(2 << 20, '>') + "'></post></disqus>", "a tag" + bound},
      {"an element name", head + "\n<p" + huge + "/></disqus>", "a tag" + bound},
      {"blanks between attributes", head + "\n<post " + std::string(2 << 20, ' ') + "a=\"1\"/>",
       "a tag" + bound},
      {"a comment", head + "\n<!--" + huge + "-->\n</disqus>", "a comment" + bound},
      {"a processing instruction", head + "\n<?pi " + huge + "?>\n</disqus>",
       "a processing instruction" + bound},
      {"an entity reference", head + "\n<post>&" + huge + ";</post></disqus>",
       "an entity reference" + bound},
      {"a document type",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE disqus [\n<!-- don't -->\n" + std::string(2 << 20, ' ') +
           "]>\n<disqus/>",
       "a declaration" + bound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Fixture("huge.xml", c.text);
    AdminRun r = runImport(db, {"import-disqus", file});
    EXPECT_EQ(r.status, 1) << Describe(r);
    const int at = std::string_view(c.name) == "a document type" ? 2 : line;
    // Standard error is compared as a whole, so nothing may stand beside the one message. The
    // extra output of a failure is cut to 500 characters in case the token itself was printed.
    EXPECT_EQ(r.err, fmt::format("wrenfold-admin: import-disqus: {}:{}: {}\n", file, at, c.want))
        << r.err.substr(0, 500);
    EXPECT_EQ(Snapshot(db), before);
  }

  // UTF-16 is read by code unit: the bound and the line hold there too.
  std::string utf16 = "\xFF\xFE";
  for (char ch : "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<disqus>\n<a b=\"" +
                     std::string(2 << 20, 'x') + "\"/></disqus>") {
    if (ch == '\0') break;
    utf16 += ch;
    utf16 += '\0';
  }
  const std::string file16 = Fixture("utf16.xml", utf16);
  AdminRun r16 = runImport(db, {"import-disqus", file16});
  EXPECT_EQ(r16.status, 1) << Describe(r16);
  EXPECT_EQ(r16.err, "wrenfold-admin: import-disqus: " + file16 + ":3: a tag" + bound + "\n");

  // Quotes, '>' and '<' where XML allows them, and tokens just under the bound.
  std::string fine =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE disqus [\n<!-- a quote ' here -->\n"
      "<!ATTLIST disqus x CDATA \"it's > that\">\n<?pi 'open?>\n]>\n" +
      kDisqus.substr(kDisqus.find("<disqus"));
  // The attribute of a million '>' stays under the bound of 1114112 bytes. The comment, the
  // processing instruction and the CDATA section hold unpaired quotes, '<' and "]]" without a
  // following '>', none of which may be taken for the start or end of something else.
  fine.replace(fine.find("</disqus>"), 9,
               "<!-- \"'< -->\n<?pi \" ' <?>\n<post dsq:id=\"2001\" x=\"" +
                   std::string(1000000, '>') +
                   "\"><message><![CDATA[text with \" and ' and ]] and "
                   ">]]></message><createdAt>2012-01-09T00:00:00Z"
                   "</createdAt><author><name>Q</name></author><thread dsq:id=\"100\"/>"
                   "</post>\n</disqus>");
  AdminRun ok = runImport(db, {"import-disqus", Fixture("fine.xml", fine)});
  ASSERT_EQ(ok.status, 0) << Describe(ok);
  // The eight comments of the Disqus export and the added 2001. The DOCTYPE is no obstacle, since
  // it declares an attribute list and no entity.
  EXPECT_TRUE(Contains(ok.out, "imported 9 comments")) << ok.out;
}

// The import reads and checks the whole file without the database's write lock, then writes
// in short transactions: a server on the same file keeps answering its writes meanwhile
// (they used to wait their 5 s busy timeout and answer 500 for as long as the import ran).
TEST_F(ImportTest, AServerOnTheSameFileAnswersWritesWhileAnImportRuns) {
  ASSERT_TRUE(server_.Start()) << server_.Output();
  const std::string db = server_.DbPath();
  // Large enough that the import is still writing while the loop below gets many requests through.
  constexpr int kPosts = 20000;
  const std::string file = Fixture("big.xml", BigDisqus(kPosts));
  // Runs the tool in the background, so the loop can talk to the server at the same time.
  AdminProcess import(db, {"import-disqus", file});
  int writes = 0, while_writing = 0;
  // The cap ends the loop even if the import never does; otherwise it stops when the tool exits.
  while (import.Running() && writes < 100000) {
    const Response like =
        server_.Post("/api/likes", fmt::format(R"({{"post_id":"like-{}"}})", writes % 50));
    // Each like is a write to the database file the import is using, so one that had to wait too
    // long for the lock would show here as a status other than 200.
    ASSERT_EQ(like.status, 200) << like.body;
    ++writes;
    const int64_t written = std::stoll(QueryScalar(db, "SELECT count(*) FROM comments"));
    // Counts a write when the table holds some but not all of the comments and the tool is still
    // running. Such a state can be seen from outside just because the import commits in several
    // steps; a single transaction would show 0 and then 20000.
    if (written > 0 && written < kPosts && import.Running()) ++while_writing;
  }
  AdminRun r = import.Wait();
  ASSERT_EQ(r.status, 0) << Describe(r);
  // Three of every four comments are replies, which makes 15000 of 20000.
  EXPECT_TRUE(Contains(r.out, fmt::format("imported {} comments (15000 replies", kPosts))) << r.out;
  EXPECT_GT(while_writing, 0) << "no write was answered while the import wrote (" << writes
                              << " in all)";
  EXPECT_EQ(Count(db, "comments"), std::to_string(kPosts));
}

// Writing in short transactions means a failure while writing (here: another connection
// keeps the file locked past the tool's busy timeout) leaves part of the comments written.
// The tool says how many, and the same command again adds the rest, replies hung as in an
// import that never stopped.
TEST_F(ImportTest, AnImportStoppedWhileWritingIsFinishedByRunningItAgain) {
  ASSERT_TRUE(server_.Start()) << server_.Output();
  const std::string db = server_.DbPath();
  constexpr int kPosts = 5000;
  const std::string file = Fixture("big.xml", BigDisqus(kPosts));
  AdminRun stopped;
  {
    // The lock below must fall between two transactions of the import. The loop waits for the
    // first committed comments, looking again after each millisecond, so that some are written and
    // others still missing.
    AdminProcess import(db, {"import-disqus", file});
    while (import.Running() && Count(db, "comments") == "0") ::poll(nullptr, 0, 1);
    // If the import had already finished, the lock would come too late and the rest of the test
    // would prove nothing.
    ASSERT_TRUE(import.Running()) << Describe(import.Wait());
    sqlite3* lock = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &lock), SQLITE_OK);
    // The import may be in the middle of a transaction, so the lock is waited for up to five
    // seconds instead of failing at once.
    sqlite3_busy_timeout(lock, 5000);
    // BEGIN IMMEDIATE takes the write lock without changing anything. It is held until the tool
    // gives up and exits, and the rollback then leaves the database as the import left it.
    ASSERT_EQ(sqlite3_exec(lock, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    while (import.Running()) ::poll(nullptr, 0, 10);
    sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(lock);
    stopped = import.Wait();
  }
  EXPECT_EQ(stopped.status, 1) << Describe(stopped);
  // Counted after the tool has exited, so it must be the very number the message gives. The amount
  // differs from run to run, and the checks below are computed from it.
  const std::string written = Count(db, "comments");
  EXPECT_TRUE(Contains(stopped.err, "database is locked")) << stopped.err;
  EXPECT_TRUE(Contains(stopped.err, " (" + written +
                                        " comments had been written; importing the same file "
                                        "again adds the rest)\n"))
      << stopped.err << "\nin the database: " << written;

  AdminRun again = runImport(db, {"import-disqus", file});
  ASSERT_EQ(again.status, 0) << Describe(again);
  // The two runs add up to the whole file: if 1000 comments were written before the lock, the
  // second run imports 4000 and finds 1000 already there.
  EXPECT_TRUE(Contains(again.out, fmt::format("imported {} comments", kPosts - std::stoi(written))))
      << again.out;
  EXPECT_TRUE(Contains(again.out, written + " already imported")) << again.out;

  const std::string fresh = server_.dir() + "/fresh.db";
  // An uninterrupted import of the same file serves as the pattern for the database that was
  // finished in two runs.
  ASSERT_EQ(runImport(fresh, {"import-disqus", file}).status, 0);
  // Compares each comment's text, post, time and parent's text instead of ids, as ids need not be
  // equal in the two databases. Ordering by id still requires that the comments were inserted in
  // the same order, and the LEFT JOIN keeps those without a parent.
  const std::string tree =
      "SELECT c.content, c.post_id, c.created_at, p.content FROM comments c LEFT JOIN comments p "
      "ON p.id = c.parent_id ORDER BY c.id";
  EXPECT_EQ(QuerySQL(db, tree), QuerySQL(fresh, tree));
  // 5000 / 4 * 3 gives 3750 replies. Checked apart from the comparison, which would also pass if
  // both imports had lost their parents.
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM comments WHERE parent_id IS NOT NULL"),
            std::to_string(kPosts / 4 * 3));
}

// Rows the server would refuse are not stored: content over its 2000 characters and dates in
// the future are skipped and counted; an e-mail address it would refuse (malformed, or over
// 100 characters) counts as none. The rest of the file comes in.
TEST_F(ImportTest, RowsOverTheServersBoundsAreSkippedAndCounted) {
  ASSERT_TRUE(server_.Start()) << server_.Output();
  const std::string db = server_.DbPath();
  std::string xml = R"(<?xml version="1.0"?><disqus xmlns:dsq="http://disqus.com/disqus-internals">
<thread dsq:id="1"><link>https://b.example/p/</link></thread>)";
  int id = 0;
  auto post = [&](const std::string& message, const std::string& when, const std::string& author,
                  const std::string& parent = "") {
    xml += fmt::format(
        "<post dsq:id=\"{}\"><message><![CDATA[{}]]></message><createdAt>{}</createdAt>"
        "<author>{}</author><thread dsq:id=\"1\"/>{}</post>\n",
        ++id, message, when, author, parent.empty() ? "" : "<parent dsq:id=\"" + parent + "\"/>");
  };
  // The import's bound on a text is in bytes of UTF-8: 65,536 of them are stored, one more is
  // not.
  const std::string at_bound = std::string(65534, 'e') + "é";
  // The "é" takes two bytes in UTF-8, so 65534 + 2 is exactly the 65536 allowed.
  post(at_bound, "2013-01-01T00:00:00Z", "<name>Max</name><email>max@example.com</email>");
  // Too long for a comment but below the 1 MiB limit for an element's text, so this post alone is
  // skipped and the file is not refused.
  post(std::string(900000, 'x'), "2013-01-02T00:00:00Z", "<name>Long</name>");
  // 65535 + 2 bytes is one over the bound, although the text has just 65536 characters: counting
  // characters would let it in.
  post(std::string(65535, 'y') + "é", "2013-01-02T00:00:01Z", "<name>Long</name>");
  post("from the future", "9999-12-31T23:59:59Z", "<name>Time</name>");
  // Answers post 4, the one dated in the future. As its parent is not stored it is kept as a top
  // comment, which is why the report counts no replies.
  post("under the future one", "2013-01-03T00:00:00Z", "<name>Reply</name>", "4");
  post("long address", "2013-01-04T00:00:00Z",
       "<name>Addr</name><email>" + std::string(300, 'a') + "@example.com</email>");
  post("bad address", "2013-01-05T00:00:00Z", "<name>Bad</name><email>not an address</email>");
  // 88 characters and the 12 of "@example.com" make exactly 100, the longest address that is kept.
  post("fine address", "2013-01-06T00:00:00Z",
       "<name>Ok</name><email>" + std::string(88, 'o') + "@example.com</email>");
  xml += "</disqus>";
  const std::string file = Fixture("bounds.xml", xml);

  // The dry run comes first, on the same database, and must reach the same numbers as the real
  // import after it.
  AdminRun dry = runImport(db, {"import-disqus", "--dry-run", file});
  ASSERT_EQ(dry.status, 0) << Describe(dry);
  AdminRun r = runImport(db, {"import-disqus", file});
  ASSERT_EQ(r.status, 0) << Describe(r);
  for (const AdminRun* run : {&dry, &r}) {
    // The first wording matches the dry run's "would import 5 comments", the second the real run's
    // "imported 5 comments". Of eight posts, two are too long and one lies in the future. The
    // authors "Long" and "Time" have no stored comment and get no account, which leaves five.
    EXPECT_TRUE(Contains(run->out,
                         "import 5 comments (0 replies, 0 spam, 0 pending) and 5 "
                         "accounts") ||
                Contains(run->out,
                         "imported 5 comments (0 replies, 0 spam, 0 pending) and 5 "
                         "accounts"))
        << run->out;
    EXPECT_TRUE(Contains(run->out,
                         "skipped: 0 deleted, 0 pingbacks and trackbacks, 0 empty, 0 already "
                         "imported, 1 dated in the future\n"
                         "not imported, each named below: 2\n"
                         "  2 text too long\n"
                         "  " +
                             file +
                             ":3: post 2: text too long (over 65536 bytes)\n"
                             "  " +
                             file + ":4: post 3: text too long (over 65536 bytes)\n"))
        << run->out;
    // The dropped addresses are those of "Addr", with 300 characters before the '@', and "Bad",
    // which has no '@' at all. Their comments are imported all the same.
    EXPECT_TRUE(Contains(run->out,
                         "e-mail addresses dropped (malformed or over 100 characters; "
                         "those authors count as having none): 2\n"))
        << run->out;
  }

  // The first column tells the texts at the bound and under the future comment from the others.
  // The cast to BLOB makes length() count bytes; as text, the value at the bound would have 65535
  // characters. The last column is 1 where no address was kept, so "Max" and "Ok" are the two with
  // a contact.
  EXPECT_EQ(
      QuerySQL(
          db,
          "SELECT c.content = 'under the future one' OR length(CAST(c.content AS BLOB)) = 65536, "
          "c.parent_id IS NULL, u.nickname, g.email IS NULL FROM comments c JOIN "
          "users u ON u.id = c.user_id LEFT JOIN guest_contacts g ON g.user_id = u.id "
          "ORDER BY c.id"),
      (std::vector<std::vector<std::string>>{{"1", "1", "Max", "0"},
                                             {"1", "1", "Reply", "1"},
                                             {"0", "1", "Addr", "1"},
                                             {"0", "1", "Bad", "1"},
                                             {"0", "1", "Ok", "0"}}));
  // users.email holds the placeholder, which has to keep to the same length as a real address.
  EXPECT_EQ(QueryScalar(db, "SELECT max(length(email)) <= 100 FROM users"), "1");
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM guest_contacts WHERE length(email) > 100"), "0");
  // The stored times and SQLite's datetime() both begin with "YYYY-MM-DD HH:MM:SS", so they
  // compare correctly as text. The extra day leaves room for the zone offset that the comparison
  // does not take into account.
  EXPECT_EQ(QueryScalar(db,
                        "SELECT count(*) FROM comments WHERE created_at > datetime('now', "
                        "'+1 day')"),
            "0");
  // The server has been running since before the import and must count the same five comments.
  EXPECT_TRUE(Contains(server_.Get("/api/comments?post_id=/p/").body, "\"total\":5"));
}

}  // namespace
}  // namespace e2e

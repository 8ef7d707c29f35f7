// wrenfold-admin import-disqus and import-wordpress on export files shaped as real ones are:
// records that cannot be placed, both spellings of the WordPress namespace, files on one
// line, HTML as entities, posts that were not public, and files of which nothing comes in.

#include <fmt/format.h>

#include "tests/e2e/admin_harness.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

std::string Describe(const AdminRun& r) {
  return "status " + std::to_string(r.status) + "\n--- stdout ---\n" + r.out.substr(0, 6000) +
         "\n--- stderr ---\n" + r.err;
}

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

constexpr const char* kDisqusHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<disqus xmlns=\"http://disqus.com\" xmlns:dsq=\"http://disqus.com/disqus-internals\">\n";

// A Disqus post on one line: its id attribute (none when empty), thread and parent.
std::string DisqusPost(const std::string& id, const std::string& thread, const std::string& parent,
                       const std::string& message,
                       const std::string& when = "2014-01-01T00:00:00Z") {
  return fmt::format(
      "<post{}><message>{}</message><createdAt>{}</createdAt><author><name>A{}</name></author>"
      "<thread dsq:id=\"{}\"/>{}</post>\n",
      id.empty() ? "" : " dsq:id=\"" + id + "\"", message, when, id, thread,
      parent.empty() ? "" : "<parent dsq:id=\"" + parent + "\"/>");
}

// A WordPress export: `ns` the wp namespace, `items` the <item> elements.
std::string WordPressFile(const std::string& ns, const std::string& items,
                          const std::string& separator = "\n") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + separator +
         "<rss version=\"2.0\" xmlns:content=\"http://purl.org/rss/1.0/modules/content/\" "
         "xmlns:wp=\"" +
         ns + "\">" + separator + "<channel><link>https://wp.example.org</link>" + separator +
         "<wp:base_site_url>https://wp.example.org</wp:base_site_url>" + separator + items +
         "</channel></rss>" + separator;
}

struct WpComment {
  std::string id;
  std::string content;  // as it stands in the file
  std::string approved = "1";
  std::string parent = "0";
};

std::string WordPressItem(const std::string& slug, const std::vector<WpComment>& comments,
                          const std::string& extra = "", const std::string& separator = "\n") {
  std::string out = "<item><title>" + slug + "</title><link>https://wp.example.org/" + slug +
                    "/</link><wp:post_name>" + slug + "</wp:post_name>" + extra + separator;
  for (const WpComment& c : comments) {
    out += "<wp:comment><wp:comment_id>" + c.id + "</wp:comment_id><wp:comment_author>W" + c.id +
           "</wp:comment_author><wp:comment_date_gmt>2015-03-0" + c.id.substr(c.id.size() - 1) +
           " 10:00:00</wp:comment_date_gmt><wp:comment_content>" + c.content +
           "</wp:comment_content><wp:comment_approved>" + c.approved +
           "</wp:comment_approved><wp:comment_parent>" + c.parent +
           "</wp:comment_parent></wp:comment>" + separator;
  }
  return out + "</item>" + separator;
}

class XmlImportTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) std::cerr << server_.Output() << std::endl;
  }

  std::string Fixture(const std::string& name, const std::string& text) {
    const std::string path = server_.dir() + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  AdminRun Import(const std::string& db, std::vector<std::string> args) {
    AdminOptions opt;
    opt.tz = "UTC";
    return RunAdmin(db, std::move(args), opt);
  }

  // Each comment of the database: "post_id | content | status | parent's content".
  static std::vector<std::vector<std::string>> Comments(const std::string& db) {
    return QuerySQL(db,
                    "SELECT c.post_id, c.content, c.status, coalesce(p.content, '-') FROM "
                    "comments c LEFT JOIN comments p ON p.id = c.parent_id ORDER BY c.id");
  }

  Server server_;
};

// One record of each kind that cannot be placed, among comments that can: the rest comes in,
// and each is named by its line with a count per reason. The lines of a file written with
// CR LF, under a name holding a line break, stay one line each. --strict refuses the file.
TEST_F(XmlImportTest, RecordsThatCannotBePlacedAreSkippedAndNamed) {
  std::string xml = kDisqusHead;
  xml += "<thread dsq:id=\"1\"><link>https://b.example/p/</link></thread>\n";  // line 3
  xml += "<thread><link>https://b.example/no-id/</link></thread>\n";           // 4
  xml += DisqusPost("10", "1", "", "first");                                   // 5
  xml += DisqusPost("11", "1337", "", "on a thread not in the file");          // 6
  xml += DisqusPost("", "1", "", "without an id");                             // 7
  xml += DisqusPost("10", "1", "", "the same id again");                       // 8
  xml += DisqusPost("12", "1", "99", "answers a comment not in the file");     // 9
  xml += DisqusPost("13", "1", "", "undated", "yesterday");                    // 10
  xml += DisqusPost("14", "1", "13", "answers the undated one");               // 11
  xml += DisqusPost("15", "1", "16", "loop a");                                // 12
  xml += DisqusPost("16", "1", "15", "loop b");                                // 13
  xml += DisqusPost("17", "1", "15", "answers the loop");                      // 14
  xml += DisqusPost("18", "1", "10", "answers the first");                     // 15
  xml += "</disqus>\n";
  std::string crlf;
  for (char c : xml) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const std::string file = Fixture("odd\r\nname.xml", crlf);
  const std::string shown_file = server_.dir() + "/odd  name.xml";
  const std::string db = server_.DbPath();

  AdminRun strict = Import(db, {"import-disqus", "--strict", file});
  EXPECT_EQ(strict.status, 1) << Describe(strict);
  EXPECT_EQ(strict.err,
            "wrenfold-admin: import-disqus: " + shown_file + ":4: <thread> without dsq:id\n")
      << Describe(strict);
  EXPECT_FALSE(std::filesystem::exists(db));

  AdminRun r = Import(db, {"import-disqus", file});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_TRUE(Contains(r.out, "imported 4 comments (1 replies, 0 spam, 0 pending)")) << r.out;
  const std::string at = "  " + shown_file + ":";
  EXPECT_TRUE(Contains(r.out,
                       "not imported, each named below: 8\n"
                       "  1 threads without an id\n"
                       "  1 without an id\n"
                       "  1 with an id the file gives twice\n"
                       "  1 with a date that cannot be read\n"
                       "  1 of a thread the file does not hold\n"
                       "  1 answering a comment the file does not hold\n"
                       "  2 whose parents form a loop\n" +
                           at + "4: <thread> without dsq:id\n" + at +
                           "6: comment 11 names thread 1337, which the file does not hold\n" + at +
                           "7: post without an id\n" + at +
                           "8: comment 10 appears twice in the file\n" + at +
                           "9: comment 12 answers comment 99, which the file does not hold\n" + at +
                           "10: post 13 has no time that can be read (\"yesterday\")\n" + at +
                           "12: the parents of comment 15 form a loop\n" + at +
                           "13: the parents of comment 16 form a loop\n"))
      << r.out;
  EXPECT_FALSE(Contains(r.out, "\r")) << r.out;
  // Replies of a skipped comment stay, at the top when nothing above them came in.
  EXPECT_EQ(Comments(db), (std::vector<std::vector<std::string>>{
                              {"/p/", "first", "approved", "-"},
                              {"/p/", "answers the undated one", "approved", "-"},
                              {"/p/", "answers the loop", "approved", "-"},
                              {"/p/", "answers the first", "approved", "first"},
                          }));

  // A second run finds everything there; the skipped records are named again.
  AdminRun again = Import(db, {"import-disqus", file});
  ASSERT_EQ(again.status, 0) << Describe(again);
  EXPECT_TRUE(Contains(again.out, "imported 0 comments")) << again.out;
  EXPECT_TRUE(Contains(again.out, "4 already imported")) << again.out;
  EXPECT_TRUE(Contains(again.out, "not imported, each named below: 8\n")) << again.out;
}

// Many records skipped for one reason do not hide the others: each reason names its first 50.
TEST_F(XmlImportTest, EachReasonNamesItsFirstRecords) {
  std::string xml = kDisqusHead;
  xml += "<thread dsq:id=\"1\"><link>https://b.example/p/</link></thread>\n";
  for (int i = 0; i < 60; ++i) xml += DisqusPost(std::to_string(100 + i), "2", "", "lost");
  xml += DisqusPost("1", "1", "", "kept");
  xml += DisqusPost("self", "1", "self", "its own parent");
  xml += "</disqus>\n";
  const std::string file = Fixture("many.xml", xml);
  AdminRun r = Import(server_.DbPath(), {"import-disqus", file});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_TRUE(Contains(r.out,
                       "not imported, each named below: 61\n"
                       "  60 of a thread the file does not hold\n"
                       "  1 whose parents form a loop\n"))
      << r.out;
  EXPECT_TRUE(Contains(r.out, file + ":53: comment 149 names thread 2")) << r.out;
  EXPECT_FALSE(Contains(r.out, "comment 150 names")) << r.out;
  EXPECT_TRUE(Contains(r.out, "  " + file +
                                  ":65: the parents of comment self form a loop\n"
                                  "  ... and 10 more\n"))
      << r.out;
}

// The shapes WordPress writes and other tools rewrite: the namespace with http or https and
// any version, everything on one line (two items on the same line are two posts), HTML as
// entities instead of CDATA, and the blanks before a link that once stopped the import.
TEST_F(XmlImportTest, WordPressExportsOfEveryShapeImport) {
  struct Case {
    const char* name;
    std::string ns;
    std::string separator;
    std::string content;  // of the first comment, as it stands in the file
    std::string want;
  } cases[] = {
      {"http 1.2", "http://wordpress.org/export/1.2/", "\n", "<![CDATA[<p>hi</p>]]>", "hi"},
      {"https 1.2", "https://wordpress.org/export/1.2/", "\n", "<![CDATA[hi]]>", "hi"},
      {"http 1.0", "http://wordpress.org/export/1.0/", "\n", "hi", "hi"},
      {"https 1.1", "https://wordpress.org/export/1.1/", "\n", "hi", "hi"},
      {"one line", "http://wordpress.org/export/1.2/", "", "hi", "hi"},
      {"HTML as entities", "https://wordpress.org/export/1.2/", "",
       "&lt;p&gt;a &amp;amp; b&lt;/p&gt;&lt;ul&gt;&lt;li&gt;one&lt;/ul&gt;", "a & b\n\n- one"},
      {"blanks before a link whose text is a block", "http://wordpress.org/export/1.2/", "\n",
       "<![CDATA[Hi\n\t\t\t\t<a href=\"https://x.example/\"><div>x</div></a>]]>",
       "Hi\n\nx (https://x.example/)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string items =
        WordPressItem("one", {{"1", c.content}, {"2", "reply", "1", "1"}}, "", c.separator) +
        WordPressItem("two", {{"3", "other"}}, "", c.separator);
    const std::string db = server_.dir() + fmt::format("/wp{}.db", ++n);
    AdminRun r = Import(
        db, {"import-wordpress", Fixture("wp.xml", WordPressFile(c.ns, items, c.separator))});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(Comments(db), (std::vector<std::vector<std::string>>{
                                {"/one/", c.want, "approved", "-"},
                                {"/one/", "reply", "approved", c.want},
                                {"/two/", "other", "approved", "-"},
                            }));
  }
}

// Disqus files come with or without the default namespace, and with the blanks before a link
// that once stopped the import.
TEST_F(XmlImportTest, DisqusExportsWithOrWithoutTheDefaultNamespaceImport) {
  struct Case {
    const char* name;
    std::string head;
  } cases[] = {
      {"default namespace", kDisqusHead},
      {"none", "<?xml version=\"1.0\"?><disqus xmlns:dsq=\"http://disqus.com/disqus-internals\">"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string xml = c.head +
                            "<thread dsq:id=\"7\"><link>https://b.example/q/</link></thread>" +
                            DisqusPost("1", "7", "",
                                       "a&amp;#32;&amp;#32;&amp;#32;&amp;#32;&lt;a "
                                       "href=\"https://x.example/\"&gt;&lt;p&gt;b&lt;/a&gt;") +
                            "</disqus>";
    const std::string db = server_.dir() + fmt::format("/d{}.db", ++n);
    AdminRun r = Import(db, {"import-disqus", Fixture("d.xml", xml)});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(Comments(db), (std::vector<std::vector<std::string>>{
                                {"/q/", "a\n\nb (https://x.example/)", "approved", "-"}}));
  }
}

// Comments of a post that was not public (a password, or a status other than published) are
// imported as pending and named; spam stays spam, and a public post's comments are published.
TEST_F(XmlImportTest, CommentsOfPostsThatWereNotPublicArePending) {
  const std::string items =
      WordPressItem("open", {{"1", "public"}}, "<wp:status>publish</wp:status>") +
      WordPressItem("locked", {{"2", "behind a password"}, {"3", "spam", "spam"}},
                    "<wp:status>publish</wp:status><wp:post_password>pw</wp:post_password>") +
      WordPressItem("secret", {{"4", "on a private post"}}, "<wp:status>private</wp:status>") +
      // The status may come after the comments.
      WordPressItem("draft", {{"5", "on a draft"}});
  std::string file_text = WordPressFile("http://wordpress.org/export/1.2/", items);
  const size_t draft_end = file_text.rfind("</item>");
  file_text.insert(draft_end, "<wp:status>draft</wp:status>");
  const std::string file = Fixture("wp.xml", file_text);
  const std::string db = server_.DbPath();

  AdminRun dry = Import(db, {"import-wordpress", "--dry-run", file});
  ASSERT_EQ(dry.status, 0) << Describe(dry);
  AdminRun r = Import(db, {"import-wordpress", file});
  ASSERT_EQ(r.status, 0) << Describe(r);
  for (const AdminRun* run : {&dry, &r}) {
    EXPECT_TRUE(Contains(run->out, "5 comments (0 replies, 1 spam, 3 pending)")) << run->out;
    EXPECT_TRUE(Contains(run->out,
                         "held as pending, since their post was not public: 3 comments on 3 "
                         "posts\n"
                         "  /locked/  (password-protected): 1 comment\n"
                         "  /secret/  (status private): 1 comment\n"
                         "  /draft/  (status draft): 1 comment\n"))
        << run->out;
  }
  EXPECT_EQ(Comments(db), (std::vector<std::vector<std::string>>{
                              {"/open/", "public", "approved", "-"},
                              {"/locked/", "behind a password", "pending", "-"},
                              {"/locked/", "spam", "spam", "-"},
                              {"/secret/", "on a private post", "pending", "-"},
                              {"/draft/", "on a draft", "pending", "-"},
                          }));
  ASSERT_TRUE(server_.Start()) << server_.Output();
  Response list = server_.Get("/api/comments?post_id=%2Flocked%2F");
  EXPECT_EQ(list.status, 200);
  EXPECT_FALSE(Contains(list.body, "behind a password")) << list.body;
}

// A file that holds comments of which none comes in is an error with the reason, never a
// success; so is a file that is no export at all. Nothing is written.
TEST_F(XmlImportTest, AFileThatYieldsNoCommentIsAnError) {
  struct Case {
    const char* name;
    const char* command;
    std::string text;
    std::string want;
  } cases[] = {
      {"a namespace that is not WordPress's", "import-wordpress",
       WordPressFile("http://wordpress.example/export/1.2/",
                     WordPressItem("one", {{"1", "a"}, {"2", "b"}})),
       ": the file holds 2 <comment> elements in the namespace "
       "http://wordpress.example/export/1.2/, which is not a WordPress export's (http or "
       "https://wordpress.org/export/1.N/): nothing imported\n"},
      {"a feed, not an export", "import-wordpress",
       "<rss version=\"2.0\"><channel><item><link>https://x/</link></item></channel></rss>",
       ": not a WordPress export: no element is in its namespace (http or "
       "https://wordpress.org/export/1.N/)\n"},
      {"every comment deleted or unplaced", "import-disqus",
       std::string(kDisqusHead) +
           "<thread dsq:id=\"1\"><link>https://b.example/p/</link></thread>" +
           "<post dsq:id=\"1\"><isDeleted>true</isDeleted><thread dsq:id=\"1\"/></post>" +
           DisqusPost("2", "404", "", "lost") + "</disqus>",
       ": none of its 2 comments can be imported: 1 deleted, 1 of a thread the file does not "
       "hold\n"},
  };
  const std::string db = server_.DbPath();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Fixture("none.xml", c.text);
    for (bool dry : {true, false}) {
      std::vector<std::string> args = {c.command, file};
      if (dry) args.push_back("--dry-run");
      AdminRun r = Import(db, args);
      EXPECT_EQ(r.status, 1) << Describe(r);
      EXPECT_EQ(r.err, fmt::format("wrenfold-admin: {}: {}{}", c.command, file, c.want))
          << Describe(r);
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(std::filesystem::exists(db));
    }
  }
}

}  // namespace
}  // namespace e2e

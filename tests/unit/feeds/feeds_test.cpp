/*
 * Pins the text that the Atom feed code emits: XML escaping, ids made from URLs, query escaping
 * and parts of whole documents. The helper tests compare complete strings. The document tests
 * build a feed from posts held in memory and search it for fragments, so layout outside those
 * fragments is left open.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/feeds/atom.h"
#include "internal/models/time.h"

namespace {

TEST(FeedXML, EscapesMarkupAndDropsWhatXMLCannotHold) {
  struct Case {
    const char* name;
    // A std::string rather than a C string because one input holds a NUL as its second byte; it is
    // built with an explicit length of 8 so the bytes after the NUL survive.
    std::string in;
    std::string want;
  } cases[] = {
      {"markup", "<a href=\"x\">Tom & Jerry's</a>",
       "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&apos;s&lt;/a&gt;"},
      {"cdata end", "]]>", "]]&gt;"},
      {"tab and line feed kept", "a\tb\nc", "a\tb\nc"},
      {"carriage return as a reference", "a\r\nb", "a&#13;\nb"},
      {"controls dropped", std::string("a\x00\x01\x08\x0b\x0c\x1f\x7f", 8) + "b",
       "a\x7f"
       "b"},
      {"invalid UTF-8 dropped", "a\xff\xc3(b\xed\xa0\x80", "a(b"},
      {"non-characters dropped",
       "a\xef\xbf\xbe\xef\xbf\xbf"
       "b",
       "ab"},
      {"other text kept", "Café ☕ 𝄞 日本", "Café ☕ 𝄞 日本"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For the invalid UTF-8 case, 0xff goes, 0xc3 goes because "(" is no continuation byte, and ed
    // a0 80 goes because it encodes a surrogate, which leaves "a(b".
    EXPECT_EQ(feeds::EscapeXML(c.in), c.want);
  }
}

TEST(FeedIDs, AreNameBasedUUIDs) {
  // Python: uuid.uuid5(uuid.NAMESPACE_URL, "https://blog.example.com/api/micros/7").
  EXPECT_EQ(feeds::NameURN("https://blog.example.com/api/micros/7"),
            "urn:uuid:6ff99f43-20fa-56a4-bcad-c37340e2d5b1");
  EXPECT_NE(feeds::NameURN("https://blog.example.com/api/micros/8"),
            feeds::NameURN("https://blog.example.com/api/micros/7"));
}

TEST(FeedQuery, EscapesEverythingButUnreserved) {
  EXPECT_EQ(feeds::QueryEscape("hello-world_1.~"), "hello-world_1.~");
  // A space becomes %20 and not "+", and é becomes one escape for each of its two UTF-8 bytes.
  EXPECT_EQ(feeds::QueryEscape("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
}

TEST(FeedDocument, EmptyFeedHasAFixedUpdatedTime) {
  // With no entries there is no newest time to take, so the epoch stands in. The id "a&b" is
  // escaped by context: &amp; in the title, %26 in the link.
  const std::string doc = feeds::CommentsFeed({}, "https://blog.example.com", "a&b");
  EXPECT_NE(doc.find("<updated>1970-01-01T00:00:00Z</updated>"), std::string::npos) << doc;
  EXPECT_NE(doc.find("<title>Comments on a&amp;b</title>"), std::string::npos) << doc;
  EXPECT_NE(doc.find("href=\"https://blog.example.com/api/feed/comments.atom?post_id=a%26b\""),
            std::string::npos)
      << doc;
  EXPECT_EQ(doc.find("<entry>"), std::string::npos);
}

TEST(FeedDocument, FeedUpdatedIsTheNewestEntryAcrossOffsets) {
  models::MicroPost older;
  older.ID = 1;
  older.Content = "first line\nsecond line";
  older.CreatedAt = older.UpdatedAt = models::FromUnix(1700000000, 0, 8 * 3600);
  models::MicroPost newer = older;
  newer.ID = 2;
  // With no first line to use, the title falls back to the post's number.
  newer.Content = "";
  // Later as an instant, though its local clock reads earlier.
  newer.CreatedAt = newer.UpdatedAt = models::FromUnix(1700000060, 0, -5 * 3600);
  const std::string doc = feeds::MicrosFeed({older, newer}, "https://b.example", "");
  EXPECT_NE(doc.find("<feed xmlns=\"http://www.w3.org/2005/Atom\">\n  <id>" +
                     feeds::NameURN("https://b.example/api/feed/micros.atom") +
                     "</id>\n  <title>Micro-posts</title>\n  <updated>" +
                     models::FormatRFC3339(newer.UpdatedAt) + "</updated>"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find("<title>first line</title>"), std::string::npos) << doc;
  EXPECT_NE(doc.find("<title>Micro-post 2</title>"), std::string::npos) << doc;
}

}  // namespace

/*
 * Checks the values that caching of feeds rests on: date text, entity tags, and the modified time
 * that Versions keeps per feed key. The last test joins them: Of yields a document's tag and time,
 * HTTPDate writes that time as a client would send it back, and NotModified weighs it against the
 * current document. Times are passed in as seconds, so no clock is needed.
 */
#include "internal/feeds/validators.h"

#include <gtest/gtest.h>

namespace {

TEST(FeedValidators, HTTPDatesRoundTripAndOddFormsAreNothing) {
  EXPECT_EQ(feeds::HTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(feeds::HTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // 951782400 is 11016 whole days after the epoch, 29 February 2000, so a leap day is covered.
  for (int64_t t : {int64_t{0}, int64_t{784111777}, int64_t{951782400}, int64_t{4102444799}}) {
    EXPECT_EQ(feeds::ParseHTTPDate(feeds::HTTPDate(t)), t);
  }
  EXPECT_EQ(feeds::ParseHTTPDate("  Sun, 06 Nov 1994 08:49:37 GMT "), 784111777);
  // The day needs two digits, and 31 Feb gives nothing instead of rolling over into March.
  for (const char* bad : {"", "yesterday", "Sunday, 06-Nov-94 08:49:37 GMT",
                          "Sun Nov  6 08:49:37 1994", "Sun, 06 Nov 1994 08:49:37 UTC",
                          "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 31 Feb 1994 08:49:37 GMT",
                          "Sun, 06 Nox 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
                          "Sun, 06 Nov 19x4 08:49:37 GMT", "Sun, 06 Nov 1969 08:49:37 GMT"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(feeds::ParseHTTPDate(bad).has_value());
  }
}

TEST(FeedValidators, EntityTagIsStrongAndFollowsTheBytes) {
  const std::string a = feeds::EntityTag("<feed/>");
  // That is 32 characters between two quotes; a weak tag would start with W/ instead.
  EXPECT_EQ(a.size(), 34u);
  EXPECT_EQ(a.front(), '"');
  EXPECT_EQ(a, feeds::EntityTag("<feed/>"));
  EXPECT_NE(a, feeds::EntityTag("<feed />"));
}

TEST(FeedValidators, NoneMatchReadsListsWeakTagsAndStar) {
  const std::string tag = "\"abc\"";
  struct Case {
    const char* header;
    bool want;
  } cases[] = {
      {"\"abc\"", true}, {"W/\"abc\"", true}, {" \"x\" ,\t\"abc\" ", true},
      {"*", true},       {"\"abcd\"", false}, {"abc", false},
      {"", false},       {",,", false},       {"\"x\", W/\"y\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(feeds::NoneMatchNames(c.header, tag), c.want);
  }
}

// A new document never shares a time with the one before it, even within one second, so a
// client's If-Modified-Since never covers a newer document.
TEST(FeedValidators, EachNewDocumentGetsALaterTime) {
  feeds::Versions v;
  const auto a = v.Of("k", "one", 1000);
  EXPECT_EQ(a.modified, 1000);
  EXPECT_EQ(v.Of("k", "one", 1005).modified, 1000);
  // The first text already holds 1000, so this one gets 1001.
  const auto b = v.Of("k", "two", 1000);
  EXPECT_EQ(b.modified, 1001);
  EXPECT_FALSE(feeds::NotModified(std::nullopt, feeds::HTTPDate(a.modified), b));
  EXPECT_TRUE(feeds::NotModified(std::nullopt, feeds::HTTPDate(b.modified), b));
  // Returning to the old text counts as a new document: 1002, not its earlier 1000.
  EXPECT_EQ(v.Of("k", "one", 1002).modified, 1002);
  // Feeds are apart.
  EXPECT_EQ(v.Of("other", "two", 1000).modified, 1000);
  // If-None-Match decides alone when sent.
  EXPECT_FALSE(feeds::NotModified("\"nope\"", feeds::HTTPDate(b.modified), b));
  EXPECT_TRUE(feeds::NotModified(b.etag, "bad date", b));
}

}  // namespace

/*
 * Checks the conversion of HTML to plain text against tables of input and expected output, one
 * table for each of the two whitespace modes. With collapsing, blanks and line ends in the source
 * shrink to one blank and line breaks come from the tags. With keeping, line ends in the text
 * itself count as breaks too. Both tests walk their table with the same loop, and the rows share
 * no state.
 */
#include "internal/text/html.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using text::HtmlToText;
using text::Whitespace;

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

// Neighbouring breaks merge and do not add up: in "<p>a</p> <p> b</p>" the closing and opening
// tags and the blanks between them leave one blank line. The row for control characters splits its
// literal before the b, because \x7fb would be read as a single hexadecimal escape.
TEST(HtmlToText, CollapsedHtmlReadsAsABrowserShowsIt) {
  const Case cases[] = {
      {"plain text", "hello", "hello"},
      {"paragraphs are separated by one blank line", "<p>one</p><p>two</p>", "one\n\ntwo"},
      {"br is a line break, two are a blank line", "a<br>b<br/><br />c", "a\nb\n\nc"},
      {"no breaks at the edges", "<p><br>a</p><p></p><br>", "a"},
      {"source line ends and blanks are one blank", "<p>a\n  b\t\tc</p>\n\n<p>d</p>", "a b c\n\nd"},
      {"blank after a break is dropped", "<p>a</p> <p> b</p>", "a\n\nb"},
      {"tags dropped, inline text kept", "<b>bold</b> and <i>it</i><span>al</span>",
       "bold and ital"},
      {"named, decimal and hex references", "&amp; &lt;&gt; &quot;&#39; &#x1F600; &hellip;",
       "& <> \"' \xF0\x9F\x98\x80 \xE2\x80\xA6"},
      {"unknown or unterminated reference stays", "&bogus; & &amp", "&bogus; & &amp"},
      {"reference to nothing readable", "&#0;&#xD800;", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a lone < is text", "I <3 this, 1 < 2", "I <3 this, 1 < 2"},
      {"script and style vanish with their content",
       "a<script>alert('<p>x</p>')</script>b<STYLE>p{}</STYLE>c", "abc"},
      {"comments and declarations vanish", "a<!-- <p>hidden</p> -->b<!DOCTYPE html>c", "abc"},
      {"link text kept, address added when not shown",
       "<a href=\"https://example.com/x?a=1&amp;b=2\" rel=\"nofollow\">this post</a>",
       "this post (https://example.com/x?a=1&b=2)"},
      {"link that shows its address is not repeated",
       "<a href='https://example.com/'>https://example.com/</a>", "https://example.com/"},
      {"non-http link adds nothing", "<a href=\"javascript:alert(1)\">x</a>", "x"},
      {"list items on lines of their own", "<ul><li>one</li><li>two</li></ul>after",
       "one\ntwo\n\nafter"},
      {"pre keeps its line ends", "<pre>a\n  b</pre>", "a\n  b"},
      {"a tag left open runs to the end", "a<b class=\"x", "a"},
      {"attribute holding >", "<a title=\"a>b\" href=\"http://h/\">t</a>", "t (http://h/)"},
      {"control characters dropped",
       "a\x01\x7f"
       "b",
       "ab"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HtmlToText(c.in, Whitespace::kCollapse), c.want);
  }
}

// Trailing blanks must go before line ends are counted. Otherwise the middle line of "a  \n \t
// \nb" would not count as empty. Five line ends in a row still give one blank line, so the text
// b\n\n\n\n\nc comes out as b\n\nc.
TEST(HtmlToText, KeptWhitespaceKeepsTheTextsOwnLines) {
  const Case cases[] = {
      {"line ends stay", "one\ntwo", "one\ntwo"},
      {"a blank line stays, more become one", "a\n\nb\n\n\n\n\nc", "a\n\nb\n\nc"},
      {"CR LF and lone CR are line ends", "a\r\nb\rc", "a\nb\nc"},
      {"lines lose trailing blanks, blank-only lines count as empty", "a  \n \t \nb", "a\n\nb"},
      {"leading and trailing line ends go", "\n\n a\n\n", "a"},
      {"tags still become breaks", "a<p>b</p>c", "a\n\nb\n\nc"},
      {"indentation inside a line stays", "a\n  b", "a\n  b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HtmlToText(c.in, Whitespace::kKeep), c.want);
  }
}

}  // namespace

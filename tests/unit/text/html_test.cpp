/*
 * Feeds HTML fragments to HtmlToText and compares the returned text byte for byte. The first test
 * runs its table with kCollapse, the second with kKeep, and the third takes the mode from each row
 * because some of its rows show the same markup under both. Every table is walked by a loop in
 * which SCOPED_TRACE puts the row's name into a failure message, and EXPECT_EQ lets the later rows
 * run after a failed one. The last test builds its large inputs in code instead of listing them.
 */
#include "internal/text/html.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using text::HtmlToText;
using text::Whitespace;

// A row for the two tables that run in a single whitespace mode. The strings are built from
// literals, so a NUL byte inside one would end it early; a row that needs NUL has to pass a length
// as well.
struct Case {
  const char* name;
  std::string in;
  std::string want;
};

// Breaks show up only between pieces of text. One br gives one line end and two give a blank line,
// yet "<p><br>a</p><p></p><br>" gives just "a", because the breaks before and after it have no
// text to separate.
TEST(HtmlToText, CollapsedHtmlReadsAsABrowserShowsIt) {
  // The control character row splits its literal after \x7f on purpose: a hex escape takes every
  // hex digit that follows, so an adjoining b would become part of the number. In the link rows
  // the address is compared after its references are decoded, which is why &amp; comes out as a
  // plain & inside the parentheses.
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
      {"list items on lines of their own, with a marker", "<ul><li>one</li><li>two</li></ul>after",
       "- one\n- two\n\nafter"},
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

// Keeping whitespace applies to line ends, not to blanks. In "a\n  b\t\tc  d" the line end stays,
// the two blanks after it go, and each later run shrinks to one blank, giving "a\nb c d".
TEST(HtmlToText, KeptWhitespaceKeepsTheTextsOwnLines) {
  // At most two line ends in a row survive: the five between b and c come out as two. CR LF counts
  // as one, so "a\r\nb\rc" has two line ends and not three. A line of blanks counts as empty, so
  // it still separates paragraphs.
  const Case cases[] = {
      {"line ends stay", "one\ntwo", "one\ntwo"},
      {"a blank line stays, more become one", "a\n\nb\n\n\n\n\nc", "a\n\nb\n\nc"},
      {"CR LF and lone CR are line ends", "a\r\nb\rc", "a\nb\nc"},
      {"lines lose trailing blanks, blank-only lines count as empty", "a  \n \t \nb", "a\n\nb"},
      {"leading and trailing line ends go", "\n\n a\n\n", "a"},
      {"tags still become breaks", "a<p>b</p>c", "a\n\nb\n\nc"},
      {"blanks and tabs collapse as a browser shows them", "a\n  b\t\tc  d", "a\nb c d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HtmlToText(c.in, Whitespace::kKeep), c.want);
  }
}

// Each input here once gave a wrong or broken text.
TEST(HtmlToText, FoundFaultsStayFixed) {
  // Carries its own mode, unlike Case, so that pairs such as the two rows on referenced line ends
  // can sit together: &#10; reads as a blank under kCollapse and as a line end under kKeep.
  struct Found {
    const char* name;
    Whitespace whitespace;
    std::string in;
    std::string want;
  };
  // Dropping a tag can bring a < next to a letter, and the text would then read as a tag again. A
  // blank is expected between them: "<<b>script>" gives "< script>". A < written as &lt; gets no
  // blank. For links, text that is a shortened form of the address is replaced by the full
  // address, while "more..." stays as text with the address after it, although the address also
  // ends in "more". A blank that ends the link's text moves behind the added address.
  const Found cases[] = {
      {"blanks before a link whose text opens a block", Whitespace::kKeep,
       "Hi\n\t\t\t\t<a href=\"https://x.example/\"><div>x</div></a>",
       "Hi\n\nx (https://x.example/)"},
      {"referenced blanks before a link whose text opens a paragraph", Whitespace::kCollapse,
       "a&#32;&#32;&#32;&#32;<a href=\"https://x.example/\"><p>b</a>",
       "a\n\nb (https://x.example/)"},
      {"a tag split by tags does not come back", Whitespace::kCollapse,
       "<<b>script>alert(1)<</b>/script>", "< script>alert(1)< /script>"},
      {"a closing tag split by a tag", Whitespace::kCollapse, "</<i>b>", "</ b>"},
      {"a control character between < and a letter", Whitespace::kCollapse,
       "<\x01"
       "b>",
       "< b>"},
      {"a written &lt; stays text", Whitespace::kCollapse, "&lt;script&gt;", "<script>"},
      {"line ends and tabs inside an address", Whitespace::kCollapse,
       "<a href=\"https://x.example/a&#10;b\n\tc\">here</a>", "here (https://x.example/abc)"},
      {"blanks inside an address", Whitespace::kCollapse,
       "<a href=\" https://x.example/a b \">here</a>", "here (https://x.example/a%20b)"},
      {"a referenced line end is a blank when blanks collapse", Whitespace::kCollapse,
       "a&#10;&#10;&#10;b&#9;&#9;c", "a b c"},
      {"a referenced line end is a line end when they are kept", Whitespace::kKeep,
       "a&#10;&#10;&#10;&#10;b&#13;&#10;c", "a\n\nb\nc"},
      {"tabs of the source", Whitespace::kKeep, "a\t\tb\n\tc", "a b\nc"},
      {"tabs inside pre", Whitespace::kCollapse, "<pre>a\tb</pre>", "a    b"},
      {"an image by its alt text", Whitespace::kCollapse,
       "look <img src=\"https://x.example/c.png\" alt=\"a cat\"> here", "look a cat here"},
      {"an image without alt text by its address", Whitespace::kCollapse,
       "look<img src=\"https://x.example/c.png\">here", "look https://x.example/c.png here"},
      {"an image without a web address vanishes", Whitespace::kCollapse,
       "a<img src=\"data:image/png;base64,AAAA\">b", "ab"},
      {"an alt text that would open a tag", Whitespace::kCollapse, "<img alt=\"<b>\">", "< b>"},
      {"an image as a link's text", Whitespace::kCollapse,
       "<a href=\"https://x.example/big.png\"><img src=\"https://x.example/big.png\"></a>",
       "https://x.example/big.png"},
      {"numbered list items", Whitespace::kCollapse, "<ol><li>one<li>two</ol><ul><li>dot</ul>",
       "1. one\n2. two\n\n- dot"},
      {"a link whose text is its address cut short", Whitespace::kCollapse,
       "<a href=\"https://upload.example.org/wiki/b/b8/Long_name.jpg\">"
       "upload.example.org/\xE2\x80\xA6/b/b8/...</a>",
       "https://upload.example.org/wiki/b/b8/Long_name.jpg"},
      {"a link whose text is its address cut at both ends", Whitespace::kCollapse,
       "<a href=\"https://upload.example.org/wiki/b/b8/Long_name.jpg\">\xE2\x80\xA6/b/b8/...</a>",
       "https://upload.example.org/wiki/b/b8/Long_name.jpg"},
      {"an ellipsis alone is a text", Whitespace::kCollapse,
       "<a href=\"https://x.example/more\">more...</a>", "more... (https://x.example/more)"},
      {"a cut that does not match the address is a text", Whitespace::kCollapse,
       "<a href=\"https://x.example/long/path\">https://y.example/...</a>",
       "https://y.example/... (https://x.example/long/path)"},
      {"a link showing its address without the scheme", Whitespace::kCollapse,
       "<a href=\"https://www.x.example/p/\">x.example/p</a>", "x.example/p"},
      {"a link without text shows its address", Whitespace::kCollapse,
       "see<a href=\"https://x.example/\"></a>now", "see https://x.example/ now"},
      {"a link left open gets its address", Whitespace::kCollapse,
       "<a href=\"https://x.example/\">open", "open (https://x.example/)"},
      {"nested links each get their address once", Whitespace::kCollapse,
       "<a href=\"https://a.example/\">a<a href=\"https://b.example/\">b</a></a>",
       "a (https://a.example/) b (https://b.example/)"},
      {"invalid UTF-8 is replaced", Whitespace::kCollapse, "a\xC3(\xFF",
       "a\xEF\xBF\xBD(\xEF\xBF\xBD"},
      {"nbsp runs are one blank", Whitespace::kCollapse, "a&nbsp;&nbsp; &nbsp;b", "a b"},
      {"a blank at the end of a link text stays after the address", Whitespace::kCollapse,
       "<a href=\"https://x.example/\">x </a>y", "x (https://x.example/) y"},
  };
  for (const Found& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HtmlToText(c.in, c.whitespace), c.want);
  }
}

// Inputs that once took time growing with the square of their size. The bound is generous
// (the work is a few passes over the text), and counts nothing but that the call returns.
TEST(HtmlToText, LongRunsOfMarkupConvert) {
  // 1,048,576 ampersands, none of which begins a complete reference, so the output has to equal
  // the input.
  const std::string amps(1 << 20, '&');
  EXPECT_EQ(HtmlToText(amps, Whitespace::kCollapse), amps);
  std::string scripts;
  // Each script element vanishes with its content, so 50,000 of them leave only the final "end".
  for (int i = 0; i < 50000; ++i) scripts += "<script>x</script>";
  EXPECT_EQ(HtmlToText(scripts + "end", Whitespace::kCollapse), "end");
  std::string links;
  // None of these 200 links is closed, and each address holds 2,000 letters a before its b. The
  // text that follows is 4,000 letters a, so comparing the two finds long partial matches that
  // fail only at the b.
  for (int i = 0; i < 200; ++i) links += "<a href=\"https://x/" + std::string(2000, 'a') + "b\">";
  links += std::string(4000, 'a');
  // Checks only that some text came back; the exact layout of 200 nested addresses is not pinned
  // here.
  EXPECT_FALSE(HtmlToText(links, Whitespace::kCollapse).empty());
}

}  // namespace

/*
 * Checks the two ways of turning a comment's Markdown into output: RenderMarkdown writes HTML, and
 * MarkdownPlainText writes text without markup. The table tests compare whole results, so
 * attribute order and the line ends after blocks count as well. One table covers ordinary markup
 * and another covers input that tries to bring in markup or addresses of its own. The large inputs
 * are built in code and checked mostly by what the result must or must not contain.
 */
#include "internal/text/markdown.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using text::MarkdownPlainText;
using text::RenderMarkdown;

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

// Headings move down three levels and stop at h6: "# one" becomes h4, "### three" becomes h6, and
// "###### six" would be level nine but stays at h6. A blank line between list items makes the list
// loose, which puts each item's text in a paragraph.
TEST(RenderMarkdown, WritesTheCommonMarkup) {
  const Case cases[] = {
      {"paragraph", "hello *you* and **me**",
       "<p>hello <em>you</em> and <strong>me</strong></p>\n"},
      {"inline code is escaped", "`a < b`", "<p><code>a &lt; b</code></p>\n"},
      {"fenced code keeps its text", "```cpp\nint x = 1 < 2;\n```",
       "<pre><code>int x = 1 &lt; 2;\n</code></pre>\n"},
      {"tight list", "- one\n- two", "<ul>\n<li>one</li>\n<li>two</li>\n</ul>\n"},
      {"ordered list keeps its start", "3. c\n4. d",
       "<ol start=\"3\">\n<li>c</li>\n<li>d</li>\n</ol>\n"},
      {"loose list has paragraphs", "- a\n\n- b",
       "<ul>\n<li><p>a</p>\n</li>\n<li><p>b</p>\n</li>\n</ul>\n"},
      {"quote", "> said", "<blockquote>\n<p>said</p>\n</blockquote>\n"},
      {"headings are demoted", "# one\n### three\n###### six",
       "<h4>one</h4>\n<h6>three</h6>\n<h6>six</h6>\n"},
      {"hard break", "a  \nb", "<p>a<br />\nb</p>\n"},
      {"link", "[site](https://example.com/a?b=1&c=2)",
       "<p><a href=\"https://example.com/a?b=1&amp;c=2\" rel=\"nofollow ugc noopener\">site</a>"
       "</p>\n"},
      {"mailto link", "<mailto:me@example.com>",
       "<p><a href=\"mailto:me@example.com\" rel=\"nofollow ugc noopener\">mailto:me@example.com"
       "</a></p>\n"},
      {"title is escaped", "[t](http://x.test \"a\\\"b\")",
       "<p><a href=\"http://x.test\" rel=\"nofollow ugc noopener\" title=\"a&quot;b\">t</a></p>\n"},
      {"image is a link to the picture", "![a cat](https://img.test/cat.png)",
       "<p><a href=\"https://img.test/cat.png\" rel=\"nofollow ugc noopener\">a cat</a></p>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenderMarkdown(c.in), c.want);
  }
}

// Nothing a commenter types may become markup of its own, an attribute or a script address.
TEST(RenderMarkdown, HostileInputIsInert) {
  // A link with a refused address keeps its text and loses its a element. References in an address
  // are decoded before the scheme is judged, so "&#106;avascript:" is refused like the plain
  // spelling. A reference in text is decoded once and escaped again: "&amp;lt;" is read as "&lt;"
  // and written back as "&amp;lt;", so it never turns into a bare <.
  const Case cases[] = {
      {"script block", "<script>alert(1)</script>",
       "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>\n"},
      {"inline html", "a <img src=x onerror=alert(1)> b",
       "<p>a &lt;img src=x onerror=alert(1)&gt; b</p>\n"},
      {"javascript link", "[x](javascript:alert(1))", "<p>x</p>\n"},
      {"upper-case scheme", "[x](JaVaScRiPt:alert(1))", "<p>x</p>\n"},
      {"entity-encoded scheme", "[x](&#106;avascript:alert(1))", "<p>x</p>\n"},
      {"escaped colon", "[x](javascript&#58;alert(1))", "<p>x</p>\n"},
      {"data address", "[x](data:text/html;base64,PHNjcmlwdD4=)", "<p>x</p>\n"},
      {"vbscript autolink", "<vbscript:msgbox>", "<p>vbscript:msgbox</p>\n"},
      {"relative address", "[x](/admin)", "<p>x</p>\n"},
      {"javascript image", "![pic](javascript:alert(1))", "<p>pic</p>\n"},
      {"quote breaks out of the attribute", "[x](<https://a.test/\"onmouseover=alert(1)>)",
       "<p><a href=\"https://a.test/%22onmouseover=alert(1)\" rel=\"nofollow ugc noopener\">x</a>"
       "</p>\n"},
      {"entities stay text", "&lt;script&gt; &amp;lt;", "<p>&lt;script&gt; &amp;lt;</p>\n"},
      {"link inside an image is text", "![a [b](https://b.test)](https://a.test)",
       "<p><a href=\"https://a.test\" rel=\"nofollow ugc noopener\">a b</a></p>\n"},
      {"html comment", "<!-- x --> y", "<p>&lt;!-- x --&gt; y</p>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenderMarkdown(c.in), c.want);
  }
}

TEST(RenderMarkdown, PathologicalInputRendersWhole) {
  {
    SCOPED_TRACE("10,000 nested quotes");
    // Every > opens one more quote level, so the count below must match the 10,000 characters
    // typed; a limit on nesting would show up as a smaller number.
    const std::string html = RenderMarkdown(std::string(10000, '>') + " deep");
    size_t opened = 0;
    // Searching again from at + 1 steps past the tag just counted; starting at the same position
    // would find it forever.
    for (size_t at = html.find("<blockquote>"); at != std::string::npos;
         at = html.find("<blockquote>", at + 1)) {
      ++opened;
    }
    EXPECT_EQ(opened, 10000u);
    EXPECT_NE(html.find("<p>deep</p>"), std::string::npos);
  }
  {
    SCOPED_TRACE("1 MB of backticks: one fence");
    // The whole line opens a fence that nothing closes. An unclosed fence runs to the end of the
    // document, and there is nothing after it, so the code element is empty.
    EXPECT_EQ(RenderMarkdown(std::string(1 << 20, '`')), "<pre><code></code></pre>\n");
  }
  {
    // Runs of every length, none closed: the case that is quadratic in a naive scanner.
    SCOPED_TRACE("1 MB of backtick runs");
    // The leading "x " makes this a paragraph rather than a line that starts with backticks.
    std::string s = "x ";
    // Lengths 1, 2, 3 and so on reach 1 MB after 1,447 runs. A code span closes only at a run of
    // equal length, and each length occurs once, so no code element may appear.
    for (size_t run = 1; s.size() < (1u << 20); ++run) s += std::string(run, '`') + " ";
    const std::string html = RenderMarkdown(s);
    EXPECT_TRUE(html.starts_with("<p>x `")) << html.substr(0, 20);
    EXPECT_EQ(html.find("<code>"), std::string::npos);
  }
  {
    SCOPED_TRACE("deeply nested emphasis and brackets");
    std::string s;
    // No bracket is ever closed, so none of the 20,000 may become a link.
    for (int i = 0; i < 20000; ++i) s += "*[";
    const std::string html = RenderMarkdown(s);
    EXPECT_EQ(html.find("<a"), std::string::npos);
    EXPECT_EQ(html.find("<script"), std::string::npos);
  }
  {
    SCOPED_TRACE("10,000 nested list items");
    std::string s;
    // Each item is indented two blanks more than the one before, the width of its "- " marker,
    // which places it inside that item. The indents add up to about 100 MB of input.
    for (int i = 0; i < 10000; ++i) s += std::string(static_cast<size_t>(i) * 2, ' ') + "- x\n";
    EXPECT_FALSE(RenderMarkdown(s).empty());
  }
}

// The result is plain text and not HTML: "<b>x</b>" comes back unescaped, so it needs escaping
// before it goes into a page. A link's address follows its text in angle brackets.
TEST(MarkdownPlainText, DropsMarkupAndKeepsAddresses) {
  const Case cases[] = {
      {"emphasis", "*a* **b** `c`", "a b c"},
      {"paragraphs", "one\n\ntwo", "one\n\ntwo"},
      {"list", "- a\n- b", "- a\n- b"},
      {"link", "see [this](https://x.test)", "see this <https://x.test>"},
      {"raw html is shown as typed", "<b>x</b>", "<b>x</b>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MarkdownPlainText(c.in), c.want);
  }
}

}  // namespace

/*
 * Covers a search from typed query to displayed result: SearchWords splits and checks the query,
 * FtsQuery turns words into a full-text expression, and SearchSnippet cuts and marks a text for
 * display. Each step is tested on its own with hand-written words. SearchWords returns either the
 * words or an error message, and both sides are compared exactly.
 */
#include "internal/text/search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using text::FtsQuery;
using text::SearchSnippet;
using text::SearchWords;

using Words = std::vector<std::string>;

// Words keep their letter case and repeat nothing of the syntax, so NEAR comes out as an ordinary
// word.
TEST(SearchWords, SyntaxCharactersOnlySeparateWords) {
  struct Case {
    std::string in;
    Words want;
  };
  const Case cases[] = {
      {"", {}},
      {"\"*()-^:{}+", {}},
      {"NEAR(a b)", {"NEAR", "a", "b"}},
      {"col:word*", {"col", "word"}},
      {"\"unbalanced", {"unbalanced"}},
      {"tab\there\x01nul", {"tab", "here", "nul"}},
      {"für café 日本語", {"für", "café", "日本語"}},
      {"a\xE2\x80\x94"
       "b",
       {"a\xE2\x80\x94"
        "b"}},  // an em dash is not ASCII: kept in the word
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = SearchWords(c.in);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

// Both limits are inclusive: 256 bytes and 8 words pass, as the last two checks show, and one more
// of either is refused. The length is counted in bytes, so accented letters use it up faster.
TEST(SearchWords, RefusesWhatItCannotSearchFor) {
  struct Case {
    std::string in, error;
  };
  const Case cases[] = {
      {std::string(257, 'a'), "q may hold at most 256 bytes"},
      {"caf\xC3", "q must be UTF-8 text"},
      {"\xED\xA0\x80", "q must be UTF-8 text"},  // a surrogate
      {"\xC0\xAF", "q must be UTF-8 text"},      // overlong
      {"1 2 3 4 5 6 7 8 9", "q may hold at most 8 words"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto got = SearchWords(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
  EXPECT_TRUE(SearchWords(std::string(256, 'a')).has_value());
  EXPECT_TRUE(SearchWords("1 2 3 4 5 6 7 8").has_value());
}

// Inside quotes NEAR is a word to find, not an operator. A quote within a word is doubled so that
// it cannot end the string, and the star after the closing quote asks for a prefix match.
TEST(FtsQuery, EveryWordIsAQuotedPrefix) {
  EXPECT_EQ(FtsQuery({"NEAR", "b"}), "\"NEAR\"* \"b\"*");
  EXPECT_EQ(FtsQuery({"a\"b"}), "\"a\"\"b\"*");
  EXPECT_EQ(FtsQuery({}), "");
}

TEST(SearchSnippet, LongTextsAreCutAroundTheFirstMatchOnCharacterBoundaries) {
  // Three-byte characters throughout: a cut inside one would leave broken UTF-8.
  std::string before, after;
  // The match starts after 100 characters and a blank. The 40 before it are 39 characters and that
  // blank; with needle, a blank and 113 more they make 160. Marks and ellipses are not counted.
  for (int i = 0; i < 100; ++i) before += "語";
  for (int i = 0; i < 300; ++i) after += "本";
  auto repeat = [](const std::string& c, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += c;
    return out;
  };
  // 40 characters before the match, 160 in all, a mark on the word whatever its case.
  EXPECT_EQ(SearchSnippet(before + " needle " + after, {"NEE"}),
            "…" + repeat("語", 39) + " <mark>needle</mark> " + repeat("本", 113) + "…");
}

// A match marks the whole word, so "bold" also marks "bolder". Letter case is ignored for ASCII
// only: "ärg" marks "ärger" but not "Ärger".
TEST(SearchSnippet, ShortTextsAreWholeAndEscaped) {
  struct Case {
    std::string content;
    Words words;
    std::string want;
  };
  const Case cases[] = {
      {"no match here", {"zzz"}, "no match here"},
      {"<b>Bold</b> & bolder",
       {"bold"},
       "&lt;b&gt;<mark>Bold</mark>&lt;/b&gt; &amp; <mark>bolder</mark>"},
      {"it's \"quoted\"", {"quo"}, "it&#39;s &quot;<mark>quoted</mark>&quot;"},
      {"Ärger und ärger", {"ärg"}, "Ärger und <mark>ärger</mark>"},
      {"bad \xFF byte", {"byte"}, "bad \xFF <mark>byte</mark>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(SearchSnippet(c.content, c.words), c.want);
  }
  // A match near the end of a text a little longer than the window shows its end whole.
  std::string text(200, 'a');
  // That makes 209 characters with the match at offset 206, so only the left side is cut and only
  // it gets an ellipsis.
  text += " tail end";
  const std::string s = SearchSnippet(text, {"end"});
  EXPECT_TRUE(s.ends_with("tail <mark>end</mark>")) << s;
  EXPECT_TRUE(s.starts_with("…a")) << s;
}

}  // namespace

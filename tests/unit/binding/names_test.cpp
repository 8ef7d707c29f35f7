/*
 * Checks three treatments of names on literals alone, so the tests share no state and can run in
 * any order. NameProblem judges one text as a login or as a nickname and answers a message or
 * nothing. FoldName and TwinKey reduce a text to a form in which two spellings of one name compare
 * equal, and TwinKey goes further than FoldName. Odd characters are spelled as UTF-8 bytes because
 * many of them cannot be seen in an editor.
 */
#include "internal/binding/names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using binding::NameKind;

TEST(NameProblem, RefusesWhatCouldPassForAnotherName) {
  const std::string blank = "name must not begin or end with a blank";
  const std::string invisible = "name must not contain invisible or format characters";
  const std::string lookalike =
      "name must not contain fullwidth forms or blanks other than the space";
  struct Case {
    std::string value;
    // The message expected for each kind, nullopt when the name is accepted. The two differ only
    // in the last three rows, where a nickname may hold what a login may not.
    std::optional<std::string> login, nickname;
  };
  // A literal is split where a letter from a to f follows an escape, or the letter would be read
  // as one more hex digit. A blank at either end wins over the fullwidth rule: a no-break space
  // before a login gives the blank message, one inside it the lookalike message.
  const Case cases[] = {
      {"alice", std::nullopt, std::nullopt},
      {"Alice Smith", std::nullopt, std::nullopt},
      {"\xe6\x9d\x8e\xe5\xb0\x8f\xe9\xbe\x99", std::nullopt, std::nullopt},  // CJK letters
      {"", std::nullopt, std::nullopt},
      {"alice ", blank, blank},
      {" alice", blank, blank},
      {"\xc2\xa0"
       "alice",
       blank, blank},                               // no-break space
      {"alice\xe3\x80\x80", blank, blank},          // ideographic space
      {"al\xe2\x80\x8bice", invisible, invisible},  // zero-width space
      {"al\xe2\x80\x8cice", invisible, invisible},  // zero-width non-joiner
      {"\xe2\x80\xae"
       "ecila",
       invisible, invisible},                       // right-to-left override
      {"al\xe2\x81\xa6ice", invisible, invisible},  // left-to-right isolate
      {"al\xef\xbb\xbfice", invisible, invisible},  // byte order mark
      {"al\xc2\xadice", invisible, invisible},      // soft hyphen
      {"ali\xcd\x8f"
       "ce",
       invisible, invisible},                           // combining grapheme joiner
      {"al\xe3\x85\xa4ice", invisible, invisible},      // Hangul filler
      {"al\xf3\xa0\x80\x81ice", invisible, invisible},  // tag character
      {"al\xef\xb8\x8fice", invisible, invisible},      // variation selector
      {"a\tb", invisible, invisible},
      {"a\nb", invisible, invisible},
      {"a\x7f"
       "b",
       invisible, invisible},
      {"a\xff"
       "b",
       invisible, invisible},                          // not UTF-8
      {"\xef\xbd\x81lice", lookalike, std::nullopt},   // fullwidth a
      {"alice\xef\xbc\x81", lookalike, std::nullopt},  // fullwidth !
      {"al\xc2\xa0ice", lookalike, std::nullopt},      // no-break space inside
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(binding::NameProblem("name", c.value, NameKind::kLogin), c.login);
    EXPECT_EQ(binding::NameProblem("name", c.value, NameKind::kNickname), c.nickname);
  }
}

TEST(FoldName, FoldsAsciiCaseAndFullwidthFormsOnly) {
  EXPECT_EQ(binding::FoldName("Case.Twin@Example.COM"), "case.twin@example.com");
  // Fullwidth A, d, m, i, n: each becomes its ASCII letter, and the A also loses its case.
  EXPECT_EQ(binding::FoldName("\xef\xbc\xa1\xef\xbd\x84\xef\xbd\x8d\xef\xbd\x89\xef\xbd\x8e"),
            "admin");
  EXPECT_EQ(binding::FoldName("\xc3\x89lodie"), "\xc3\x89lodie");  // as SQLite's lower() does
  // A broken byte must not fold to U+FFFD, or two different texts would count as one name.
  EXPECT_NE(binding::FoldName("a\xff"), binding::FoldName("a\xef\xbf\xbd"));
}

TEST(TwinKey, AlsoDropsInvisibleCharactersAndOddBlanks) {
  const std::string key = binding::TwinKey("admin");
  for (const char* twin :
       {"ADMIN", "Admin ", " admin", "ad\xe2\x80\x8bmin",
        "\xef\xbd\x81\xef\xbd\x84\xef\xbd\x8d\xef\xbd\x89\xef\xbd\x8e", "admin\xe3\x80\x80"}) {
    EXPECT_EQ(binding::TwinKey(twin), key) << twin;
  }
  // A no-break space inside a name becomes a plain space; it is not dropped like the blanks at the
  // ends.
  EXPECT_EQ(binding::TwinKey("a\xc2\xa0"
                             "b"),
            binding::TwinKey("a b"));
  EXPECT_NE(binding::TwinKey("admin2"), key);
}

}  // namespace

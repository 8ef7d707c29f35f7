/*
 * Checks that control characters are turned into visible escapes while other bytes pass through
 * unchanged.
 */
#include "internal/utils/log_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EscapeControl, ControlCharactersOnlyAreEscaped) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Backslashes are not doubled, so the escaped text cannot be turned back without ambiguity. The
  // NUL row gives its length because a plain literal would stop at the first NUL.
  const Case cases[] = {
      {"plain text", "post-1", "post-1"},
      {"line breaks and tab", "a\r\nb\tc", R"(a\r\nb\tc)"},
      {"terminal sequence", "\x1b[2J\x1b]0;title\x07", R"(\x1b[2J\x1b]0;title\x07)"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), R"(a\x00b\x7f)"},
      {"unit separator", "\x1f", R"(\x1f)"},
      {"quotes, backslashes and UTF-8 stay", "\"\\é中", "\"\\é中"},
      {"invalid UTF-8 stays", "\xff\xfe", "\xff\xfe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utils::EscapeControl(c.in), c.want);
  }
}

}  // namespace

/*
 * Checks the text helpers that decode percent escapes, parse decimals, read bearer headers and
 * extract URL hosts. Every test loops over a table of inputs and compares each result with an
 * optional, where nullopt means the input must be refused. Readers that differ only in a detail
 * share a row, so the difference shows side by side. A failed EXPECT_EQ does not stop the loop,
 * and SCOPED_TRACE tells which row it came from.
 */
#include "internal/text/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

using std::nullopt;

TEST(PercentDecode, PlusReadsAsBlankOnlyInQueries) {
  struct Case {
    std::string name, in;
    std::optional<std::string> want_path, want_query;  // nullopt: refused
  };
  // The NUL row gives its length of 4 explicitly, because building a string from the bare literal
  // would stop at the NUL and expect only three characters. Decoding is a single pass: "%2541"
  // turns %25 into a percent sign and leaves "41" as text, giving "%41" and not "A".
  const Case cases[] = {
      {"plain", "/a/b", "/a/b", "/a/b"},
      {"plus", "a+b", "a+b", "a b"},
      {"escaped plus stays a plus", "a%2Bb", "a+b", "a+b"},
      {"both hex cases", "%2f%2F%41", "//A", "//A"},
      {"escaped space and NUL", "a%20b%00", std::string("a b\0", 4), std::string("a b\0", 4)},
      {"escaped percent is not decoded again", "%2541", "%41", "%41"},
      {"empty", "", "", ""},
      {"lone percent", "%", nullopt, nullopt},
      {"one hex digit at the end", "ab%4", nullopt, nullopt},
      {"non-hex digit", "%4g", nullopt, nullopt},
      {"percent at the very end", "%41%", nullopt, nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts non-empty so that a decoder which appended to the output instead of replacing it
    // would fail. The second call reuses the same string for the same reason.
    std::string out = "left over";
    const bool path_ok = text::PercentDecode(c.in, out, text::Plus::kKept);
    // After a refusal only the return value counts; whatever is left in the output is not
    // compared.
    EXPECT_EQ(path_ok ? std::optional(out) : nullopt, c.want_path);
    const bool query_ok = text::PercentDecode(c.in, out, text::Plus::kBlank);
    EXPECT_EQ(query_ok ? std::optional(out) : nullopt, c.want_query);
  }
}

TEST(Decimal, SignsLimitsAndOverflowByReader) {
  constexpr int64_t kMin = INT64_MIN, kMax = INT64_MAX;
  struct Case {
    std::string in;
    std::optional<uint64_t> digits;
    std::optional<int64_t> int64, clamped;
  };
  // The rows around the limits separate the three readers. 9223372036854775808 is one past
  // INT64_MAX, so it fits the unsigned reader, is refused by ParseInt64 and is clamped to kMax.
  // One past UINT64_MAX is refused by ParseDigits yet still clamps. Clamping covers range only:
  // malformed text such as "1e3" or a lone sign stays nullopt.
  const Case cases[] = {
      {"0", 0, 0, 0},
      {"42", 42, 42, 42},
      {"007", 7, 7, 7},
      {"+5", nullopt, 5, 5},
      {"-5", nullopt, -5, -5},
      {"-0", nullopt, 0, 0},
      {"", nullopt, nullopt, nullopt},
      {"+", nullopt, nullopt, nullopt},
      {"-", nullopt, nullopt, nullopt},
      {"+-1", nullopt, nullopt, nullopt},
      {" 5", nullopt, nullopt, nullopt},
      {"5 ", nullopt, nullopt, nullopt},
      {"1e3", nullopt, nullopt, nullopt},
      {"1.0", nullopt, nullopt, nullopt},
      {"0x10", nullopt, nullopt, nullopt},
      {"9223372036854775807", 9223372036854775807u, kMax, kMax},
      {"9223372036854775808", 9223372036854775808u, nullopt, kMax},
      {"-9223372036854775808", nullopt, kMin, kMin},
      {"-9223372036854775809", nullopt, nullopt, kMin},
      {"18446744073709551615", UINT64_MAX, nullopt, kMax},
      {"18446744073709551616", nullopt, nullopt, kMax},
      {"-99999999999999999999999", nullopt, nullopt, kMin},
  };
  for (const Case& c : cases) {
    // The quotes make empty input and leading or trailing blanks visible in a failure message.
    SCOPED_TRACE("\"" + c.in + "\"");
    EXPECT_EQ(text::ParseDigits(c.in), c.digits);
    EXPECT_EQ(text::ParseInt64(c.in), c.int64);
    EXPECT_EQ(text::ParseInt64Clamped(c.in), c.clamped);
  }
}

TEST(Bearer, OnlyTheNonEmptyReaderRefusesAnEmptyToken) {
  struct Case {
    std::string name, header;
    std::optional<std::string> token, non_empty;
  };
  const Case cases[] = {
      {"token", "Bearer abc.def", "abc.def", "abc.def"},
      {"empty token", "Bearer ", "", nullopt},
      {"second space belongs to the token", "Bearer  abc", " abc", " abc"},
      {"spaces inside the token", "Bearer a b", "a b", "a b"},
      {"scheme is case-sensitive", "bearer abc", nullopt, nullopt},
      {"tab is part of the word", "Bearer\tabc", nullopt, nullopt},
      {"no space", "Bearer", nullopt, nullopt},
      {"other scheme", "Basic abc", nullopt, nullopt},
      {"longer word", "Bearerx abc", nullopt, nullopt},
      {"empty header", "", nullopt, nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies the view into an owning string, keeping nullopt apart from an empty token, so both
    // sides of the comparison have the same type.
    auto text_of = [](std::optional<std::string_view> v) -> std::optional<std::string> {
      return v ? std::optional<std::string>(*v) : nullopt;
    };
    EXPECT_EQ(text_of(text::BearerToken(c.header)), c.token);
    EXPECT_EQ(text_of(text::NonEmptyBearerToken(c.header)), c.non_empty);
  }
}

// The host as a browser would load it, or nothing where a browser might read another.
TEST(WebURLHost, HostOfHttpLinksOnly) {
  struct Case {
    std::string url;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"https://Img.Example.COM/a.png", "img.example.com"},
      {"HTTP://a.example", "a.example"},
      {"http://a.example:", "a.example"},
      {"http://a.example:8080?x#y", "a.example"},
      {"https://u:p@a.example/", "a.example"},
      {"https://x@y@a.example/", "a.example"},
      {"https://a.example\\@b.example/", "a.example"},
      {"http://[::1]:80/", "[::1]"},
      {"http://[2001:DB8::1]/", "[2001:db8::1]"},
      {"http://[]/", nullopt},
      {"http://[::1/", nullopt},
      {"http://[::g]/", nullopt},
      {"http://[::1]x/", nullopt},
      {"http://a.example:80x/", nullopt},
      {"http:///a.example", nullopt},
      {"http://", nullopt},
      {"http:a.example", nullopt},
      {"ws://a.example", nullopt},
      {"http://a_b.example", nullopt},
      {"http://a%2eb", nullopt},
      {"http://a.example\x7f/", nullopt},
      {"http://a.example /", nullopt},
      {"http://\xc3\xa9.example/", nullopt},
      {"", nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(text::WebURLHost(c.url), c.host);
  }
}

}  // namespace

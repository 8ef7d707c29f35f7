/*
 * Checks the parsing of request parameters: query strings split into pairs, signed query integers,
 * path ids, and the paging limits built from them. Each table row is one input with its expected
 * result, and SCOPED_TRACE puts the row into a failure message. The parsers differ in how they
 * report bad text: ParseQueryInt answers 0 or the nearest limit, while ParsePathID answers
 * nullopt. ReadPagination takes a parsed QueryValues and replaces unusable numbers with defaults.
 */
#include "internal/binding/params.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

using binding::QueryValues;

TEST(QueryValues, ParsesPairs) {
  struct Case {
    const char* name;
    std::string raw;
    std::string key;
    std::optional<std::string> want;
  };
  // A pair that cannot be decoded is dropped as a whole, so a later pair with the same key can
  // supply the value: "page=%zz&page=5" gives "5". A raw semicolon drops its pair too, while %3B
  // is decoded to a plain character.
  const Case cases[] = {
      {"single", "page=2", "page", "2"},
      {"first value wins", "page=2&page=7", "page", "2"},
      {"absent", "page=2", "page_size", std::nullopt},
      {"empty query", "", "page", std::nullopt},
      {"present and empty", "page_size=&page=1", "page_size", ""},
      {"no equals sign", "flag&x=1", "flag", ""},
      {"split at the first equals sign", "a=b=c", "a", "b=c"},
      {"plus is a blank", "q=a+b", "q", "a b"},
      {"percent escapes", "q=%E4%B8%AD%2b%26", "q", "\xe4\xb8\xad+&"},
      {"escaped key", "%70age=3", "page", "3"},
      {"semicolon pair skipped", "page=1;x=2&page=3", "page", "3"},
      {"semicolon in value skipped", "page=1%3B;&page=4", "page", "4"},
      {"escaped semicolon kept", "q=%3B", "q", ";"},
      {"bad escape skips the pair", "page=%zz&page=5", "page", "5"},
      {"short escape at end", "page=%4", "page", std::nullopt},
      {"bad escape in key", "pa%g=1&page=6", "page", "6"},
      {"empty pairs", "&&page=8&", "page", "8"},
      {"empty key skipped", "=x&page=9", "", std::nullopt},
      {"case matters", "Page=1", "page", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QueryValues(c.raw).Get(c.key), c.want);
  }
}

TEST(QueryValues, QueryAndDefault) {
  const QueryValues q("page=&size=5");
  EXPECT_EQ(q.Query("page"), "");
  EXPECT_EQ(q.Query("missing"), "");
  // A key that is present but empty keeps its empty value; the default is used only when the key
  // is absent.
  EXPECT_EQ(q.DefaultQuery("page", "1"), "");
  EXPECT_EQ(q.DefaultQuery("size", "20"), "5");
  EXPECT_EQ(q.DefaultQuery("missing", "20"), "20");
}

TEST(ParseQueryInt, Table) {
  struct Case {
    std::string input;
    int64_t want;
  };
  // Digits beyond the int64_t range stop at the nearest limit, but any stray character makes the
  // whole text 0. That is why twenty nines give INT64_MAX and the same digits followed by "x" give
  // 0.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+3", 3},
      {"-3", -3},
      {"007", 7},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"+-1", 0},
      {"abc", 0},
      {" 1", 0},
      {"1 ", 0},
      {"1.0", 0},
      {"1e3", 0},
      {"1_000", 0},
      {"0x10", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MAX},
      {"99999999999999999999", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", INT64_MIN},
      {"-99999999999999999999", INT64_MIN},
      {"99999999999999999999x", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(binding::ParseQueryInt(c.input), c.want);
  }
}

TEST(ParsePathID, Table) {
  struct Case {
    std::string input;
    std::optional<uint32_t> want;
  };
  // Unlike ParseQueryInt, no sign is accepted and a value above 4294967295 is refused, not lowered
  // to the limit. Zero is a valid result here, distinct from nullopt.
  const Case cases[] = {
      {"7", 7},
      {"007", 7},
      {"0", 0},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1.0", std::nullopt},
      {" 1", std::nullopt},
      {"1a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(binding::ParsePathID(c.input), c.want);
  }
}

TEST(ReadPagination, FallsBackOutsideTheLimits) {
  struct Case {
    std::string raw;
    int64_t max;
    int64_t want_page;
    int64_t want_size;
  };
  // A size above the maximum returns to 20 and is not cut to the maximum: 101 with a maximum of
  // 100 gives 20. The page has no upper limit, so an overflowing number stays at INT64_MAX.
  const Case cases[] = {
      {"", 100, 1, 20},
      {"page=3&page_size=50", 100, 3, 50},
      {"page=abc&page_size=", 100, 1, 20},
      {"page=0&page_size=0", 100, 1, 20},
      {"page=-4&page_size=-1", 100, 1, 20},
      {"page_size=100", 100, 1, 100},
      {"page_size=101", 100, 1, 20},
      {"page_size=1", 50, 1, 1},
      {"page=2&page=7", 100, 2, 20},
      {"page=99999999999999999999", 100, INT64_MAX, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const binding::Pagination p = binding::ReadPagination(QueryValues(c.raw), c.max);
    EXPECT_EQ(p.page, c.want_page);
    EXPECT_EQ(p.page_size, c.want_size);
  }
}

TEST(Pagination, TotalPage) {
  struct Case {
    int64_t total;
    int64_t size;
    int64_t want;
  };
  // The division rounds up: 41 records at 20 a page need 3 pages, 40 need 2, and no records need
  // none.
  const Case cases[] = {{0, 20, 0}, {1, 20, 1}, {40, 20, 2}, {41, 20, 3}, {5, 1, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    binding::Pagination p;
    p.page_size = c.size;
    p.total = c.total;
    EXPECT_EQ(p.TotalPage(), c.want);
  }
}

}  // namespace

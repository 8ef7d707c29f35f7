// The heatmap counts its days itself from the stored creation times: each day it gives must
// be the day SQLite's DATE() gives, and the answer must be that of GROUP BY DATE(created_at)
// whatever the file holds.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/database/micros.h"
#include "internal/models/time.h"
#include "tests/unit/database/db_test_support.h"

namespace {

// SQLite's own DATE() of a text, on a connection of its own; "NULL" when it gives none.
class SqliteDate {
 public:
  SqliteDate() {
    sqlite3_open(":memory:", &db_);
    sqlite3_prepare_v2(db_, "SELECT DATE(?)", -1, &stmt_, nullptr);
  }
  ~SqliteDate() {
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }
  SqliteDate(const SqliteDate&) = delete;
  SqliteDate& operator=(const SqliteDate&) = delete;

  std::string operator()(const std::string& text) {
    sqlite3_reset(stmt_);
    sqlite3_bind_text(stmt_, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    std::string out = "NULL";
    if (sqlite3_step(stmt_) == SQLITE_ROW && sqlite3_column_type(stmt_, 0) != SQLITE_NULL) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, 0));
    }
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// The day StoredUtcDay gives, or nothing when it gives none.
std::optional<std::string> day(std::string_view text) {
  char out[10];
  if (!models::StoredUtcDay(text, out)) return std::nullopt;
  return std::string(out, sizeof out);
}

TEST(StoredUtcDay, GivesDatesDayOrNone) {
  SqliteDate date;
  const struct {
    const char* text;
    const char* expected;  // nullptr: left to DATE()
  } cases[] = {
      {"2024-05-01 09:30:15.25+08:00", "2024-05-01"},
      {"2024-05-01 07:30:15+08:00", "2024-04-30"},  // before 08:00 local: the day before in UTC
      {"2024-01-01 00:00:00+00:01", "2023-12-31"},  // across the year
      {"2024-12-31 23:00:00-01:00", "2025-01-01"},
      {"2024-02-28 20:00:00-05:00", "2024-02-29"},  // into a leap day
      {"2023-02-28 20:00:00-05:00", "2023-03-01"},
      {"2024-03-01 03:00:00+05:30", "2024-02-29"},
      {"2100-02-28 23:30:00-00:45", "2100-03-01"},  // 2100 is no leap year
      {"2024-06-30 10:00:00+14:00", "2024-06-29"},  // the widest offsets
      {"2024-06-30 10:00:00-14:00", "2024-07-01"},
      {"2024-06-30 10:00:00+14:59", "2024-06-29"},
      {"2024-06-30 10:00:00-00:00", "2024-06-30"},
      {"0001-01-01 00:00:00+00:00", "0001-01-01"},
      {"9999-12-31 23:59:59.123456789+00:00", "9999-12-31"},
      {"2024-01-01 23:59:59.998+00:00", "2024-01-01"},
      {"2024-01-01 23:59:59.9+00:00", "2024-01-01"},
      // Forms and values it leaves to DATE().
      {"2024-01-01 23:59:59.999+00:00", nullptr},  // the day's last millisecond
      {"2024-01-01 22:59:59.9999-01:00", nullptr},
      {"2024-01-01 10:00:00.+00:00", nullptr},
      {"2024-01-01 10:00:00.1234567890+00:00", nullptr},
      {"2024-01-01 10:00:00+15:00", nullptr},
      {"2024-01-01 10:00:00+0100", nullptr},
      {"2024-01-01 10:00:00 +01:00", nullptr},
      {"2024-01-01 10:00:00+01:00 ", nullptr},
      {"2024-01-01 10:00:00Z", nullptr},
      {"2024-01-01 10:00:00", nullptr},
      {"2024-01-01T10:00:00+00:00", nullptr},
      {"2024-01-01 10:00+00:00", nullptr},
      {"2024-01-01", nullptr},
      {"2024-02-30 10:00:00+00:00", nullptr},  // DATE() keeps the day as written
      {"2024-02-30 10:00:00+02:00", nullptr},  // and here moves it into March
      {"2024-13-01 10:00:00+00:00", nullptr},
      {"2024-01-01 24:00:00+00:00", nullptr},
      {"2024-01-01 10:60:00+00:00", nullptr},
      {"2024-01-01 10:00:60+00:00", nullptr},
      {"0000-06-01 10:00:00+00:00", nullptr},
      {"0001-01-01 00:00:00+01:00", nullptr},  // its UTC day lies in year 0
      {"9999-12-31 23:00:00-02:00", nullptr},  // and this one in year 10000
      {"+2024-01-01 10:00:00+00:00", nullptr},
      {"2024-01-01 1a:00:00+00:00", nullptr},
      {"now", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<std::string> got = day(c.text);
    if (c.expected == nullptr) {
      EXPECT_FALSE(got.has_value()) << *got;
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.expected);
    EXPECT_EQ(*got, date(c.text));
  }
}

// Times in the stored form over all years, offsets and fractions, and the same texts with one
// byte changed: wherever a day is given it is DATE()'s, and every stored-form time but the
// last millisecond of a UTC day gets one.
TEST(StoredUtcDay, AgreesWithDateOnRandomTimes) {
  SqliteDate date;
  std::mt19937_64 rng(20261221);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  constexpr int kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int given = 0;
  for (int i = 0; i < 20000; ++i) {
    const int year = i % 4 == 0 ? pick(1, 9999) : pick(1969, 2101);
    const int month = pick(1, 12);
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int days = month == 2 && !leap ? 28 : kDaysIn[month - 1];
    // Near midnight often, where the offset moves the day.
    const int hour = pick(0, 3) == 0 ? pick(0, 23) : (pick(0, 1) ? pick(0, 1) : pick(22, 23));
    char text[64];
    int n = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", year, month,
                          pick(1, days), hour, pick(0, 59), pick(0, 3) == 0 ? 59 : pick(0, 59));
    if (const int digits = pick(0, 9); digits > 0) {
      text[n++] = '.';
      const bool nines = pick(0, 3) == 0;
      for (int d = 0; d < digits; ++d)
        text[n++] = static_cast<char>('0' + (nines ? 9 : pick(0, 9)));
    }
    const int offset = pick(0, 3) == 0 ? 0 : pick(-14 * 60 - 59, 14 * 60 + 59);
    n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "%c%02d:%02d",
                       offset < 0 ? '-' : '+', std::abs(offset) / 60, std::abs(offset) % 60);
    const std::string stored(text, static_cast<size_t>(n));
    SCOPED_TRACE(stored);

    const std::optional<std::string> got = day(stored);
    const std::string expected = date(stored);
    if (got) {
      ++given;
      EXPECT_EQ(*got, expected);
    } else {
      // Only the last millisecond of a UTC day, and days outside the years 1 to 9999.
      const bool last_ms = stored.find(":59.999") != std::string::npos;
      const bool edge_year = expected.size() != 10 || expected.starts_with("0000");
      EXPECT_TRUE(last_ms || edge_year) << expected;
    }

    std::string changed = stored;
    changed[static_cast<size_t>(pick(0, n - 1))] = "0159+-: .T:Z9"[pick(0, 12)];
    if (const std::optional<std::string> other = day(changed)) {
      EXPECT_EQ(*other, date(changed)) << changed;
    }
  }
  EXPECT_GT(given, 15000);
}

class HeatmapDays : public dbtest::DatabaseTest {
 protected:
  void SetUp() override {
    dbtest::DatabaseTest::SetUp();
    handle_->SetStatementLog(false);
    author_ = NewUser("alice");
  }

  void Insert(const std::string& created_at_sql, int is_public = 1) {
    Raw("INSERT INTO micro_posts (created_at, updated_at, user_id, content, is_public) VALUES (" +
        created_at_sql + ", '2024-01-01 00:00:00+00:00', " + std::to_string(author_) + ", 'x', " +
        std::to_string(is_public) + ")");
  }

  // The heatmap through the data layer, as "day:count," texts ("NULL" for a NULL day), and
  // the statement-log entries it made.
  std::string Heatmap(int64_t year, std::string* log = nullptr) {
    handle_->SetStatementLog(log != nullptr);
    dbtest::StdoutCapture capture;
    std::string out;
    {
      const database::ReadTransaction read(session());
      auto entries = database::MicroHeatmap(session(), "", year);
      EXPECT_TRUE(entries.has_value());
      for (const auto& e : entries.value_or(std::vector<database::HeatmapEntry>{}))
        out += (e.Date.empty() ? "NULL" : e.Date) + ":" + std::to_string(e.Count) + ",";
    }
    if (log != nullptr) *log = capture.Take();
    handle_->SetStatementLog(false);
    return out;
  }

  // GROUP BY DATE(created_at) on a connection of its own, in the order of its days.
  std::string Grouped(int64_t year) {
    std::string sql =
        "SELECT DATE(created_at), count(*) FROM micro_posts WHERE is_public = 1 AND "
        "deleted_at IS NULL";
    if (year > 0) {
      sql += " AND created_at >= '" + std::to_string(year) +
             "-01-01 00:00:00+00:00' AND created_at < '" + std::to_string(year + 1) +
             "-01-01 00:00:00+00:00'";
    }
    std::string out;
    for (const auto& r : Raw(sql + " GROUP BY DATE(created_at) ORDER BY DATE(created_at)"))
      out += r[0] + ":" + r[1] + ",";
    return out;
  }

  uint64_t author_ = 0;
};

// Stored-form times around the edges of days and years are counted without the grouped
// statement; any row of another form makes the look-up fall back to it, with the same answer,
// also when the answer is kept.
TEST_F(HeatmapDays, CountsAsGroupByDateWhateverTheFileHolds) {
  for (const char* t :
       {"'2023-12-31 23:30:00-01:00'", "'2024-01-01 00:30:00+01:00'", "'2024-01-01 00:30:00+00:00'",
        "'2024-02-29 23:59:59.998-00:01'", "'2024-03-01 00:00:00.5+14:00'",
        "'2024-07-04 12:00:00+05:45'", "'2024-07-04 12:00:00+05:45'", "'2024-12-31 23:00:00-01:00'",
        "'2025-01-01 00:00:00+00:00'"}) {
    Insert(t);
  }
  Insert("'2024-05-05 10:00:00+00:00'", 0);  // not public
  Raw("UPDATE micro_posts SET deleted_at = '2024-06-01 00:00:00+00:00' WHERE id = 7");

  for (const int64_t year : {2024, 0}) {
    SCOPED_TRACE(year);
    std::string log;
    EXPECT_EQ(Heatmap(year, &log), Grouped(year));
    EXPECT_NE(log.find("SELECT created_at FROM micro_posts"), std::string::npos) << log;
    EXPECT_EQ(log.find("GROUP BY"), std::string::npos) << log;
  }

  // Rows whose day only DATE() knows; the year's bounds are texts, so each falls in 2024.
  const char* odd[] = {"'2024-01-01T10:00:00+00:00'",
                       "'2024-01-01 10:00:00Z'",
                       "'2024-02-30 10:00:00+02:00'",
                       "'2024-03-03 10:00:00'",
                       "'2024-04-04 23:59:59.9999-00:00'",
                       "'2024-05-05 10:00:00+15:00'",
                       "'2024-06-06'",
                       "CAST('2024-07-07 10:00:00+00:00' AS BLOB)",
                       "NULL",
                       "20240808",
                       "2460000.5"};
  for (const char* value : odd) {
    SCOPED_TRACE(value);
    Insert(value);
    for (const int64_t year : {2024, 0}) {
      SCOPED_TRACE(year);
      std::string log;
      const std::string first = Heatmap(year, &log);
      EXPECT_EQ(first, Grouped(year));
      EXPECT_EQ(Heatmap(year), first);  // the kept answer
    }
    Raw("DELETE FROM micro_posts WHERE id = (SELECT max(id) FROM micro_posts)");
  }
  EXPECT_EQ(Heatmap(0), Grouped(0));
}

// A row the days cannot be counted from sends the look-up to the grouped statement, and a
// repeat finds that out from the kept answer: the two entries are logged alike both times.
TEST_F(HeatmapDays, ARowOfAnotherFormRunsTheGroupedStatement) {
  Insert("'2024-03-03 10:00:00+00:00'");
  Insert("'2024-03-03T11:00:00+00:00'");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::string log;
    EXPECT_EQ(Heatmap(2024, &log), "2024-03-03:2,");
    const size_t times = log.find("SELECT created_at FROM micro_posts");
    const size_t grouped = log.find("GROUP BY DATE(created_at)");
    ASSERT_NE(times, std::string::npos) << log;
    ASSERT_NE(grouped, std::string::npos) << log;
    EXPECT_LT(times, grouped);
    EXPECT_NE(log.find("[rows:2]"), std::string::npos) << log;
    EXPECT_NE(log.find("[rows:1]"), std::string::npos) << log;
  }
}

}  // namespace

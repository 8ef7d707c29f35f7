/*
 * Checks how instants are written as text, read back, placed in a year and taken from the clock. A
 * Time carries seconds, nanoseconds and the offset it is shown in, so the same instant can print
 * as different dates. Parsing reports failure through the zero time, and the tests compare its RFC
 * 3339 text to detect that. The last test changes the TZ variable of the whole process and puts it
 * back before it checks anything.
 */
#include "internal/models/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using models::FormatLog;
using models::FormatRFC3339;
using models::FormatStored;
using models::FromUnix;
using models::ParseStored;
using models::Time;

constexpr int32_t kEast8 = 8 * 3600;
// 2024-05-01 01:30:15 UTC.
constexpr int64_t kMay1 = 1714527015;

TEST(Time, FormatsStoredRFC3339AndLogForms) {
  struct Case {
    const char* name;
    Time t;
    const char* stored;
    const char* rfc3339;
    const char* log;
  };
  // The offset moves the printed date: 01:30:15 UTC less five and a half hours is 20:00:15 on
  // April 30. The log form cuts the fraction to three digits and then trims zeros, so 400
  // nanoseconds become .000 and the point goes too. The zero time has its own log text, which is
  // not a real date.
  const Case cases[] = {
      {"fraction trimmed, east offset", FromUnix(kMay1, 250000000, kEast8),
       "2024-05-01 09:30:15.25+08:00", "2024-05-01T09:30:15.25+08:00", "2024-05-01 09:30:15.25"},
      {"no fraction, UTC", FromUnix(kMay1, 0, 0), "2024-05-01 01:30:15+00:00",
       "2024-05-01T01:30:15Z", "2024-05-01 01:30:15"},
      {"nine digits, west offset", FromUnix(kMay1, 123456789, -(5 * 3600 + 30 * 60)),
       "2024-04-30 20:00:15.123456789-05:30", "2024-04-30T20:00:15.123456789-05:30",
       "2024-04-30 20:00:15.123"},
      {"log keeps three digits and drops a bare point", FromUnix(kMay1, 400, 0),
       "2024-05-01 01:30:15.0000004+00:00", "2024-05-01T01:30:15.0000004Z", "2024-05-01 01:30:15"},
      {"zero time", Time{}, "0001-01-01 00:00:00+00:00", "0001-01-01T00:00:00Z",
       "0000-00-00 00:00:00"},
      {"leap day before 1970", FromUnix(-58017600, 0, 0), "1968-02-29 12:00:00+00:00",
       "1968-02-29T12:00:00Z", "1968-02-29 12:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatStored(c.t), c.stored);
    EXPECT_EQ(FormatRFC3339(c.t), c.rfc3339);
    EXPECT_EQ(FormatLog(c.t), c.log);
  }
}

TEST(Time, StoredTextRoundTripsWithItsOffset) {
  // The values sit at the edges of the format: one nanosecond needs all nine digits, 951782400 is
  // the leap day 2000-02-29 at midnight UTC, and the last has an offset of fourteen hours.
  const Time times[] = {FromUnix(kMay1, 250000000, kEast8), FromUnix(kMay1, 1, -3600),
                        FromUnix(951782400, 999999999, 0), FromUnix(0, 0, 14 * 3600)};
  for (const Time& t : times) {
    SCOPED_TRACE(FormatStored(t));
    EXPECT_EQ(ParseStored(FormatStored(t)), t);
  }
}

TEST(Time, ParsesEveryAcceptedFormAndRejectsTheRest) {
  struct Case {
    const char* input;
    const char* want;  // RFC 3339 of the result
  };
  // A missing offset reads as UTC and missing time parts as zero. An offset without seconds is
  // refused, as in "10:00+08:00", and so is an offset without its colon. Calendar checks matter
  // too: 2023-02-29 has the right shape but no such day exists.
  const Case cases[] = {
      {"2024-05-01 09:30:15.25+08:00", "2024-05-01T09:30:15.25+08:00"},
      {"2024-05-01T09:30:15.25+08:00", "2024-05-01T09:30:15.25+08:00"},
      {"2024-05-01 09:30:15-02:00", "2024-05-01T09:30:15-02:00"},
      {"2024-05-01T09:30:15.5Z", "2024-05-01T09:30:15.5Z"},
      {"2024-05-01 09:30:15+00:00Z", "2024-05-01T09:30:15Z"},
      {"2024-01-01 10:00:00", "2024-01-01T10:00:00Z"},
      {"2024-01-01T10:00:00.123", "2024-01-01T10:00:00.123Z"},
      {"2024-01-01 10:00", "2024-01-01T10:00:00Z"},
      {"2024-01-01T10:00", "2024-01-01T10:00:00Z"},
      {"2024-02-29", "2024-02-29T00:00:00Z"},
      {"2024-01-01Z", "2024-01-01T00:00:00Z"},
      // Fits none of the forms: the zero time.
      {"", "0001-01-01T00:00:00Z"},
      {"yesterday", "0001-01-01T00:00:00Z"},
      {"2024-1-01", "0001-01-01T00:00:00Z"},
      {"2023-02-29", "0001-01-01T00:00:00Z"},
      {"2024-13-01 00:00:00", "0001-01-01T00:00:00Z"},
      {"2024-01-01 24:00:00", "0001-01-01T00:00:00Z"},
      {"2024-01-01 10:00+08:00", "0001-01-01T00:00:00Z"},
      {"2024-01-01 10:00:00+0800", "0001-01-01T00:00:00Z"},
      {"2024-01-01 10:00:00.", "0001-01-01T00:00:00Z"},
      {"2024-01-01 10:00:00 extra", "0001-01-01T00:00:00Z"},
      {"2024-01-01_10:00:00", "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(FormatRFC3339(ParseStored(c.input)), c.want);
  }
  EXPECT_TRUE(ParseStored("not a time").IsZero());
}

// The year is read in the instant's own offset; January 1 is always at +00:00.
TEST(Time, YearsAndTheirStartInUTC) {
  struct Case {
    const char* name;
    Time t;
    int64_t want;
  };
  // The first two rows are the same instant, 23:30 UTC and 07:30 eight hours east, yet they give
  // 2023 and 2024. The third row is already 2025 in UTC but still counts as 2024.
  const Case cases[] = {
      {"new year's eve in UTC", ParseStored("2023-12-31 23:30:00+00:00"), 2023},
      {"already new year eight hours east", ParseStored("2024-01-01 07:30:00+08:00"), 2024},
      {"still old year west", ParseStored("2024-12-31 20:00:00-05:00"), 2024},
      {"leap day", ParseStored("2000-02-29 12:00:00+00:00"), 2000},
      {"zero time", Time{}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(models::YearOf(c.t), c.want);
  }
  EXPECT_EQ(FormatStored(models::StartOfYearUTC(2024)), "2024-01-01 00:00:00+00:00");
  EXPECT_EQ(FormatStored(models::StartOfYearUTC(1970)), "1970-01-01 00:00:00+00:00");
  EXPECT_EQ(FormatStored(models::StartOfYearUTC(1)), "0001-01-01 00:00:00+00:00");
  EXPECT_EQ(FormatStored(models::StartOfYearUTC(10000)), "10000-01-01 00:00:00+00:00");
}

TEST(Time, NowUsesTheLocalZoneOfTZ) {
  const char* old = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old != nullptr ? old : "";
  setenv("TZ", "UTC-8", 1);  // POSIX form: eight hours east
  tzset();
  const Time east = models::Now();
  // POSIX counts hours west of Greenwich as positive, so +3 gives an offset of -10800 seconds.
  setenv("TZ", "UTC+3", 1);
  tzset();
  const Time west = models::Now();
  // An unset TZ and an empty one mean different things to the C library, so the variable is
  // removed when it was not there before.
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Restoring the variable is not enough; tzset makes the C library read it again for the tests
  // that follow.
  tzset();

  EXPECT_EQ(east.offset_seconds, kEast8);
  EXPECT_EQ(west.offset_seconds, -3 * 3600);
  EXPECT_FALSE(east.IsZero());
  EXPECT_GE(east.nanos, 0);
  EXPECT_LT(east.nanos, 1000000000);
  EXPECT_EQ(FormatStored(east).substr(FormatStored(east).size() - 6), "+08:00");
}

}  // namespace

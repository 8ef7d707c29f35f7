/*
 * Checks the text forms of a time value, the parser for stored text, the year helpers and the
 * local clock. A time is an instant in Unix seconds plus nanoseconds and an offset, and the
 * printed date is the instant moved by that offset. Fixed strings pin the formats first. A second
 * formatter built on fmt and std::chrono then serves as the yardstick for edge cases and for 20000
 * random times.
 */
#include "internal/models/time.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

namespace {

using models::FormatLog;
using models::FormatRFC3339;
using models::FormatStored;
using models::FromUnix;
using models::ParseStored;
using models::Time;

// Offsets are in seconds and positive to the east, so this is 28800.
constexpr int32_t kEast8 = 8 * 3600;
// 2024-05-01 01:30:15 UTC.
constexpr int64_t kMay1 = 1714527015;

// The stored and RFC 3339 forms keep up to nine fraction digits, and the log form cuts to three
// and shows no offset. With 5:30 west, 01:30:15 UTC prints as 20:00:15 on the day before. The zero
// time is a special case in the log form alone, where it prints as all zeros.
TEST(Time, FormatsStoredRFC3339AndLogForms) {
  struct Case {
    const char* name;
    Time t;
    const char* stored;
    const char* rfc3339;
    const char* log;
  };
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

// The formatter as it was written with fmt, on an independent calendar, kept as the reference
// the hand-written one must match byte for byte.
namespace reference {

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

// Rounds towards negative infinity, where plain C++ division rounds towards zero. One second
// before 1970 gives floorDiv(-1, 86400) = -1, so it falls on the previous day at second 86399, not
// on day 0 with a negative time.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The calendar comes from std::chrono, not from the day arithmetic the formatter uses. Its
// years end at 32767, so whole 400-year cycles (146097 days each, the Gregorian period) move
// a far date into that range and are added back to the year afterwards.
Civil civil(int64_t local_seconds) {
  using namespace std::chrono;
  constexpr int64_t kCycleDays = 146097;
  int64_t day_count = floorDiv(local_seconds, 86400);
  // Thanks to the floored division the remainder is 0 to 86399, so the cast to unsigned cannot
  // wrap.
  const auto secs = static_cast<unsigned>(local_seconds - day_count * 86400);
  const int64_t cycles = floorDiv(day_count, kCycleDays);
  day_count -= cycles * kCycleDays;
  // The day count is now 0 to 146096, which means a year from 1970 to 2369. For 10000-01-01 the
  // day is 2932897: 20 cycles come off, day 10957 is left, which is 2000-01-01, and 20 * 400 years
  // go back on.
  const year_month_day ymd{sys_days{days{day_count}}};
  return {static_cast<int64_t>(static_cast<int>(ymd.year())) + 400 * cycles,
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          secs / 3600,
          secs / 60 % 60,
          secs % 60};
}

// Padding to nine digits keeps leading zeros in place before the cut, which truncates and does not
// round. 400 ns cut to three digits is "000"; stripping the zeros leaves nothing, so the point
// goes too.
std::string fraction(int32_t nanos, int digits) {
  if (nanos == 0) return "";
  std::string s = fmt::format("{:09d}", nanos).substr(0, static_cast<size_t>(digits));
  while (!s.empty() && s.back() == '0') s.pop_back();
  return s.empty() ? "" : "." + s;
}

// Pads the year to at least four characters, sign included: year -1 prints as -001, and year 10000
// simply takes five digits.
std::string dateTime(const Time& t, char sep) {
  const Civil c = civil(t.unix_seconds + t.offset_seconds);
  return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, sep,
                     c.hour, c.minute, c.second);
}

// The sign is read before the division drops the seconds. An offset of -3659 gives -01:00, and -30
// gives -00:00, still with its minus sign.
std::string offsetText(int32_t offset_seconds) {
  const char sign = offset_seconds < 0 ? '-' : '+';
  const int32_t minutes = std::abs(offset_seconds) / 60;
  return fmt::format("{}{:02d}:{:02d}", sign, minutes / 60, minutes % 60);
}

std::string stored(const Time& t) {
  return dateTime(t, ' ') + fraction(t.nanos, 9) + offsetText(t.offset_seconds);
}
// Z stands for any offset under a whole minute in either direction, because the division truncates
// towards zero. An offset of -30 seconds is therefore Z here but -00:00 in the stored form.
std::string rfc3339(const Time& t) {
  return dateTime(t, 'T') + fraction(t.nanos, 9) +
         (t.offset_seconds / 60 == 0 ? std::string("Z") : offsetText(t.offset_seconds));
}
std::string log(const Time& t) {
  if (t.IsZero()) return "0000-00-00 00:00:00";
  return dateTime(t, ' ') + fraction(t.nanos, 3);
}

}  // namespace reference

// Compares all three forms even when the first one differs, so a failure shows which of them are
// affected.
void expectSameAsReference(const Time& t) {
  EXPECT_EQ(FormatStored(t), reference::stored(t));
  EXPECT_EQ(FormatRFC3339(t), reference::rfc3339(t));
  EXPECT_EQ(FormatLog(t), reference::log(t));
}

TEST(Time, FormattersMatchTheFmtReference) {
  struct Case {
    const char* name;
    Time t;
  };
  // Rows sit on the edges of the arithmetic: years outside four digits, offsets with a seconds
  // part, nanoseconds out of range. In the new year row 1704067199 is 2023-12-31 23:59:59 UTC, and
  // one hour east makes it 2024-01-01 00:59:59.
  const Case cases[] = {
      {"zero time", Time{}},
      {"epoch", FromUnix(0, 0, 0)},
      {"one nanosecond", FromUnix(kMay1, 1, 0)},
      {"last nanosecond", FromUnix(kMay1, 999999999, 0)},
      {"fraction 0.1", FromUnix(kMay1, 100000000, 0)},
      {"fraction below a millisecond", FromUnix(kMay1, 999999, 0)},
      {"Nepal +05:45", FromUnix(kMay1, 5000000, 5 * 3600 + 45 * 60)},
      {"Marquesas -09:30", FromUnix(kMay1, 120000000, -(9 * 3600 + 30 * 60))},
      {"Chatham +12:45", FromUnix(kMay1, 0, 12 * 3600 + 45 * 60)},
      {"Kiribati +14:00", FromUnix(kMay1, 0, 14 * 3600)},
      {"offset of seconds east", FromUnix(kMay1, 0, 30)},
      {"offset of seconds west", FromUnix(kMay1, 0, -30)},
      {"offset with a seconds part", FromUnix(kMay1, 0, -(3600 + 59))},
      {"LMT-like +00:19:32", FromUnix(kMay1, 0, 19 * 60 + 32)},
      {"offset of 100 hours", FromUnix(kMay1, 0, 100 * 3600)},
      {"year 1", FromUnix(models::Time::kZeroUnixSeconds, 5, 0)},
      {"year 0", FromUnix(models::Time::kZeroUnixSeconds - 86400, 0, 0)},
      {"year -1", FromUnix(models::Time::kZeroUnixSeconds - 2 * 366 * 86400, 0, 0)},
      {"far in the past", FromUnix(-62135596800LL - 12346LL * 31556952LL, 0, 0)},
      {"year 9999 last second", FromUnix(253402300799, 0, 0)},
      {"year 10000", FromUnix(253402300800, 0, 0)},
      {"far in the future", FromUnix(3833727244800, 0, 0)},
      {"new year crossing by the offset", FromUnix(1704067199, 0, 3600)},
      {"nanos below range", FromUnix(kMay1, -5, 0)},
      {"nanos above range", FromUnix(kMay1, 1234567890, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectSameAsReference(c.t);
  }
  // A fixed seed makes a failing run repeatable with the same build.
  std::mt19937_64 rng(20261220);
  // Runs from about year -248 to about year 11476, so both ends of the four-digit years are
  // crossed.
  std::uniform_int_distribution<int64_t> seconds(-70000000000LL, 300000000000LL);
  std::uniform_int_distribution<int32_t> nanos(0, 999999999);
  std::uniform_int_distribution<int32_t> offset(-18 * 3600, 18 * 3600);
  for (int i = 0; i < 20000; ++i) {
    // Every third time has no fraction, a case that a random draw of nanoseconds would hardly ever
    // produce.
    const Time t = FromUnix(seconds(rng), i % 3 == 0 ? 0 : nanos(rng), offset(rng));
    SCOPED_TRACE(reference::stored(t));
    expectSameAsReference(t);
    // Stops at the first mismatch instead of reporting up to 20000 of them. A failure in the table
    // above ends the loop after one round as well.
    if (HasFailure()) break;
  }
}

TEST(Time, StoredTextRoundTripsWithItsOffset) {
  // 951782400 is 2000-02-29 00:00:00 UTC; with 999999999 ns it shows that the fraction is neither
  // cut nor rounded up on the way.
  const Time times[] = {FromUnix(kMay1, 250000000, kEast8), FromUnix(kMay1, 1, -3600),
                        FromUnix(951782400, 999999999, 0), FromUnix(0, 0, 14 * 3600)};
  for (const Time& t : times) {
    SCOPED_TRACE(FormatStored(t));
    EXPECT_EQ(ParseStored(FormatStored(t)), t);
  }
}

// Text without an offset is read as UTC. Seconds may be left out only when no offset follows, and
// a Z is accepted after a bare date or even after +00:00. Impossible dates and trailing text give
// the zero time, not an error, so callers test for failure with IsZero.
TEST(Time, ParsesEveryAcceptedFormAndRejectsTheRest) {
  struct Case {
    const char* input;
    const char* want;  // RFC 3339 of the result
  };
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
  // The first two rows are the same instant, and only the offset moves the second one into 2024.
  // The third is already 2025-01-01 01:00 in UTC but still counts as 2024.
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
  // Copied, because the pointer from getenv may no longer be valid after setenv.
  const std::string saved = old != nullptr ? old : "";
  setenv("TZ", "UTC-8", 1);  // POSIX form: eight hours east
  // Makes the C library read the changed variable again.
  tzset();
  const Time east = models::Now();
  setenv("TZ", "UTC+3", 1);
  tzset();
  const Time west = models::Now();
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    // Unset and empty are different settings, so a variable that was missing is removed again, not
    // set to "".
    unsetenv("TZ");
  }
  tzset();

  EXPECT_EQ(east.offset_seconds, kEast8);
  // POSIX counts zones westward, so UTC+3 means three hours behind UTC, or -10800.
  EXPECT_EQ(west.offset_seconds, -3 * 3600);
  EXPECT_FALSE(east.IsZero());
  EXPECT_GE(east.nanos, 0);
  EXPECT_LT(east.nanos, 1000000000);
  EXPECT_EQ(FormatStored(east).substr(FormatStored(east).size() - 6), "+08:00");
}

}  // namespace

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace models {

// An instant with nanosecond resolution and the UTC offset it was made or read in.
struct Time {
  // 0001-01-01T00:00:00Z, the zero time.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  int64_t unix_seconds = kZeroUnixSeconds;
  int32_t nanos = 0;           // 0..999999999
  int32_t offset_seconds = 0;  // east of UTC

  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  bool operator==(const Time&) const = default;
};

// The process clock in the local zone (TZ honoured), with nanoseconds.
Time Now();
// The instant at the given UTC offset.
Time FromUnix(int64_t unix_seconds, int32_t nanos, int32_t offset_seconds);
// The same instant in the local zone (TZ honoured), as Now gives its times.
Time InLocalZone(const Time& t);

// Calendar year of the instant in its own offset.
int64_t YearOf(const Time& t);
// January 1 of `year`, 00:00:00 at +00:00.
Time StartOfYearUTC(int64_t year);

// Stored text: "YYYY-MM-DD HH:MM:SS[.fraction]+HH:MM", fraction without trailing zeros.
std::string FormatStored(const Time& t);
// Reads the stored forms (with or without offset, blank or T, seconds or minutes, date
// alone, trailing Z); text that fits none is the zero time.
Time ParseStored(std::string_view text);
// The UTC calendar day of a text in the stored form, written into `out` as SQLite's DATE()
// writes it ("YYYY-MM-DD"): for every text it accepts, exactly the day DATE() gives. It
// accepts only "YYYY-MM-DD HH:MM:SS[.fraction]±HH:MM" with every field in its range, an
// offset of at most 14 hours and a UTC day in the years 1 to 9999, and leaves out the last
// millisecond of a UTC day (a library that rounds to the millisecond would call it the next
// day); for any other text it returns false and leaves `out` alone, and only DATE() can tell.
bool StoredUtcDay(std::string_view text, char (&out)[10]);
// RFC 3339 with up to nine fraction digits, "Z" for a zero offset.
std::string FormatRFC3339(const Time& t);
// Statement-log form: "YYYY-MM-DD HH:MM:SS[.mmm]" (zero time "0000-00-00 00:00:00").
std::string FormatLog(const Time& t);

// The same three forms written into `out`, which must hold kMaxTimeText bytes; they return
// the length written and allocate nothing.
inline constexpr size_t kMaxTimeText = 64;
size_t FormatStoredTo(const Time& t, char* out);
size_t FormatRFC3339To(const Time& t, char* out);
size_t FormatLogTo(const Time& t, char* out);

}  // namespace models

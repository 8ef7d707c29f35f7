/*
 * Converts between an instant (Unix seconds, nanoseconds, UTC offset) and calendar text with
 * integer arithmetic, asking the C library only for the clock and the local offset. Formatting
 * adds the offset to the seconds, splits the sum into civil fields and appends them through a
 * moving output pointer; the std::string forms wrap the buffer writers. Parsing runs the other
 * way: a cursor reads the fields, their ranges are checked, and the offset is subtracted from the
 * local seconds.
 */
#include "internal/models/time.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace models {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Rounds down where C++ division truncates toward zero: floorDiv(-1, 86400) is 0 - 1 = -1, so the
// second before 1970 falls on the day before it.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the previous one and the leap
  // day comes last, where it shifts no other month.
  y -= m <= 2;
  // A 400-year era has 146097 days. Taking 399 off a negative year makes the truncating division
  // round down, which keeps yoe in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 is the number of days before the month: April
  // gives 155 / 5 = 31, May 308 / 5 = 61.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Moves day 0 from 0000-03-01 to 1970-01-01. That date has era 4, yoe 369 and doe 135080, and 4
  // * 146097 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

// The inverse of daysFromCivil, plus the time of day. The caller has already added the offset, so
// the fields are those of that offset's clock.
Civil civilFromLocal(int64_t local_seconds) {
  const int64_t days = floorDiv(local_seconds, kSecondsPerDay);
  // In 0..86399 before 1970 too, because days was rounded down; the cast to unsigned relies on it.
  const auto secs = static_cast<unsigned>(local_seconds - days * kSecondsPerDay);
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing, so a leap day stays in its year: doe 1460 gives 1459
  // / 365 = 3, where 1460 / 365 would be 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February get back the year that counting from March took from them.
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  return {y, m, d, secs / 3600, secs / 60 % 60, secs % 60};
}

// Appends `v` in decimal, zero-padded to `width` characters with the sign counted in the
// width (as printf's "%0*lld" does).
char* putInt(char* out, int64_t v, int width) {
  char digits[20];
  int n = 0;
  // Negating as unsigned is defined for the smallest int64_t too, where -v would overflow.
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) {
    *out++ = '-';
    --width;
  }
  // The width is a minimum and longer numbers are never cut. For -5 at width 4 the sign leaves 3,
  // so two zeros follow: "-005".
  for (int pad = width - n; pad > 0; --pad) *out++ = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

// Two digits for the values 0..99 that make up nearly every field.
char* put2(char* out, unsigned v) {
  if (v > 99) return putInt(out, v, 2);
  *out++ = static_cast<char>('0' + v / 10);
  *out++ = static_cast<char>('0' + v % 10);
  return out;
}

// ".fraction" with `digits` digits (of nanos, truncated), trailing zeros removed; nothing
// when that leaves no digit.
char* putFraction(char* out, int32_t nanos, int digits) {
  if (nanos <= 0 || nanos > 999999999) {
    if (nanos == 0) return out;
    // Outside the range a Time holds; written as the wider formatter did.
    char wide[24];
    char* end = putInt(wide, nanos, 9);
    int len = std::min<int>(digits, static_cast<int>(end - wide));
    while (len > 0 && wide[len - 1] == '0') --len;
    if (len == 0) return out;
    *out++ = '.';
    return std::copy(wide, wide + len, out);
  }
  char text[9];
  int32_t v = nanos;
  // Fills all nine places from the right, so leading zeros survive: 5000000 becomes "005000000",
  // which three digits show as ".005".
  for (int i = 8; i >= 0; --i) {
    text[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  // Cutting rather than rounding means no carry into the seconds, which are already written:
  // 999999999 at three digits is ".999".
  int len = digits;
  while (len > 0 && text[len - 1] == '0') --len;
  if (len == 0) return out;
  *out++ = '.';
  return std::copy(text, text + len, out);
}

char* putDateTime(char* out, const Time& t, char sep) {
  const Civil c = civilFromLocal(t.unix_seconds + t.offset_seconds);
  if (c.year >= 0 && c.year <= 9999) {
    const auto y = static_cast<unsigned>(c.year);
    out = put2(out, y / 100);
    out = put2(out, y % 100);
  } else {
    out = putInt(out, c.year, 4);
  }
  *out++ = '-';
  out = put2(out, c.month);
  *out++ = '-';
  out = put2(out, c.day);
  *out++ = sep;
  out = put2(out, c.hour);
  *out++ = ':';
  out = put2(out, c.minute);
  *out++ = ':';
  return put2(out, c.second);
}

// "+HH:MM" or "-HH:MM"; seconds of the offset are left out.
char* putOffset(char* out, int32_t offset_seconds) {
  *out++ = offset_seconds < 0 ? '-' : '+';
  // Widened before the negation, which would overflow for the smallest int32_t. The sign is
  // already out, so -1800 still shows it although its hour is 0: "-00:30".
  const int64_t minutes = (offset_seconds < 0 ? -int64_t{offset_seconds} : offset_seconds) / 60;
  out = putInt(out, minutes / 60, 2);
  *out++ = ':';
  return put2(out, static_cast<unsigned>(minutes % 60));
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1..12, since it indexes the table; callers test the month first.
unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// A cursor over the text being parsed; every reader consumes exactly what it accepts.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return pos_ == s_.size(); }
  size_t pos() const { return pos_; }
  bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }
  // All or nothing: pos_ and out change only after n digits were seen, so a failed read leaves the
  // cursor in place.
  bool digits(size_t n, unsigned& out) {
    if (s_.size() - pos_ < n) return false;
    unsigned v = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }
  // One or more digits; the first nine make the nanoseconds.
  bool fractionDigits(int32_t& nanos) {
    size_t n = 0;
    int32_t v = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      // Digits after the ninth are consumed but dropped, which keeps v within int32_t.
      if (n < 9) v = v * 10 + (s_[pos_] - '0');
      ++n;
      ++pos_;
    }
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, giving 500000000.
    for (size_t i = n; i < 9; ++i) v *= 10;
    nanos = v;
    return n > 0;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Time FromUnix(int64_t unix_seconds, int32_t nanos, int32_t offset_seconds) {
  return Time{unix_seconds, nanos, offset_seconds};
}

// The zone is the process's, loaded by main before any thread starts (utils::LoadTimeZone).
Time Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  return FromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec),
                  static_cast<int32_t>(local.tm_gmtoff));
}

// The offset is looked up for t's own instant, so a summer time gets the summer offset even in
// winter.
Time InLocalZone(const Time& t) {
  const time_t seconds = static_cast<time_t>(t.unix_seconds);
  tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return t;
  return FromUnix(t.unix_seconds, t.nanos, static_cast<int32_t>(local.tm_gmtoff));
}

int64_t YearOf(const Time& t) { return civilFromLocal(t.unix_seconds + t.offset_seconds).year; }

Time StartOfYearUTC(int64_t year) {
  return FromUnix(daysFromCivil(year, 1, 1) * kSecondsPerDay, 0, 0);
}

size_t FormatStoredTo(const Time& t, char* out) {
  char* end = putDateTime(out, t, ' ');
  end = putFraction(end, t.nanos, 9);
  return static_cast<size_t>(putOffset(end, t.offset_seconds) - out);
}

size_t FormatRFC3339To(const Time& t, char* out) {
  char* end = putDateTime(out, t, 'T');
  end = putFraction(end, t.nanos, 9);
  if (t.offset_seconds / 60 == 0) {
    *end++ = 'Z';
  } else {
    end = putOffset(end, t.offset_seconds);
  }
  return static_cast<size_t>(end - out);
}

size_t FormatLogTo(const Time& t, char* out) {
  static constexpr std::string_view kZero = "0000-00-00 00:00:00";
  if (t.IsZero()) return static_cast<size_t>(std::copy(kZero.begin(), kZero.end(), out) - out);
  char* end = putDateTime(out, t, ' ');
  return static_cast<size_t>(putFraction(end, t.nanos, 3) - out);
}

std::string FormatStored(const Time& t) {
  // The writers add no terminating NUL, so the string is built from the returned length.
  char buf[kMaxTimeText];
  return std::string(buf, FormatStoredTo(t, buf));
}

std::string FormatRFC3339(const Time& t) {
  char buf[kMaxTimeText];
  return std::string(buf, FormatRFC3339To(t, buf));
}

std::string FormatLog(const Time& t) {
  char buf[kMaxTimeText];
  return std::string(buf, FormatLogTo(t, buf));
}

// Accepted: date [(blank|T) HH:MM[:SS[.fraction]] [±HH:MM]]; the offset only after seconds;
// a trailing Z is dropped first. Anything else reads as the zero time.
Time ParseStored(std::string_view text) {
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  Cursor c(text);
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
  int32_t offset = 0;
  if (!c.digits(4, year) || !c.take('-') || !c.digits(2, month) || !c.take('-') ||
      !c.digits(2, day)) {
    return Time{};
  }
  // A date alone keeps the zeros set above: midnight at +00:00.
  if (!c.done()) {
    if (!c.take(' ') && !c.take('T')) return Time{};
    if (!c.digits(2, hour) || !c.take(':') || !c.digits(2, minute)) return Time{};
    if (c.take(':')) {
      if (!c.digits(2, second)) return Time{};
      if (c.take('.') && !c.fractionDigits(nanos)) return Time{};
      if (c.peek('+') || c.peek('-')) {
        // The comma expression consumes the plus sign; without that take the hour digits would not
        // be found.
        const int sign = c.take('-') ? -1 : (c.take('+'), 1);
        unsigned oh = 0, om = 0;
        if (!c.digits(2, oh) || !c.take(':') || !c.digits(2, om)) return Time{};
        if (oh > 23 || om > 59) return Time{};
        offset = sign * static_cast<int32_t>(oh * 3600 + om * 60);
      }
    }
    if (!c.done()) return Time{};
  }
  // The order matters: the month is tested before daysInMonth uses it as an index.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return Time{};
  }
  const int64_t local =
      daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // "2024-01-01 00:30:00+02:00" is stored as 22:30 UTC of the day before; the kept offset lets the
  // formatters show the original fields again.
  return FromUnix(local - offset, nanos, offset);
}

bool StoredUtcDay(std::string_view text, char (&out)[10]) {
  // Only "YYYY-MM-DD HH:MM:SS[.fraction]±HH:MM": the blank, the seconds and the offset are
  // required, the fraction has at most nine digits.
  Cursor c(text);
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, oh = 0, om = 0;
  int32_t nanos = 0;
  if (!c.digits(4, year) || !c.take('-') || !c.digits(2, month) || !c.take('-') ||
      !c.digits(2, day) || !c.take(' ') || !c.digits(2, hour) || !c.take(':') ||
      !c.digits(2, minute) || !c.take(':') || !c.digits(2, second)) {
    return false;
  }
  if (c.take('.')) {
    // fractionDigits accepts any number of digits, so the distance the cursor moved is what shows
    // more than nine.
    const size_t first = c.pos();
    if (!c.fractionDigits(nanos) || c.pos() - first > 9) return false;
  }
  const bool west = c.peek('-');
  if ((!c.take('+') && !c.take('-')) || !c.digits(2, oh) || !c.take(':') || !c.digits(2, om) ||
      !c.done()) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59 || oh > 14 || om > 59) {
    return false;
  }
  // The cast comes before the sign is applied; multiplying the unsigned sum by -1 would wrap to a
  // huge positive value.
  const int64_t offset = (west ? -1 : 1) * static_cast<int64_t>(oh * 3600 + om * 60);
  // The offset can change the date: "2024-03-01 01:00:00+02:00" is 23:00 on February 29 in UTC.
  const Civil utc = civilFromLocal(daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 +
                                   minute * 60 + second - offset);
  // The last millisecond of a UTC day, which a library that rounds to the millisecond could
  // call the next day; and days outside the four-digit years.
  if (utc.hour == 23 && utc.minute == 59 && utc.second == 59 && nanos >= 999'000'000) return false;
  if (utc.year < 1 || utc.year > 9999) return false;
  // Reached only when every check has passed, so a refused text leaves out untouched. Four year
  // digits, two dashes and two pairs fill its ten bytes exactly, with no NUL.
  char* p = putInt(out, utc.year, 4);
  *p++ = '-';
  p = put2(p, utc.month);
  *p++ = '-';
  put2(p, utc.day);
  return true;
}

}  // namespace models

#include "internal/models/time.h"

#include <fmt/format.h>
#include <time.h>

#include <array>
#include <cstdlib>
#include <mutex>

namespace models {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil civilFromLocal(int64_t local_seconds) {
  const int64_t days = floorDiv(local_seconds, kSecondsPerDay);
  const auto secs = static_cast<unsigned>(local_seconds - days * kSecondsPerDay);
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  return {y, m, d, secs / 3600, secs / 60 % 60, secs % 60};
}

// ".fraction" with `digits` digits (of nanos, truncated), trailing zeros removed; "" when zero.
std::string fraction(int32_t nanos, int digits) {
  if (nanos == 0) return "";
  std::string s = fmt::format("{:09d}", nanos).substr(0, static_cast<size_t>(digits));
  while (!s.empty() && s.back() == '0') s.pop_back();
  return s.empty() ? "" : "." + s;
}

std::string dateTime(const Time& t, char sep) {
  const Civil c = civilFromLocal(t.unix_seconds + t.offset_seconds);
  return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, sep,
                     c.hour, c.minute, c.second);
}

std::string offsetText(int32_t offset_seconds) {
  const char sign = offset_seconds < 0 ? '-' : '+';
  const int32_t minutes = std::abs(offset_seconds) / 60;
  return fmt::format("{}{:02d}:{:02d}", sign, minutes / 60, minutes % 60);
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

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
  bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }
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
      if (n < 9) v = v * 10 + (s_[pos_] - '0');
      ++n;
      ++pos_;
    }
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

Time Now() {
  static std::once_flag tz_once;
  std::call_once(tz_once, [] { tzset(); });
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  return FromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec),
                  static_cast<int32_t>(local.tm_gmtoff));
}

Time InLocalZone(const Time& t) {
  static std::once_flag tz_once;
  std::call_once(tz_once, [] { tzset(); });
  const time_t seconds = static_cast<time_t>(t.unix_seconds);
  tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return t;
  return FromUnix(t.unix_seconds, t.nanos, static_cast<int32_t>(local.tm_gmtoff));
}

int64_t YearOf(const Time& t) { return civilFromLocal(t.unix_seconds + t.offset_seconds).year; }

Time StartOfYearUTC(int64_t year) {
  return FromUnix(daysFromCivil(year, 1, 1) * kSecondsPerDay, 0, 0);
}

std::string FormatStored(const Time& t) {
  return dateTime(t, ' ') + fraction(t.nanos, 9) + offsetText(t.offset_seconds);
}

std::string FormatRFC3339(const Time& t) {
  return dateTime(t, 'T') + fraction(t.nanos, 9) +
         (t.offset_seconds / 60 == 0 ? std::string("Z") : offsetText(t.offset_seconds));
}

std::string FormatLog(const Time& t) {
  if (t.IsZero()) return "0000-00-00 00:00:00";
  return dateTime(t, ' ') + fraction(t.nanos, 3);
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
  if (!c.done()) {
    if (!c.take(' ') && !c.take('T')) return Time{};
    if (!c.digits(2, hour) || !c.take(':') || !c.digits(2, minute)) return Time{};
    if (c.take(':')) {
      if (!c.digits(2, second)) return Time{};
      if (c.take('.') && !c.fractionDigits(nanos)) return Time{};
      if (c.peek('+') || c.peek('-')) {
        const int sign = c.take('-') ? -1 : (c.take('+'), 1);
        unsigned oh = 0, om = 0;
        if (!c.digits(2, oh) || !c.take(':') || !c.digits(2, om)) return Time{};
        if (oh > 23 || om > 59) return Time{};
        offset = sign * static_cast<int32_t>(oh * 3600 + om * 60);
      }
    }
    if (!c.done()) return Time{};
  }
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return Time{};
  }
  const int64_t local =
      daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return FromUnix(local - offset, nanos, offset);
}

}  // namespace models

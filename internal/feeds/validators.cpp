/*
 * Produces the ETag and Last-Modified values of a feed and decides whether a conditional request
 * can be answered without the document. Versions::Of comes first and stamps the document with its
 * tag and time; NotModified then compares the request headers with that stamp. The stamps live in
 * one map behind a mutex, and the other functions keep no state.
 */
#include "internal/feeds/validators.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <array>
#include <ctime>

namespace feeds {
namespace {

// Indexed by tm_wday, where 0 is Sunday, and by tm_mon, where 0 is January. Fixed English names
// keep the dates independent of the locale.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts digits alone, without sign or blanks. There is no overflow check, so pass short pieces
// only; the longest here is a four-digit year.
std::optional<int> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::string EntityTag(std::string_view document) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(document.data()), document.size(), digest.data());
  std::string out = "\"";
  for (size_t i = 0; i < 16; ++i) out += fmt::format("{:02x}", digest[i]);
  return out + "\"";
}

std::string HTTPDate(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  text = trim(text);
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters at fixed places.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (text.substr(8, 3) == kMonths[i]) month = i;
  }
  const auto day = digits(text.substr(5, 2));
  const auto year = digits(text.substr(12, 4));
  const auto hour = digits(text.substr(17, 2));
  const auto minute = digits(text.substr(20, 2));
  const auto second = digits(text.substr(23, 2));
  // Second 60 is let through for leap seconds.
  if (month < 0 || !day || !year || !hour || !minute || !second || *day < 1 || *day > 31 ||
      *hour > 23 || *minute > 59 || *second > 60 || *year < 1970) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // Reads the fields as UTC, where mktime would apply the local time zone, and writes the
  // normalised date back into tm.
  const std::time_t t = timegm(&tm);
  // A day the month does not have (31 Feb) is normalised by timegm: refused instead.
  if (tm.tm_mday != *day || tm.tm_mon != month) return std::nullopt;
  return static_cast<int64_t>(t);
}

bool NoneMatchNames(std::string_view header, std::string_view etag) {
  header = trim(header);
  if (header == "*") return true;
  while (!header.empty()) {
    // Without a comma, find gives npos and substr takes the whole remainder as the last tag.
    const size_t comma = header.find(',');
    std::string_view tag = trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == etag) return true;
  }
  return false;
}

Versions::Stamp Versions::Of(const std::string& key, std::string_view document, int64_t now) {
  std::string etag = EntityTag(document);
  // Hashing gives every key the same short length, and doing it before the lock keeps the locked
  // part brief.
  const std::string hashed = EntityTag(key);
  const std::lock_guard lock(mu_);
  auto it = seen_.find(hashed);
  if (it != seen_.end() && it->second.etag == etag) return it->second;
  int64_t modified = now;
  if (it != seen_.end()) {
    // Goes past the previous time even within one second: a document stamped 100 that changes
    // again at 100 gets 101.
    modified = std::max(now, it->second.modified + 1);
  } else if (seen_.size() >= kMaxFeeds) {
    // Reached only when a new key would exceed the limit; a change to a known feed clears nothing.
    seen_.clear();
  }
  Stamp& stamp = seen_[hashed];
  stamp.etag = std::move(etag);
  stamp.modified = modified;
  return stamp;
}

bool NotModified(std::optional<std::string_view> if_none_match,
                 std::optional<std::string_view> if_modified_since, const Versions::Stamp& stamp) {
  if (if_none_match) return NoneMatchNames(*if_none_match, stamp.etag);
  if (!if_modified_since) return false;
  // An unreadable date gives false, so the full document is sent.
  const auto since = ParseHTTPDate(*if_modified_since);
  return since && *since >= stamp.modified;
}

}  // namespace feeds

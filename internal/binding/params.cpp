/*
 * Splits a raw query string into decoded key/value pairs once, at construction; later lookups scan
 * that list in order. ParseQueryInt turns unreadable text into 0, while ParsePathID returns
 * nothing for it. ReadPagination builds on the lookups and the first of these, so a malformed page
 * or size ends as a default, not an error.
 */
#include "internal/binding/params.h"

#include <limits>

#include "internal/text/text.h"

namespace binding {

namespace {

// Percent-decodes one query component, '+' reading as a blank. Fails on a '%' that is not
// followed by two hex digits.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  if (!text::PercentDecode(s, out, text::Plus::kBlank)) return std::nullopt;
  return out;
}

}  // namespace

QueryValues::QueryValues(std::string_view raw_query) {
  while (!raw_query.empty()) {
    std::string_view pair;
    const size_t amp = raw_query.find('&');
    if (amp == std::string_view::npos) {
      pair = raw_query;
      raw_query = {};
    } else {
      pair = raw_query.substr(0, amp);
      raw_query.remove_prefix(amp + 1);
    }
    // An empty pair comes from input such as "a=1&&b=2". The ';' test runs before decoding, so an
    // escaped "%3B" is kept.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    // Without '=', eq is npos and the whole pair is the key; "a=b=c" gives key "a" and value
    // "b=c".
    auto key = unescape(pair.substr(0, eq));
    if (!key || key->empty()) continue;
    // npos must be handled first: npos + 1 wraps to 0 and would make the key its own value.
    auto value = eq == std::string_view::npos ? std::optional<std::string>(std::string())
                                              : unescape(pair.substr(eq + 1));
    if (!value) continue;
    pairs_.emplace_back(std::move(*key), std::move(*value));
  }
}

std::optional<std::string> QueryValues::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string QueryValues::Query(std::string_view key) const { return Get(key).value_or(""); }

std::vector<std::string> QueryValues::All(std::string_view key) const {
  std::vector<std::string> values;
  for (const auto& [k, v] : pairs_) {
    if (k == key) values.push_back(v);
  }
  return values;
}

std::string QueryValues::DefaultQuery(std::string_view key, std::string_view fallback) const {
  if (auto v = Get(key)) return std::move(*v);
  return std::string(fallback);
}

int64_t ParseQueryInt(std::string_view text) { return text::ParseInt64Clamped(text).value_or(0); }

std::optional<uint32_t> ParsePathID(std::string_view text) {
  const auto v = text::ParseDigits(text);
  // The range check must precede the narrowing cast, which would turn 4294967296 into 0.
  if (!v || *v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return uint32_t(*v);
}

Pagination ReadPagination(const QueryValues& query, int64_t max_page_size) {
  Pagination p;
  p.page = ParseQueryInt(query.DefaultQuery("page", "1"));
  if (p.page < 1) p.page = 1;
  p.page_size = ParseQueryInt(query.DefaultQuery("page_size", "20"));
  // A size above the maximum is not cut down to it: 500 with a maximum of 100 gives 20.
  if (p.page_size < 1 || p.page_size > max_page_size) p.page_size = 20;
  return p;
}

}  // namespace binding

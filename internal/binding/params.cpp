#include "internal/binding/params.h"

#include <limits>

namespace binding {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes one query component, '+' reading as a blank. Fails on a '%' that is not
// followed by two hex digits.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexDigit(s[i + 1]);
      const int lo = hexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += char(hi * 16 + lo);
      i += 2;
    } else if (c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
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
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq));
    if (!key || key->empty()) continue;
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

std::string QueryValues::DefaultQuery(std::string_view key, std::string_view fallback) const {
  if (auto v = Get(key)) return std::move(*v);
  return std::string(fallback);
}

int64_t ParseQueryInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  // Accumulate the magnitude, stopping at the limit of the sign's side.
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (char c : text) {
    const uint64_t d = uint64_t(c - '0');
    if (v > (limit - d) / 10) {
      return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    v = v * 10 + d;
  }
  if (negative) return v == limit ? std::numeric_limits<int64_t>::min() : -int64_t(v);
  return int64_t(v);
}

std::optional<uint32_t> ParsePathID(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
    if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return uint32_t(v);
}

Pagination ReadPagination(const QueryValues& query, int64_t max_page_size) {
  Pagination p;
  p.page = ParseQueryInt(query.DefaultQuery("page", "1"));
  if (p.page < 1) p.page = 1;
  p.page_size = ParseQueryInt(query.DefaultQuery("page_size", "20"));
  if (p.page_size < 1 || p.page_size > max_page_size) p.page_size = 20;
  return p;
}

}  // namespace binding

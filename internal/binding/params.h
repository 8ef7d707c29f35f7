#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace binding {

// The parsed query string of one request. Pairs holding ';', pairs with bad
// percent-escapes and pairs with an empty key are skipped; '+' reads as a blank.
class QueryValues {
 public:
  explicit QueryValues(std::string_view raw_query);

  // First value of `key`, or nothing when the key is absent.
  std::optional<std::string> Get(std::string_view key) const;
  // First value of `key`, or "" when absent.
  std::string Query(std::string_view key) const;
  // First value of `key` when present (even when empty), else `fallback`.
  std::string DefaultQuery(std::string_view key, std::string_view fallback) const;
  // Every value of `key`, in the order they came, empty ones included.
  std::vector<std::string> All(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// A decimal integer with optional sign; anything else is 0; out of range saturates.
int64_t ParseQueryInt(std::string_view text);

// One or more decimal digits with a value of at most 4294967295; anything else fails.
std::optional<uint32_t> ParsePathID(std::string_view text);

// List-answer pagination: {"page":..,"page_size":..,"total":..,"total_page":..}.
struct Pagination {
  int64_t page = 1;
  int64_t page_size = 20;
  int64_t total = 0;
  int64_t TotalPage() const { return (total + page_size - 1) / page_size; }
};

// Reads page/page_size from a query with the fallbacks the list endpoints use:
// page below 1 becomes 1, page_size outside [1, max_page_size] becomes 20.
Pagination ReadPagination(const QueryValues& query, int64_t max_page_size);

}  // namespace binding

// Query-string parsing, query integers and path ids, checked against plain reference
// readings of the same text.

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "internal/binding/params.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Takes one optional sign and then digits alone; empty text, a bare sign or a stray character
// gives 0, and a value out of range sticks at the nearest limit.
int64_t ReferenceInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  for (char c : s)
    if (!IsDigit(c)) return 0;
  // Accumulate as a negative number so that the minimum is reachable.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : s) {
    const int d = c - '0';
    // Tests before multiplying, so v never overflows. With v at -922337203685477580, a next digit
    // 8 passes and lands exactly on the minimum, while 9 moves the bound to -922337203685477579
    // and saturates.
    if (v < (kMin + d) / 10) return negative ? kMin : std::numeric_limits<int64_t>::max();
    v = v * 10 - d;
  }
  if (negative) return v;
  // The text 9223372036854775808 accumulates to the minimum, which has no positive counterpart, so
  // it becomes the maximum.
  return v == kMin ? std::numeric_limits<int64_t>::max() : -v;
}

std::optional<uint32_t> ReferencePathID(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (!IsDigit(c)) return std::nullopt;
  while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
  // With leading zeros gone, more than ten digits must exceed 4294967295, and ten or fewer cannot
  // overflow stoull. "00000000000007" still gives 7.
  if (s.size() > 10) return std::nullopt;
  const uint64_t v = std::stoull(std::string(s));
  if (v > 4294967295u) return std::nullopt;
  return static_cast<uint32_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Check(binding::ParseQueryInt(text) == ReferenceInt(text));
  Check(binding::ParsePathID(text) == ReferencePathID(text));

  const binding::QueryValues query(text);
  const std::optional<std::string> page = query.Get("page");
  Check(query.Query("page") == page.value_or(""));
  Check(query.DefaultQuery("page", "dflt") == (page ? *page : std::string("dflt")));
  (void)query.Query("post_id");
  (void)query.Query("user_id");
  for (int64_t max : {50, 100}) {
    const binding::Pagination p = binding::ReadPagination(query, max);
    Check(p.page >= 1 && p.page_size >= 1 && p.page_size <= max);
    if (page) {
      const int64_t want = binding::ParseQueryInt(*page);
      // Pages below 1 are raised to 1, but there is no upper bound on the page; max limits
      // page_size alone.
      Check(p.page == (want < 1 ? 1 : want));
    } else {
      Check(p.page == 1);
    }
  }
  return 0;
}

// A reader's search text and a post's text, as the micro-post search takes them: the words
// are bounded and plain, the FTS5 query quotes every word (no query syntax can pass), and the
// snippet is escaped text with only <mark> elements. The first byte splits the input.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/text/search.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t split = std::min<size_t>(data[0], size - 1);
  const std::string_view query(reinterpret_cast<const char*>(data) + 1, split);
  const std::string_view content(reinterpret_cast<const char*>(data) + 1 + split, size - 1 - split);
  auto words = text::SearchWords(query);
  if (!words) return 0;
  Check(words->size() <= text::kMaxSearchWords);
  for (const std::string& w : *words) {
    Check(!w.empty());
    for (char c : w) {
      const auto b = static_cast<unsigned char>(c);
      Check(b >= 0x80 || (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') ||
            (b >= 'A' && b <= 'Z'));
    }
  }
  if (words->empty()) return 0;
  // Every word is a quoted prefix: "word"*, joined by blanks, nothing else.
  const std::string fts = text::FtsQuery(*words);
  size_t at = 0;
  for (const std::string& w : *words) {
    if (at > 0) {
      Check(fts.compare(at, 1, " ") == 0);
      ++at;
    }
    const std::string quoted = "\"" + w + "\"*";
    Check(fts.compare(at, quoted.size(), quoted) == 0);
    at += quoted.size();
  }
  Check(at == fts.size());
  // The snippet: no markup but <mark> and </mark>, no raw quote.
  const std::string snippet = text::SearchSnippet(content, *words);
  for (size_t i = snippet.find('<'); i != std::string::npos; i = snippet.find('<', i + 1)) {
    Check(snippet.compare(i, 6, "<mark>") == 0 || snippet.compare(i, 7, "</mark>") == 0);
  }
  Check(snippet.find('"') == std::string::npos);
  return 0;
}

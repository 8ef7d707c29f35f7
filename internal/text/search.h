#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

// The words of a reader's search and the marked excerpt of a found text.
namespace text {

inline constexpr size_t kMaxSearchBytes = 256;
inline constexpr size_t kMaxSearchWords = 8;

// The words of a search: runs of ASCII letters and digits and of characters beyond ASCII;
// every other ASCII character (quotes, '*', '-', parentheses, controls) only separates them.
// Fails with a message for text that is longer than kMaxSearchBytes, is not UTF-8, or holds
// more than kMaxSearchWords words. A search of separators only has no words.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> SearchWords(
    std::string_view query);

// An FTS5 query matching every word as a prefix: each word quoted, so that it is never read
// as query syntax (NEAR, AND, OR, NOT, column filters).
std::string FtsQuery(const std::vector<std::string>& words);

// An excerpt of `content` of at most about 160 characters around its first match, with HTML
// special characters escaped and each word of the text that starts with a search word
// (ASCII letters compared in either case) wrapped in <mark>...</mark>. A cut is shown as "…".
std::string SearchSnippet(std::string_view content, const std::vector<std::string>& words);

}  // namespace text

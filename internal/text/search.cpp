/*
 * Splits a search query into words, builds the full-text query from them and cuts a marked HTML
 * excerpt out of the content found. SearchWords and SearchSnippet find words with the same byte
 * rule, so query and content are divided alike. A word matches when it begins with a query word,
 * ASCII case aside, which agrees with the prefix star FtsQuery adds. Positions are byte offsets,
 * while the excerpt's length is counted in characters.
 */
#include "internal/text/search.h"

#include <algorithm>
#include <utility>

#include "internal/text/text.h"

namespace text {
namespace {

constexpr size_t kSnippetRunes = 160;
constexpr size_t kRunesBeforeMatch = 40;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// Every byte of a multi-byte character counts as part of a word, so a word never ends inside one.
bool wordByte(unsigned char c) {
  return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char foldASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Length of the well-formed UTF-8 sequence at `i`, 0 when there is none.
size_t sequenceLength(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n = 0;
  char32_t cp = 0;
  // 0xC0 and 0xC1 could only start overlong forms; leaving them out here means two-byte sequences
  // need no range check below.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, surrogates and values above 0x10FFFF.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return n;
}

// Byte length of the character at `i`; an invalid byte counts as one character.
size_t runeLength(std::string_view s, size_t i) {
  // Never 0, so loops that advance by it always end; `i` must be inside the text.
  const size_t n = sequenceLength(s, i);
  return n == 0 ? 1 : n;
}

// A half-open byte range: "ab, c" gives 0 to 2 and 4 to 5.
struct Span {
  size_t begin, end;
};

std::vector<Span> wordSpans(std::string_view s) {
  std::vector<Span> spans;
  for (size_t i = 0; i < s.size();) {
    if (!wordByte(static_cast<unsigned char>(s[i]))) {
      ++i;
      continue;
    }
    const size_t begin = i;
    while (i < s.size() && wordByte(static_cast<unsigned char>(s[i]))) ++i;
    spans.push_back({begin, i});
  }
  return spans;
}

bool startsWithFolded(std::string_view word, std::string_view prefix) {
  if (prefix.size() > word.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (foldASCII(word[i]) != foldASCII(prefix[i])) return false;
  }
  return true;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> SearchWords(std::string_view query) {
  if (query.size() > kMaxSearchBytes) {
    return std::unexpected("q may hold at most " + std::to_string(kMaxSearchBytes) + " bytes");
  }
  for (size_t i = 0; i < query.size();) {
    const size_t n = sequenceLength(query, i);
    if (n == 0) return std::unexpected(std::string("q must be UTF-8 text"));
    i += n;
  }
  std::vector<std::string> words;
  for (const Span& span : wordSpans(query)) {
    // Tested before adding, so exactly kMaxSearchWords words pass. A query of blanks or ASCII
    // punctuation alone gives an empty list, not an error.
    if (words.size() == kMaxSearchWords) {
      return std::unexpected("q may hold at most " + std::to_string(kMaxSearchWords) + " words");
    }
    words.emplace_back(query.substr(span.begin, span.end - span.begin));
  }
  return words;
}

// The words foo and bar become "foo"* "bar"*; an empty list gives an empty string.
std::string FtsQuery(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out += ' ';
    out += '"';
    for (char c : word) {
      if (c == '"') out += '"';  // words hold no quote; doubled should one ever come through
      out += c;
    }
    out += "\"*";
  }
  return out;
}

std::string SearchSnippet(std::string_view content, const std::vector<std::string>& words) {
  const std::vector<Span> spans = wordSpans(content);
  auto matches = [&](const Span& span) {
    const std::string_view word = content.substr(span.begin, span.end - span.begin);
    return std::ranges::any_of(words,
                               [&](const std::string& w) { return startsWithFolded(word, w); });
  };
  const auto first = std::ranges::find_if(spans, matches);

  // The window: from a few characters before the first match, at most kSnippetRunes long.
  size_t begin = 0;
  // With 100 single-byte characters before the match, begin becomes starts[60], which is 60.
  // Without a match the window opens at the start of the content.
  if (first != spans.end()) {
    std::vector<size_t> starts;  // character starts before the match
    for (size_t i = 0; i < first->begin; i += runeLength(content, i)) starts.push_back(i);
    if (starts.size() > kRunesBeforeMatch) begin = starts[starts.size() - kRunesBeforeMatch];
  }
  size_t end = begin;
  for (size_t n = 0; end < content.size() && n < kSnippetRunes; ++n) {
    end += runeLength(content, end);
  }
  // A window of the whole tail starts earlier when it can, so short texts are shown whole.
  if (end == content.size() && begin > 0) {
    // In a text of 180 single-byte characters with the match at 150, begin is 110 and the window
    // holds 70; stepping back 90 puts begin at 20 and fills it to 160.
    size_t runes = 0;
    for (size_t i = begin; i < end; i += runeLength(content, i)) ++runes;
    while (begin > 0 && runes < kSnippetRunes) {
      // Steps over continuation bytes, so begin lands on the first byte of a character.
      do --begin;
      while (begin > 0 && (static_cast<unsigned char>(content[begin]) & 0xC0) == 0x80);
      ++runes;
    }
  }

  std::string out;
  if (begin > 0) out += kEllipsis;
  size_t at = begin;
  for (const Span& span : spans) {
    // A word cut by either edge of the window is not marked; its visible part is written as
    // ordinary text.
    if (span.begin < begin || span.end > end || !matches(span)) continue;
    // Spans are in order and do not overlap, so `at` never passes span.begin. Escaping piece by
    // piece leaves the mark tags as the only markup.
    AppendEscapedHTML(out, content.substr(at, span.begin - at));
    out += "<mark>";
    AppendEscapedHTML(out, content.substr(span.begin, span.end - span.begin));
    out += "</mark>";
    at = span.end;
  }
  AppendEscapedHTML(out, content.substr(at, end - at));
  if (end < content.size()) out += kEllipsis;
  return out;
}

}  // namespace text

/*
 * Tests whether a name or address may be used, and folds it into the forms in which two of them
 * are compared. Both jobs walk the text through eachRune and sort characters by the range tables
 * and the fullwidth bounds. NameProblem gathers flags over the whole value before it picks one
 * message; FoldName maps each character by itself; TwinKey cleans and trims the text first, then
 * hands the rest to FoldName.
 */
#include "internal/binding/names.h"

#include <cstdint>

#include "internal/json/utf8.h"

namespace binding {
namespace {

struct Range {
  char32_t first, last;
};

// Unicode's format characters (category Cf) and the characters that render as nothing.
constexpr Range kInvisible[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x034F, 0x034F},
    {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
    {0x180B, 0x180F},   {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x206F},
    {0x2800, 0x2800},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

constexpr Range kBlanks[] = {
    {0x0020, 0x0020}, {0x00A0, 0x00A0}, {0x1680, 0x1680}, {0x2000, 0x200A},
    {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
};

constexpr char32_t kFullwidthFirst = 0xFF01;
constexpr char32_t kFullwidthLast = 0xFF5E;
constexpr char32_t kFullwidthOffset = 0xFEE0;

template <size_t N>
bool inRanges(const Range (&ranges)[N], char32_t r) {
  // Both ends count, so a single character is a range with equal ends, and the tables need no
  // sorting.
  for (const Range& range : ranges) {
    if (r >= range.first && r <= range.last) return true;
  }
  return false;
}

bool isFullwidth(char32_t r) { return r >= kFullwidthFirst && r <= kFullwidthLast; }

char32_t lowerAscii(char32_t r) { return r >= 'A' && r <= 'Z' ? r - 'A' + 'a' : r; }

// Calls `fn(rune, ok)` for each character; `ok` is false for a byte that is not UTF-8.
template <class Fn>
void eachRune(std::string_view s, Fn fn) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const size_t len = json::DecodeRune(p + i, s.size() - i, r);
    if (len == 0) {
      // The flag tells a bad byte from a U+FFFD that really stands in the text.
      fn(json::kReplacementChar, false);
      ++i;
    } else {
      fn(r, true);
      i += len;
    }
  }
}

}  // namespace

bool IsInvisible(char32_t r) { return inRanges(kInvisible, r); }
bool IsBlank(char32_t r) { return inRanges(kBlanks, r); }

std::optional<std::string> NameProblem(std::string_view field, std::string_view value,
                                       NameKind kind) {
  bool invisible = false, lookalike = false;
  char32_t first = 0, last = 0;
  bool any = false;
  eachRune(value, [&](char32_t r, bool ok) {
    if (!any) first = r;
    any = true;
    last = r;
    if (!ok || IsInvisible(r)) invisible = true;
    if (kind == NameKind::kLogin && (isFullwidth(r) || (IsBlank(r) && r != ' '))) lookalike = true;
  });
  // An empty value passes. End blanks are reported first: a login that starts with U+3000 gets
  // this message, not the lookalike one.
  if (any && (IsBlank(first) || IsBlank(last))) {
    return std::string(field) + " must not begin or end with a blank";
  }
  if (invisible) return std::string(field) + " must not contain invisible or format characters";
  if (lookalike) {
    return std::string(field) + " must not contain fullwidth forms or blanks other than the space";
  }
  return std::nullopt;
}

std::string FoldName(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  eachRune(value, [&](char32_t r, bool ok) {
    if (!ok) {
      out += '\xff';  // never equal to a valid character
      return;
    }
    // The shift must come before lowering: U+FF21 becomes 'A' here, then 'a' below.
    if (isFullwidth(r)) r -= kFullwidthOffset;
    json::AppendRune(out, lowerAscii(r));
  });
  return out;
}

std::string TwinKey(std::string_view value) {
  std::string plain;
  plain.reserve(value.size());
  eachRune(value, [&](char32_t r, bool ok) {
    // Bytes that are not UTF-8 vanish here, while FoldName alone keeps a mark for each.
    if (!ok || IsInvisible(r)) return;
    json::AppendRune(plain, IsBlank(r) ? U' ' : r);
  });
  // Trimming waits until invisible characters are gone, so a blank behind a leading U+200B is cut
  // too.
  const size_t b = plain.find_first_not_of(' ');
  // Empty, all-blank and all-invisible values share this one key.
  if (b == std::string::npos) return FoldName("");
  const size_t e = plain.find_last_not_of(' ');
  return FoldName(std::string_view(plain).substr(b, e - b + 1));
}

}  // namespace binding

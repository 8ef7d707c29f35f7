#include <string_view>
#include <vector>

#include "internal/binding/requests.h"
#include "internal/json/utf8.h"

namespace binding {

namespace {

using Runes = std::vector<char32_t>;

Runes toRunes(std::string_view s) {
  Runes out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    const size_t len = json::DecodeRune(p + i, s.size() - i, r);
    if (len == 0) {
      out.push_back(json::kReplacementChar);
      ++i;
    } else {
      out.push_back(r);
      i += len;
    }
  }
  return out;
}

// Non-ASCII characters allowed wherever letters are.
bool isWide(char32_t r) {
  return (r >= 0xA0 && r <= 0xD7FF) || (r >= 0xF900 && r <= 0xFDCF) || (r >= 0xFDF0 && r <= 0xFFEF);
}
bool isLetter(char32_t r) { return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z'); }
bool isDigit(char32_t r) { return r >= '0' && r <= '9'; }
bool isAlnumWide(char32_t r) { return isLetter(r) || isDigit(r) || isWide(r); }
bool isAlphaWide(char32_t r) { return isLetter(r) || isWide(r); }

bool isAtomChar(char32_t r) {
  if (isAlnumWide(r)) return true;
  return r < 0x80 &&
         std::string_view("!#$%&'*+-/=?^_`{|}~").find(char(r)) != std::string_view::npos;
}

bool isBlank(char32_t r) { return r == ' ' || r == '\t'; }

// One or more atoms joined by single points.
bool isDotAtom(const Runes& s, size_t begin, size_t end) {
  if (begin == end) return false;
  bool atom_started = false;
  for (size_t i = begin; i < end; ++i) {
    if (s[i] == '.') {
      if (!atom_started) return false;
      atom_started = false;
    } else if (isAtomChar(s[i])) {
      atom_started = true;
    } else {
      return false;
    }
  }
  return atom_started;
}

// A double-quoted string. Inside it any character but NUL and line feed may stand (non-ASCII
// only from the wide ranges); a line feed only in a folding blank: carriage return, line
// feed, one or more blanks or tabs. Two folds need at least one character between them, so
// a fold directly followed by another needs two blanks.
bool isQuoted(const Runes& s, size_t begin, size_t end) {
  if (end - begin < 2 || s[begin] != '"' || s[end - 1] != '"') return false;
  const size_t first = begin + 1;
  const size_t last = end - 1;  // the closing quote
  for (size_t i = first; i < last; ++i) {
    const char32_t r = s[i];
    if (r == '\n') {
      if (i == first || s[i - 1] != '\r') return false;
      size_t j = i + 1;
      while (j < last && isBlank(s[j])) ++j;
      const size_t blanks = j - (i + 1);
      if (blanks == 0) return false;
      if (j + 1 < last && s[j] == '\r' && s[j + 1] == '\n' && blanks < 2) return false;
      continue;
    }
    if (r == 0) return false;
    if (r >= 0x80 && !isWide(r)) return false;
  }
  return true;
}

// Labels each followed by a point, a last label that begins and ends with a letter, then an
// optional final point. Inner characters of a label may be letters, digits, '-', '.', '~'.
bool isDomain(const Runes& s, size_t begin, size_t end) {
  if (end > begin && s[end - 1] == '.') --end;
  if (end - begin < 3) return false;
  for (size_t i = begin; i < end; ++i) {
    const char32_t r = s[i];
    if (!isAlnumWide(r) && r != '-' && r != '.' && r != '~') return false;
  }
  if (!isAlnumWide(s[begin]) || !isAlphaWide(s[end - 1])) return false;
  // Some point must close a label (after a letter or digit) and open the last label.
  for (size_t i = begin + 2; i < end; ++i) {
    if (s[i - 1] == '.' && isAlnumWide(s[i - 2]) && isAlphaWide(s[i])) return true;
  }
  return false;
}

}  // namespace

bool IsEmail(std::string_view text) {
  const Runes s = toRunes(text);
  // The domain cannot hold '@', so only the last one can separate it.
  size_t at = s.size();
  for (size_t i = s.size(); i-- > 0;) {
    if (s[i] == '@') {
      at = i;
      break;
    }
  }
  if (at == s.size()) return false;
  if (!isDotAtom(s, 0, at) && !isQuoted(s, 0, at)) return false;
  return isDomain(s, at + 1, s.size());
}

}  // namespace binding

// HTML to text on any input, both ways of reading blanks (the first byte picks), checked for
// the layout it promises: valid UTF-8; no tab, CR or other control but the line end; no blank
// at the start or end of a line, no line end at the start or end, at most one blank line in a
// row; outside <pre> no run of blanks; and no tag made of the text around dropped markup.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/text/html.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    char32_t c = 0;
    if (b < 0x80) {
      ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      n = 2;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 3;
      c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 4;
      c = b & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      c = (c << 6) | (cb & 0x3F);
    }
    if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
        (c >= 0xD800 && c <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

bool containsNoCase(std::string_view hay, std::string_view needle) {
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() &&
           (hay[i + k] | 0x20) == needle[k])  // needle is lower-case letters and '<'
      ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto whitespace = data[0] % 2 == 0 ? text::Whitespace::kCollapse : text::Whitespace::kKeep;
  const std::string_view html(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string out = text::HtmlToText(html, whitespace);

  Check(validUtf8(out));
  if (out.empty()) return 0;
  Check(out.front() != '\n' && out.front() != ' ');
  Check(out.back() != '\n' && out.back() != ' ');
  Check(out.find("\n\n\n") == std::string::npos);
  Check(out.find(" \n") == std::string::npos);
  for (char c : out) {
    const auto u = static_cast<unsigned char>(c);
    Check(c == '\n' || (u >= 0x20 && u != 0x7F));
  }
  // '<' | 0x20 is '<': the search reads "<pre" in any case.
  if (!containsNoCase(html, "<pre")) {
    Check(out.find("  ") == std::string::npos);
    Check(out.find("\n ") == std::string::npos);
  }
  // Without references, a '<' followed by a letter in the text is always a tag of the input.
  if (html.find('&') == std::string_view::npos) {
    for (size_t i = 0; i + 1 < out.size(); ++i) {
      if (out[i] != '<') continue;
      const char next = out[i + 1];
      Check(!isAlpha(next) && next != '!' && next != '?');
      if (next == '/' && i + 2 < out.size()) Check(!isAlpha(out[i + 2]));
    }
  }
  return 0;
}

/*
 * Copies text byte by byte onto the end of a string, turning control bytes into visible escapes;
 * the returning form is a wrapper around the appending one.
 */
#include "internal/utils/log_escape.h"

namespace utils {

void AppendEscapedControl(std::string& out, std::string_view text, bool double_quotes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : text) {
    // Unsigned, so UTF-8 bytes from 0x80 up count as printable instead of comparing as negative.
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7f) {
      if (double_quotes && c == '"') out += '"';
      out += c;
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      // Always two hex digits: byte 0x1b becomes \x1b.
      const char esc[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
      out.append(esc, 4);
    }
  }
}

std::string EscapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscapedControl(out, text);
  return out;
}

}  // namespace utils

/*
 * Checks web addresses and builds page addresses from a template. Parse splits the text at its one
 * placeholder and stores the two halves, so that Expand only has to join them around an encoded
 * value. Parse and CheckPageURL share one authority check, which looks at every byte before it
 * looks for the host.
 */
#include "internal/text/links.h"

#include <algorithm>

#include "internal/text/text.h"

namespace text {
namespace {

constexpr std::string_view kHex = "0123456789ABCDEF";

bool safeChar(unsigned char c) {
  return c > 0x20 && c < 0x7F && c != '"' && c != '<' && c != '>' && c != '\\' && c != '`';
}

// Where the authority of an http(s) address ends, or npos when `url` is no such address with
// a host, no user part and, when a port is given, its digits.
size_t authorityEnd(std::string_view url) {
  for (unsigned char c : url) {
    if (!safeChar(c)) return std::string_view::npos;
  }
  if (!WebURLHost(url)) return std::string_view::npos;
  // Relies on the host check above: in a text without "://", adding 3 to npos would wrap round.
  const size_t start = url.find("://") + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  if (authority.find('@') != std::string_view::npos || authority.ends_with(':')) {
    return std::string_view::npos;
  }
  return end;
}

}  // namespace

std::optional<LinkTemplate> LinkTemplate::Parse(std::string_view text,
                                                std::string_view placeholder) {
  // An empty placeholder is refused too, as it is found at 0 and then at 0 again.
  const size_t at = text.find(placeholder);
  if (at == std::string_view::npos ||
      text.find(placeholder, at + placeholder.size()) != std::string_view::npos) {
    return std::nullopt;
  }
  if (text.find('#') != std::string_view::npos) return std::nullopt;
  std::string before(text.substr(0, at));
  std::string after(text.substr(at + placeholder.size()));
  if (before.find_first_of("{}") != std::string::npos ||
      after.find_first_of("{}") != std::string::npos) {
    return std::nullopt;
  }
  // Checked with a plain value in the placeholder's place; it must not land in the host.
  const std::string sample = before + "/x" + after;
  // When `before` is 24 bytes and ends with the host, end is 24 and at_host is true; with "/p/"
  // after that host, end stays 24 but `before` has 27 bytes.
  const size_t end = authorityEnd(sample);
  if (end == std::string_view::npos || end > before.size()) return std::nullopt;
  std::string home = before.substr(0, end) + "/";
  const bool at_host = end == before.size();
  return LinkTemplate(std::move(before), std::move(after), std::move(home), at_host);
}

std::string LinkTemplate::Expand(std::string_view value) const {
  std::string out = before_;
  if (at_host_ && !value.empty() && value.front() != '/') out += '/';
  for (unsigned char c : value) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    // A percent sign is encoded like other reserved bytes, so "%2F" in a value becomes "%252F".
    if (unreserved || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + after_;
}

std::optional<std::string> CheckPageURL(std::string_view text) {
  // safeChar lets braces pass, so a leftover placeholder has to be caught here.
  if (text.find_first_of("{}") != std::string_view::npos) return std::nullopt;
  if (authorityEnd(text) == std::string_view::npos) return std::nullopt;
  return std::string(text);
}

}  // namespace text

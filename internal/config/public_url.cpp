/*
 * Turns a base URL into the form other text can be appended to, or into a phrase saying why it is
 * refused. The text is trimmed and scanned byte by byte first, then cut from left to right into
 * scheme, authority, host and port, with checks between the cuts. The first failed check ends the
 * work, so a URL with several mistakes reports only one of them.
 */
#include "internal/config/public_url.h"

#include <algorithm>

namespace config {
namespace {

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::expected<std::string, std::string> CheckPublicURL(std::string_view url) {
  std::string_view rest = url;
  // Trailing slashes go, but not those of the scheme ("http://" stays one without a host).
  const size_t keep = std::min(
      rest.size(), rest.find("://") == std::string_view::npos ? size_t{0} : rest.find("://") + 3);
  while (rest.size() > keep && rest.ends_with('/')) rest.remove_suffix(1);
  for (char c : rest) {
    // Where char is signed, bytes from 0x80 up are negative; the cast puts them at 128 to 255,
    // where the upper bound catches them.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F)
      return std::unexpected("it holds a blank, a control or a non-ASCII byte");
    if (c == '?' || c == '#') return std::unexpected("it holds a query or a fragment");
    if (c == '"' || c == '<' || c == '>' || c == '\\')
      return std::unexpected("it holds a character links cannot carry");
  }
  const size_t scheme_end = rest.find("://");
  const std::string_view scheme =
      scheme_end == std::string_view::npos ? std::string_view() : rest.substr(0, scheme_end);
  // Text without "://" has an empty scheme and ends here, so `scheme_end + 3` below is never
  // computed from npos. The comparison is case-sensitive: an upper-case scheme is refused.
  if (scheme != "http" && scheme != "https") return std::unexpected("it is not an http(s) URL");
  const std::string_view after = rest.substr(scheme_end + 3);
  const std::string_view authority = after.substr(0, after.find('/'));
  if (authority.find('@') != std::string_view::npos)
    return std::unexpected("it holds user info (\"…@\"), which links must not carry");
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  // Brackets are handled before colons because an IPv6 address holds colons itself; its port is
  // looked for only after the ']'.
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("its IPv6 address has no ']'");
    host = authority.substr(1, close - 1);
    const std::string_view tail = authority.substr(close + 1);
    if (!tail.empty() && tail[0] != ':') return std::unexpected("text follows its IPv6 address");
    has_port = !tail.empty();
    if (has_port) port = tail.substr(1);
    if (host.empty()) return std::unexpected("it names no host");
    for (char c : host) {
      if (!isDigit(c) && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) && c != ':' &&
          c != '.')
        return std::unexpected("its IPv6 address is not one");
    }
  } else {
    // The first colon ends the host. With a second one the port text holds a colon too and fails
    // the digit check below.
    if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      has_port = true;
    }
    if (host.empty()) return std::unexpected("it names no host");
    for (char c : host) {
      if (!isHostChar(c)) return std::unexpected("its host is not a name or an address");
    }
  }
  if (has_port) {
    if (port.empty()) return std::unexpected("its port is empty");
    // Five digits keep `value` at 99999 or less, so it cannot overflow before the range check.
    // Leading zeros count as digits: "00080" passes as 80, "000080" does not.
    if (port.size() > 5) return std::unexpected("its port is not a number from 1 to 65535");
    long value = 0;
    for (char c : port) {
      if (!isDigit(c)) return std::unexpected("its port is not a number from 1 to 65535");
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535)
      return std::unexpected("its port is not a number from 1 to 65535");
  }
  return std::string(rest);
}

}  // namespace config

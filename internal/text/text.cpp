/*
 * Turns short pieces of request text into checked values and escapes text for HTML. Failure is
 * reported through false or nullopt, never by a message. The integer readers are stacked: the sign
 * is split off, the digits are read as an unsigned magnitude, and the signed range is applied
 * last. Nothing is kept between calls. The token readers return views into the caller's text, so
 * that text must outlive the result, while decoded text and hosts are copies.
 */
#include "internal/text/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

namespace text {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The empty test is needed because all_of is true for an empty range.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits an optional leading sign from the digits; nullopt when what follows is not digits.
std::optional<std::string_view> signedDigits(std::string_view s, bool& negative) {
  negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A second sign fails here: "+-5" leaves "-5", which is not all digits.
  if (!allDigits(s)) return std::nullopt;
  return s;
}

// The magnitude of the lowest int64 is one more than this; the sum still fits because the type is
// unsigned.
constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

}  // namespace

bool PercentDecode(std::string_view raw, std::string& out, Plus plus) {
  out.clear();
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 fails. On failure
      // `out` keeps what was decoded so far.
      if (i + 2 >= raw.size()) return false;
      const int hi = hexDigit(raw[i + 1]);
      const int lo = hexDigit(raw[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // A decoded byte is not looked at again: "%2B" gives 2 * 16 + 11 = 43, a '+' that stays a
      // '+' even with kBlank, and "%2541" gives "%41".
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus == Plus::kBlank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

std::optional<uint64_t> ParseDigits(std::string_view text) {
  if (!allDigits(text)) return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // With only digits left, this catches overflow, such as 18446744073709551616. Leading zeros are
  // fine: "007" is 7.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> ParseInt64(std::string_view text) {
  bool negative = false;
  const auto digits = signedDigits(text, negative);
  if (!digits) return std::nullopt;
  // The magnitude is read unsigned so that the most negative value is accepted.
  const auto magnitude = ParseDigits(*digits);
  if (!magnitude) return std::nullopt;
  if (negative) {
    if (*magnitude > kMaxPositive + 1) return std::nullopt;
    // The lowest value is returned by name, since its magnitude does not fit int64 and could not
    // be negated there.
    return *magnitude == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min()
                                          : -static_cast<int64_t>(*magnitude);
  }
  if (*magnitude > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(*magnitude);
}

std::optional<int64_t> ParseInt64Clamped(std::string_view text) {
  bool negative = false;
  // Malformed text is sorted out first, so a failure of ParseInt64 below can only mean a value out
  // of range, and the sign then picks the limit.
  if (!signedDigits(text, negative)) return std::nullopt;
  if (auto v = ParseInt64(text)) return v;
  return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

std::optional<std::string_view> BearerToken(std::string_view header) {
  const size_t space = header.find(' ');
  // Only the first space is dropped: two spaces after "Bearer" give a token that begins with one.
  if (space == std::string_view::npos || header.substr(0, space) != "Bearer") return std::nullopt;
  return header.substr(space + 1);
}

std::optional<std::string_view> NonEmptyBearerToken(std::string_view header) {
  auto token = BearerToken(header);
  if (!token || token->empty()) return std::nullopt;
  return token;
}

std::optional<std::string> WebURLHost(std::string_view url) {
  for (const unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7F) return std::nullopt;
  }
  const size_t mark = url.find("://");
  if (mark == std::string_view::npos) return std::nullopt;
  std::string scheme(url.substr(0, mark));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  // Browsers end the authority of these schemes at a backslash too.
  std::string_view authority = url.substr(mark + 3);
  authority = authority.substr(0, authority.find_first_of("/\\?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    // An index below 2 means "[]", with nothing between the brackets.
    if (close == std::string_view::npos || close < 2) return std::nullopt;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    const std::string_view inside = host.substr(1, host.size() - 2);
    for (const char c : inside) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
        return std::nullopt;
    }
  } else {
    const size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      // The port keeps its colon, so the check below serves both host forms and refuses "[::1]80".
      // A bare colon with no digits passes.
      port = host.substr(colon);
      host = host.substr(0, colon);
    }
    if (host.empty()) return std::nullopt;
    for (const char c : host) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return std::nullopt;
    }
  }
  if (!port.empty()) {
    if (port.front() != ':') return std::nullopt;
    for (const char c : port.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
  }
  std::string out(host);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Escapes in a single pass, so the '&' of an added reference is not escaped again; text that is
// already escaped is, and "&lt;" becomes "&amp;lt;".
void AppendEscapedHTML(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscapedHTML(out, s);
  return out;
}

}  // namespace text

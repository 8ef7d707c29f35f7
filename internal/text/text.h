#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Small readers of request and configuration text shared by several layers.
namespace text {

// How '+' reads in percent-encoded text: as itself in a path, as a blank in a query component.
enum class Plus { kKept, kBlank };

// Percent-decodes `raw` into `out` (cleared first). False when a '%' is not followed by two
// hex digits.
bool PercentDecode(std::string_view raw, std::string& out, Plus plus);

// One or more ASCII digits and nothing else (no sign, no blanks); nullopt when the value does
// not fit 64 bits.
std::optional<uint64_t> ParseDigits(std::string_view text);
// An optional '+' or '-', then one or more ASCII digits; nullopt when the value does not fit
// int64.
std::optional<int64_t> ParseInt64(std::string_view text);
// As ParseInt64, but a value beyond int64 gives the nearest limit instead of nullopt.
std::optional<int64_t> ParseInt64Clamped(std::string_view text);

// The token of an Authorization value "Bearer <token>": what follows the first space when the
// word before it is exactly "Bearer" (a tab is part of the word). The token may be empty.
std::optional<std::string_view> BearerToken(std::string_view header);
// As BearerToken, but an empty token counts as no token; /api/auth/me reads the header so.
std::optional<std::string_view> NonEmptyBearerToken(std::string_view header);

// The host of an absolute http:// or https:// address (scheme in any case), in lower case: a
// name of letters, digits, dots and hyphens, or a bracketed IPv6 address, after any user
// part and before an optional port of digits. nullopt for anything else, and for text a
// browser might read another way: blanks or control characters anywhere, bytes beyond ASCII,
// percent-escapes or other characters in the host, a missing "//".
std::optional<std::string> WebURLHost(std::string_view url);

// Appends `s` with the five characters that HTML gives meaning to (& < > " ') as character
// references, so it reads as text in element content and in quoted attribute values.
void AppendEscapedHTML(std::string& out, std::string_view s);
std::string EscapeHTML(std::string_view s);

}  // namespace text

#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace config {

// PUBLIC_URL as the links of mails and feeds start with it: http(s)://host[:port][/path],
// without its trailing slashes. The host is a name, an IPv4 address or a bracketed IPv6
// one; user info, an empty or out-of-range port, blanks, controls, non-ASCII bytes, a query
// and a fragment are refused. The error says what is wrong, as the start-up line shows it.
[[nodiscard]] std::expected<std::string, std::string> CheckPublicURL(std::string_view url);

}  // namespace config

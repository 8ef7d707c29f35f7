#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace utils {

// bcrypt $2a$, cost 10, 16 random salt bytes. Over 72 bytes:
// "bcrypt: password length exceeds 72 bytes".
[[nodiscard]] std::expected<std::string, std::string> HashPassword(std::string_view password);
// True only when `hash` is a well-formed bcrypt hash of `password`.
bool CheckPassword(std::string_view password, std::string_view hash);

}  // namespace utils

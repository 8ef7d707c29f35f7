#pragma once

#include <string>
#include <string_view>

namespace utils {

// `text` with the control characters U+0000 to U+001F and U+007F written as escapes (\r, \n,
// \t, others as \xHH), so a logged value cannot forge lines or drive a terminal. Every other
// byte is kept as it is.
std::string EscapeControl(std::string_view text);

}  // namespace utils

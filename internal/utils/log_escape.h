#pragma once

#include <string>
#include <string_view>

namespace utils {

// `text` with the control characters U+0000 to U+001F and U+007F written as escapes (\r, \n,
// \t, others as \xHH), so a logged value cannot forge lines or drive a terminal. Every other
// byte is kept as it is.
std::string EscapeControl(std::string_view text);
// The same appended to `out`; with `double_quotes`, every '"' is also written twice (a value
// shown between quotes, as the statement log shows bound texts).
void AppendEscapedControl(std::string& out, std::string_view text, bool double_quotes = false);

}  // namespace utils

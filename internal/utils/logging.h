#pragma once

#include <string>
#include <string_view>

namespace utils {

// "YYYY/MM/DD HH:MM:SS" in the local zone.
std::string LocalDateTime();
// Writes "YYYY/MM/DD HH:MM:SS message\n" to standard error in one write.
void LogStderr(std::string_view message);
// Writes `text` to standard output / error in one write call.
void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);

// An error text with its first letter lower-cased, to continue a message after a colon.
std::string LowerFirst(std::string text);

}  // namespace utils

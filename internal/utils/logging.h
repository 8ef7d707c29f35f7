#pragma once

#include <string>
#include <string_view>

namespace utils {

// Reads the time zone (TZ, else /etc/localtime) into the C library, which keeps it for the
// whole process. `main` calls it first, before any thread starts: POSIX lets localtime_r skip
// that step, and every local time of the logs and the stored records is made with it.
// (glibc's localtime_r loads the zone on first use, so tests that do not call it still get
// local times.)
void LoadTimeZone();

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

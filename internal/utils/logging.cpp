/*
 * Stamps log lines with local time and writes text straight to the standard descriptors, with no
 * stdio buffer in between. The public writers share one loop that finishes partial writes, and a
 * failed write is dropped without telling the caller.
 */
#include "internal/utils/logging.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>

namespace utils {
namespace {

// Loops only on partial writes and EINTR, so a whole line normally leaves in one call.
void writeAll(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void LoadTimeZone() { tzset(); }

std::string LocalDateTime() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  // Returns the length without the terminating NUL, here 19.
  const size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

// The line is assembled in full first, so stamp, message and newline go out together.
void LogStderr(std::string_view message) {
  std::string line = LocalDateTime();
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  line += message;
  line += '\n';
  writeAll(STDERR_FILENO, line);
}

void WriteStdout(std::string_view text) { writeAll(STDOUT_FILENO, text); }

void WriteStderr(std::string_view text) { writeAll(STDERR_FILENO, text); }

std::string LowerFirst(std::string text) {
  if (!text.empty()) {
    // The cast matters because tolower is undefined for negative char values.
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace utils

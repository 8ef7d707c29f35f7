#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/context.h"

namespace middleware {

// One line per request on standard output; coloured when standard output is a terminal that
// is not a dumb one (config's Process.DumbTerminal).
http::HandlerFunc RequestLogger(bool dumb_terminal = false);

// The pieces of the request-log line, exposed for tests and the panic guard.

// The local time now in the log's form: "2024/05/01 - 09:30:15".
std::string RequestLogTime();
// Shortest fitting unit with only the fraction digits needed: "512ns", "1.5µs",
// "1.234567ms", "2.5s", "2m3s", "1h0m0s"; zero is "0s".
std::string FormatLatency(std::chrono::nanoseconds latency);
// Double-quoted, with \" \\ and escapes for control characters, invalid UTF-8 bytes and
// non-printable code points; printable UTF-8 stays as is.
std::string QuoteLogText(std::string_view text);
// The path text of the line: the path, then "?" and the raw query when there is one. Values of
// query parameters whose name looks like a credential (token, key, code, secret, password,
// signature, ...) read "***"; the path and the query are each cut after kMaxLoggedPathBytes
// bytes (never inside a UTF-8 character) and end with "…(+N bytes)" naming what was left out.
constexpr size_t kMaxLoggedPathBytes = 1000;
std::string RequestLogPath(std::string_view path, std::string_view raw_query);

struct RequestLogEntry {
  std::string time;  // "2024/05/01 - 09:30:15"
  int status = 200;
  std::chrono::nanoseconds latency{0};
  std::string client_ip;
  std::string method;
  std::string path;  // with "?" and the raw query when there is one
  std::vector<std::string> errors;
};
// The whole entry: the line, its line break, then one "Error #NN: msg" line per error.
std::string FormatRequestLog(const RequestLogEntry& entry, bool colors);

}  // namespace middleware

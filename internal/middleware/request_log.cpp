/*
 * Writes one access-log line per request, followed by a line for each error recorded on it.
 * RequestLogger times the rest of the chain around ctx.Next, fills a RequestLogEntry and prints
 * what FormatRequestLog makes of it. The path takes a longer route: RequestLogPath masks
 * credentials in the query and cuts long text, then QuoteLogText escapes what a terminal should
 * not receive raw. Colour is decided once, when the step is built.
 */
#include "internal/middleware/request_log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "internal/json/utf8.h"
#include "internal/middleware/client_ip.h"
#include "internal/text/text.h"
#include "internal/utils/log_escape.h"
#include "internal/utils/logging.h"

namespace middleware {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

std::string_view statusColor(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

std::string_view methodColor(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[90;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  return kReset;
}

// Columns are counted in code points, so "µs" takes two.
size_t displayWidth(std::string_view s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Text wider than the column is written whole, here and in padRight, so a long value shifts the
// rest of the line instead of being cut.
void padLeft(std::string& out, std::string_view s, size_t width) {
  const size_t w = displayWidth(s);
  if (w < width) out.append(width - w, ' ');
  out += s;
}

void padRight(std::string& out, std::string_view s, size_t width) {
  out += s;
  const size_t w = displayWidth(s);
  if (w < width) out.append(width - w, ' ');
}

// Writes `value` / 10^prec with the fraction's trailing zeros (and a bare point) dropped.
std::string withFraction(uint64_t value, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  uint64_t frac = value % scale;
  if (frac == 0) return out;
  // The fraction is padded to prec digits because its leading zeros count: 1050 with prec 3 leaves
  // 50, which must become "050" and so "1.05", not "1.5".
  std::string digits = fmt::format("{:0{}}", frac, prec);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

// The request-log time, formatted once per second per thread: localtime_r takes a global lock.
// The thread_locals are a formatting buffer: what they hold depends only on the clock.
const std::string& logTime() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    cached = RequestLogTime();
    cached_second = now;
  }
  // The reference stays good only until this thread calls again in a later second, so callers
  // should copy the text.
  return cached;
}

// Letters, marks, digits, punctuation, symbols and the ASCII space; not controls, format
// characters, separators other than ' ', private use or noncharacters.
bool isPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r == 0x061C || r == 0x1680 || r == 0x180E || r == 0x3000 || r == 0xFEFF) return false;
  // These ranges include the zero-width characters and the bidirectional controls, which could
  // hide or reorder text on a terminal.
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F)) {
    return false;
  }
  // The mask test catches the last two code points of every plane, such as U+FFFE and U+1FFFF,
  // which are noncharacters.
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFDD0 && r <= 0xFDEF) ||
      (r >= 0xFFF9 && r <= 0xFFFB) || (r & 0xFFFE) == 0xFFFE) {
    return false;
  }
  if ((r >= 0xE0000 && r <= 0xE007F) || r >= 0xF0000) return false;
  return true;
}

// A query parameter name (percent-decoded, any case) whose value is a credential: the links
// mailed to people carry their tokens in the query.
bool secretName(std::string_view raw_name) {
  std::string name;
  // Decoding first lets "to%6ben" be recognised as "token". If it fails, the name is checked as it
  // was written.
  if (!text::PercentDecode(raw_name, name, text::Plus::kBlank)) name.assign(raw_name);
  std::transform(name.begin(), name.end(), name.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  // These count only as the whole name, since as fragments they would also hit "postcode" or
  // "author". Those in kParts match anywhere, as in "access_token" or "password".
  static constexpr std::string_view kWhole[] = {"code", "sig", "auth", "otp", "jwt"};
  static constexpr std::string_view kParts[] = {"token", "key", "secret", "pass", "signature"};
  if (std::find(std::begin(kWhole), std::end(kWhole), name) != std::end(kWhole)) return true;
  return std::any_of(std::begin(kParts), std::end(kParts),
                     [&](std::string_view part) { return name.find(part) != std::string::npos; });
}

// The query with the value of every credential-named parameter replaced by "***"; every
// other byte as it came.
std::string maskedQuery(std::string_view query) {
  std::string out;
  out.reserve(std::min(query.size(), kMaxLoggedPathBytes + 64));
  for (size_t start = 0;;) {
    const size_t amp = query.find('&', start);
    const std::string_view pair =
        query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    const size_t eq = pair.find('=');
    // A parameter with no value is copied as it is, having nothing to hide: "a=1&token=xyz&key="
    // becomes "a=1&token=***&key=".
    if (eq != std::string_view::npos && eq + 1 < pair.size() && secretName(pair.substr(0, eq))) {
      out.append(pair.substr(0, eq + 1));
      out += "***";
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  return out;
}

// Appends `text`, cut after kMaxLoggedPathBytes bytes at the start of a UTF-8 character, with
// the count of the bytes left out.
void appendCut(std::string& out, std::string_view text) {
  if (text.size() <= kMaxLoggedPathBytes) {
    out.append(text);
    return;
  }
  size_t kept = kMaxLoggedPathBytes;
  // Back to the first byte of the character the cut falls in (at most three continuations).
  for (int back = 0;
       back < 3 && kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80; ++back) {
    --kept;
  }
  out.append(text.substr(0, kept));
  fmt::format_to(std::back_inserter(out), "…(+{} bytes)", text.size() - kept);
}

}  // namespace

std::string RequestLogPath(std::string_view path, std::string_view raw_query) {
  std::string out;
  appendCut(out, path);
  if (!raw_query.empty()) {
    out += '?';
    // Masking runs over the whole query before the cut, so the limit and the count of omitted
    // bytes refer to the masked text. Path and query each have their own limit.
    appendCut(out, maskedQuery(raw_query));
  }
  return out;
}

std::string RequestLogTime() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[48];
  const size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d - %H:%M:%S", &tm);
  return std::string(buf, n);
}

std::string FormatLatency(std::chrono::nanoseconds latency) {
  const int64_t signed_ns = latency.count();
  const bool negative = signed_ns < 0;
  // The negation is done unsigned because the smallest int64_t has no positive counterpart and
  // negating it directly would overflow.
  const uint64_t ns = negative ? 0 - static_cast<uint64_t>(signed_ns) : signed_ns;
  std::string out;
  if (ns == 0) {
    out = "0s";
  } else if (ns < 1000) {
    out = std::to_string(ns) + "ns";
  } else if (ns < 1000000) {
    out = withFraction(ns, 3) + "\xC2\xB5s";
  } else if (ns < 1000000000) {
    out = withFraction(ns, 6) + "ms";
  } else {
    const uint64_t total_seconds = ns / 1000000000;
    const uint64_t sub = ns % 1000000000;
    const uint64_t hours = total_seconds / 3600;
    const uint64_t minutes = (total_seconds / 60) % 60;
    // Built from the seconds outwards. Minutes appear from 60 seconds on, even when zero, so 3600
    // s reads "1h0m0s" and 3661.5 s reads "1h1m1.5s".
    out = withFraction((total_seconds % 60) * 1000000000 + sub, 9) + "s";
    if (total_seconds >= 60) out = std::to_string(minutes) + "m" + out;
    if (hours > 0) out = std::to_string(hours) + "h" + out;
  }
  return negative ? "-" + out : out;
}

std::string QuoteLogText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t len = json::DecodeRune(reinterpret_cast<const unsigned char*>(text.data()) + i,
                                        text.size() - i, cp);
    // Bytes that do not decode are written one at a time as \xNN, and decoding resumes at the next
    // byte, so a single bad byte does not swallow the valid text after it.
    if (len == 0) {
      const auto b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      ++i;
      continue;
    }
    // Escaping both characters keeps the result unambiguous: a bare quote can only be the closing
    // one, and a backslash from the input cannot pass for an escape.
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (isPrintable(cp)) {
      out.append(text.substr(i, len));
    } else if (cp == '\a') {
      out += "\\a";
    } else if (cp == '\b') {
      out += "\\b";
    } else if (cp == '\f') {
      out += "\\f";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\v') {
      out += "\\v";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      out += kHex[cp >> 4];
      out += kHex[cp & 15];
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<uint32_t>(cp));
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string FormatRequestLog(const RequestLogEntry& entry, bool colors) {
  std::string out;
  out.reserve(128 + entry.path.size());
  out += "[WREN] ";
  out += entry.time;
  out += " |";
  // Colour codes are appended directly and kept out of the padding helpers, whose width count
  // would include their bytes and misalign the columns.
  if (colors) out += statusColor(entry.status);
  out += fmt::format(" {:3d} ", entry.status);
  if (colors) out += kReset;
  out += "| ";
  padLeft(out, FormatLatency(entry.latency), 13);
  out += " | ";
  // 15 columns fit the longest IPv4 text; a longer IPv6 address pushes the rest of its line to the
  // right.
  padLeft(out, utils::EscapeControl(entry.client_ip), 15);
  out += " |";
  if (colors) out += methodColor(entry.method);
  out += ' ';
  padRight(out, entry.method, 7);
  out += ' ';
  if (colors) out += kReset;
  out += ' ';
  out += QuoteLogText(entry.path);
  out += '\n';
  for (size_t i = 0; i < entry.errors.size(); ++i) {
    out += fmt::format("Error #{:02d}: {}\n", i + 1, utils::EscapeControl(entry.errors[i]));
  }
  return out;
}

http::HandlerFunc RequestLogger(bool dumb_terminal) {
  const bool colors = isatty(STDOUT_FILENO) == 1 && !dumb_terminal;
  return [colors](http::Context& ctx) {
    const auto start = std::chrono::steady_clock::now();
    std::string path = RequestLogPath(ctx.Path(), ctx.RawQuery());

    // Status and errors are read after this returns, once the later steps have set them. An
    // exception escaping from here skips the rest, and no line is written.
    ctx.Next();

    RequestLogEntry entry;
    entry.latency = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    if (entry.latency > std::chrono::minutes(1)) {
      // Past one minute the fraction is dropped, not rounded: 61.7 s is logged as "1m1s".
      entry.latency = std::chrono::duration_cast<std::chrono::seconds>(entry.latency);
    }
    entry.time = logTime();
    entry.status = ctx.StatusCode();
    entry.client_ip = ClientIP(ctx);
    entry.method = ctx.Method();
    entry.path = std::move(path);
    entry.errors = ctx.Errors();
    utils::WriteStdout(FormatRequestLog(entry, colors));
  };
}

}  // namespace middleware

#include "internal/database/statement_log.h"

#include <fmt/format.h>
#include <time.h>

#include <array>
#include <charconv>
#include <ctime>
#include <iterator>
#include <string>
#include <variant>

#include "internal/utils/log_escape.h"
#include "internal/utils/logging.h"

namespace database {

namespace {

// ---- Statement log ----
//
// Each entry is formatted into a buffer of the writing thread, which keeps its capacity from
// entry to entry, and leaves in one write() before the statement returns. Bound text values
// are cut after kMaxLoggedChars characters, so one request cannot write megabytes of log.

constexpr size_t kMaxLoggedChars = 1000;
// A buffer grown beyond this by one large entry is given back after it.
constexpr size_t kKeptEntryCapacity = 64 * 1024;

thread_local std::string t_entry;

// The byte length of the first `max_chars` UTF-8 characters of `text` (all of it when it
// has no more); a byte that does not continue a character counts as one.
size_t prefixOfChars(std::string_view text, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return i;
    ++chars;
  }
  return text.size();
}

void appendQuotedValue(std::string& out, std::string_view text) {
  const size_t kept = prefixOfChars(text, kMaxLoggedChars);
  out += '"';
  utils::AppendEscapedControl(out, text.substr(0, kept), true);
  if (kept < text.size())
    fmt::format_to(std::back_inserter(out), "…(+{} bytes)", text.size() - kept);
  out += '"';
}

template <class Int>
void appendDecimal(std::string& out, Int v) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

void appendArg(std::string& out, const Arg& arg) {
  struct Visitor {
    std::string& out;
    void operator()(std::nullptr_t) const { out += "NULL"; }
    void operator()(int64_t v) const { appendDecimal(out, v); }
    void operator()(uint64_t v) const { appendDecimal(out, v); }
    void operator()(bool v) const { out += v ? "true" : "false"; }
    void operator()(const std::string& v) const { appendQuotedValue(out, v); }
    void operator()(const models::Time& v) const {
      char text[models::kMaxTimeText];
      out += '"';
      out.append(text, models::FormatLogTo(v, text));
      out += '"';
    }
    void operator()(const Redacted&) const { out += "\"***\""; }
    void operator()(double v) const { fmt::format_to(std::back_inserter(out), "{}", v); }
  };
  std::visit(Visitor{out}, arg);
}

// The bytes where appendSql has something to decide: a placeholder or an opening quote.
constexpr std::array<bool, 256> kSqlStops = [] {
  std::array<bool, 256> t{};
  t['?'] = t['\''] = t['"'] = t['`'] = true;
  return t;
}();

// The statement with each '?' outside quotes replaced by its argument's log form.
void appendSql(std::string& out, std::string_view sql, const Args& args) {
  size_t next = 0;
  size_t run = 0;  // start of the text not yet copied
  size_t i = 0;
  while (next < args.size()) {
    while (i < sql.size() && !kSqlStops[static_cast<unsigned char>(sql[i])]) ++i;
    if (i == sql.size()) break;
    if (sql[i] != '?') {
      // A quoted name or text: skipped to its closing quote, or to the end.
      const size_t close = sql.find(sql[i], i + 1);
      if (close == std::string_view::npos) break;
      i = close + 1;
      continue;
    }
    out.append(sql.substr(run, i - run));
    appendArg(out, args[next++]);
    run = ++i;
  }
  out.append(sql.substr(run));
}

void appendLocation(std::string& out, const std::source_location& loc) {
  out += loc.file_name();
  out += ':';
  appendDecimal(out, loc.line());
}

// "\r\nYYYY/MM/DD HH:MM:SS " in the local zone (loaded by main, utils::LoadTimeZone; elsewhere
// by the C library on the first conversion); the text is made once per second.
void beginEntry(std::string& out) {
  thread_local time_t t_second = -1;
  thread_local char t_date[20];
  const time_t now = ::time(nullptr);
  if (now != t_second) {
    struct tm tm {};
    localtime_r(&now, &tm);
    if (std::strftime(t_date, sizeof t_date, "%Y/%m/%d %H:%M:%S", &tm) != 19) t_date[0] = '\0';
    t_second = now;
  }
  out.clear();
  out += "\r\n";
  out += t_date;
  out += ' ';
}

void endEntry(std::string& out) {
  out += '\n';
  utils::WriteStdout(out);
  if (out.capacity() > kKeptEntryCapacity) std::string().swap(out);
}

}  // namespace

void logStatement(const Handle::Impl& impl, std::chrono::nanoseconds elapsed,
                  std::chrono::nanoseconds slow, const std::optional<int64_t>& rows,
                  std::string_view sql, const Args& args, const DbError* error,
                  const std::source_location& loc) {
  if (!statementLogOn(impl)) return;
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  std::string& out = t_entry;
  beginEntry(out);
  const auto it = std::back_inserter(out);
  const auto appendRows = [&] {
    if (rows) {
      appendDecimal(out, *rows);
    } else {
      out += '-';
    }
  };
  if (error != nullptr) {
    out += "\x1b[31;1m";
    appendLocation(out, loc);
    out += " \x1b[35;1m";
    utils::AppendEscapedControl(out, error->message);
    fmt::format_to(it, "\n\x1b[0m\x1b[33m[{:.3f}ms] \x1b[34;1m[rows:", ms);
    appendRows();
    out += "]\x1b[0m ";
    appendSql(out, sql, args);
  } else if (elapsed > slow) {
    out += "\x1b[32m";
    appendLocation(out, loc);
    fmt::format_to(it,
                   " \x1b[33mSLOW SQL >= 200ms\n\x1b[0m\x1b[31;1m[{:.3f}ms] \x1b[33m[rows:", ms);
    appendRows();
    out += "]\x1b[35m ";
    appendSql(out, sql, args);
    out += "\x1b[0m";
  } else {
    out += "\x1b[32m";
    appendLocation(out, loc);
    fmt::format_to(it, "\n\x1b[0m\x1b[33m[{:.3f}ms] \x1b[34;1m[rows:", ms);
    appendRows();
    out += "]\x1b[0m ";
    appendSql(out, sql, args);
  }
  endEntry(out);
}

void logError(const Handle::Impl& impl, std::string_view message, const std::source_location& loc) {
  if (!statementLogOn(impl)) return;
  std::string& out = t_entry;
  beginEntry(out);
  out += "\x1b[35m";
  appendLocation(out, loc);
  out += "\n\x1b[0m\x1b[31m[error] \x1b[0m";
  utils::AppendEscapedControl(out, message);
  endEntry(out);
}

}  // namespace database

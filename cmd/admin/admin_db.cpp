// The shared helpers of wrenfold-admin (admin.h).

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <utility>

#include "cmd/admin/admin.h"
#include "internal/config/config.h"
#include "internal/json/utf8.h"

namespace admin {

namespace fs = std::filesystem;

namespace {

// Opens the database for the admin commands, turns data-layer errors into the text a command
// prints, and answers small questions about a database's tables and soundness. openExisting ties
// the opening steps together: requireFile first, then openDatabase, with openFailure wording what
// went wrong. Failures travel as the error side of std::expected, so callers decide what to print.
// Progress stands apart and writes only to standard error.
constexpr std::string_view kTableExists =
    "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?";
constexpr std::string_view kIntegrityCheck = "PRAGMA integrity_check";

}  // namespace

std::string dbPath() { return config::DatabasePath(); }

Result requireFile(const std::string& path) {
  std::error_code ec;
  // The error_code overload returns false rather than throwing when the lookup itself fails, so a
  // path that cannot be examined is also reported as not found.
  if (!fs::exists(path, ec)) {
    return std::unexpected(fmt::format("database file not found: {} (set DB_PATH)", path));
  }
  return {};
}

std::expected<HandlePtr, OpenFailure> openDatabase(const std::string& path, bool create) {
  database::OpenResult result = create ? database::Open(path) : database::OpenExisting(path);
  // This comes before the error check, so it relies on the data layer supplying a handle with a
  // failed result too.
  result.handle->SetStatementLog(false);
  if (!result.error) return std::move(result.handle);
  // The data layer names the path only when the file itself cannot be opened.
  const bool reading = result.error->message.find(" " + path) == std::string::npos;
  // The flag rests on the wording of the data layer's message; changing that wording changes which
  // form openFailure prints.
  return std::unexpected(OpenFailure{*result.error, reading});
}

std::string openFailure(const std::string& path, const OpenFailure& failure,
                        std::string_view command) {
  std::string reason = failure.error.message;
  if (failure.reading) return fmt::format("{}{}", command, reason);
  // For path /data/a.db, "unable to open database file /data/a.db: No such file" is cut to "unable
  // to open database file". A message without that pattern is kept whole.
  if (const size_t at = reason.find(" " + path + ": "); at != std::string::npos) reason.resize(at);
  return fmt::format("cannot open {}: {}", path, reason);
}

std::expected<HandlePtr, std::string> openExisting(const std::string& path,
                                                   std::string_view command) {
  if (auto present = requireFile(path); !present) return std::unexpected(present.error());
  auto db = openDatabase(path, false);
  if (!db) return std::unexpected(openFailure(path, db.error(), command));
  return std::move(*db);
}

// Doubling an embedded backtick keeps it from ending the identifier: a`b becomes `a``b`.
std::string quoteIdent(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

bool validUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  while (n > 0) {
    char32_t rune;
    const size_t len = json::DecodeRune(p, n, rune);
    // A zero length marks bytes that do not decode, and stopping here also keeps the loop from
    // standing still. An empty string is valid.
    if (len == 0) return false;
    p += len;
    n -= len;
  }
  return true;
}

namespace {
// One body serves both Session and Tx, which need only offer the same Query call. The name is
// bound as a value, so it needs no quoting, and it must match the stored spelling including case.
template <typename Db>
std::expected<bool, std::string> tableExistsIn(Db& db, std::string_view table) {
  int64_t found = 0;
  auto ok = db.Query(kTableExists, {std::string(table)},
                     [&](const database::Row& row) { found = row.Int(0); });
  if (!ok) return std::unexpected(ok.error().message);
  return found > 0;
}
}  // namespace

std::expected<bool, std::string> tableExists(database::Session& db, std::string_view table) {
  return tableExistsIn(db, table);
}

std::expected<bool, std::string> tableExists(database::Tx& tx, std::string_view table) {
  return tableExistsIn(tx, table);
}

std::expected<std::vector<std::string>, std::string> integrityCheck(database::Session& db) {
  std::vector<std::string> lines;
  // Damage that SQLite can describe arrives as rows, not as an error, so success here does not
  // mean the database is sound; pass the lines to isOk.
  auto ok = db.Query(kIntegrityCheck, {},
                     [&](const database::Row& row) { lines.push_back(row.Text(0)); });
  if (!ok) return std::unexpected(ok.error().message);
  return lines;
}

bool isOk(const std::vector<std::string>& lines) { return lines.size() == 1 && lines[0] == "ok"; }

Progress::Progress(std::string_view label, bool quiet)
    : label_(label), enabled_(!quiet && ::isatty(STDERR_FILENO) == 1) {}

// A command that fails half-way still leaves the terminal on a fresh line for its error.
Progress::~Progress() {
  // Only a line that was shown and not finished leaves the cursor mid-line.
  if (enabled_ && shown_ && !finished_) std::fputs("\n", stderr);
}

void Progress::show(std::string_view text) {
  // \r and erase-to-end-of-line: the line is rewritten in place.
  std::fputs(fmt::format("\r{}: {}\x1b[K", label_, text).c_str(), stderr);
  // The text has no newline, so it is flushed explicitly. Setting shown_ afterwards is what starts
  // the interval limit in Update; the first update is shown at once.
  std::fflush(stderr);
  shown_ = true;
}

void Progress::Finish(std::string_view text) {
  if (!enabled_ || finished_) return;
  // Calls show directly, bypassing the interval, so the final state appears even right after an
  // update.
  show(text);
  std::fputs("\n", stderr);
  finished_ = true;
}

// Units are decimal: 999 gives "999 B", 1000 gives "1.0 kB" and 12345678 gives "12.3 MB". GB is
// the largest unit, so 2.5e12 bytes read "2500.00 GB".
std::string humanBytes(uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  if (bytes < 1000 * 1000) return fmt::format("{:.1f} kB", bytes / 1e3);
  if (bytes < 1000ull * 1000 * 1000) return fmt::format("{:.1f} MB", bytes / 1e6);
  return fmt::format("{:.2f} GB", bytes / 1e9);
}

}  // namespace admin

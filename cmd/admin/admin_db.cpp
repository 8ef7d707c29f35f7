// The shared helpers of wrenfold-admin (admin.h).

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "cmd/admin/admin.h"
#include "internal/config/config.h"
#include "internal/json/utf8.h"

namespace admin {

namespace fs = std::filesystem;

namespace {
constexpr int kBusyTimeoutMs = 5000;
}  // namespace

std::string dbPath() { return config::getEnv("DB_PATH", "./data/wrenfold.db"); }

std::string sqliteError(sqlite3* db) { return sqlite3_errmsg(db); }

std::expected<DbPtr, std::string> openDb(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  DbPtr db(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected(
        fmt::format("cannot open {}: {}", path, raw ? sqliteError(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  sqlite3_extended_result_codes(db.get(), 1);
  return db;
}

std::expected<DbPtr, std::string> openExisting(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    return std::unexpected(fmt::format("database file not found: {} (set DB_PATH)", path));
  }
  return openDb(path, SQLITE_OPEN_READWRITE);
}

std::expected<StmtPtr, std::string> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    return std::unexpected(sqliteError(db));
  }
  return StmtPtr(raw);
}

Result exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqliteError(db);
    sqlite3_free(err);
    return std::unexpected(msg);
  }
  return {};
}

void bindText(sqlite3_stmt* s, int i, std::string_view text) {
  sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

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
    if (len == 0) return false;
    p += len;
    n -= len;
  }
  return true;
}

std::expected<bool, std::string> tableExists(sqlite3* db, std::string_view table) {
  auto stmt = prepare(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?");
  if (!stmt) return std::unexpected(stmt.error());
  bindText(stmt->get(), 1, table);
  if (sqlite3_step(stmt->get()) != SQLITE_ROW) return std::unexpected(sqliteError(db));
  return sqlite3_column_int64(stmt->get(), 0) > 0;
}

std::expected<std::vector<std::string>, std::string> integrityCheck(sqlite3* db) {
  auto stmt = prepare(db, "PRAGMA integrity_check");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::string> lines;
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt->get(), 0);
    lines.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
  }
  if (rc != SQLITE_DONE) return std::unexpected(sqliteError(db));
  return lines;
}

bool isOk(const std::vector<std::string>& lines) { return lines.size() == 1 && lines[0] == "ok"; }

Transaction::~Transaction() {
  if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Result Transaction::Begin(const char* sql) {
  auto ok = exec(db_, sql);
  open_ = ok.has_value();
  return ok;
}

Result Transaction::Commit() {
  auto ok = exec(db_, "COMMIT");
  if (ok) open_ = false;
  return ok;
}

Progress::Progress(std::string_view label, bool quiet)
    : label_(label), enabled_(!quiet && ::isatty(STDERR_FILENO) == 1) {}

// A command that fails half-way still leaves the terminal on a fresh line for its error.
Progress::~Progress() {
  if (enabled_ && shown_ && !finished_) std::fputs("\n", stderr);
}

void Progress::show(std::string_view text) {
  // \r and erase-to-end-of-line: the line is rewritten in place.
  std::fputs(fmt::format("\r{}: {}\x1b[K", label_, text).c_str(), stderr);
  std::fflush(stderr);
  shown_ = true;
}

void Progress::Finish(std::string_view text) {
  if (!enabled_ || finished_) return;
  show(text);
  std::fputs("\n", stderr);
  finished_ = true;
}

std::string humanBytes(uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  if (bytes < 1000 * 1000) return fmt::format("{:.1f} kB", bytes / 1e3);
  if (bytes < 1000ull * 1000 * 1000) return fmt::format("{:.1f} MB", bytes / 1e6);
  return fmt::format("{:.2f} GB", bytes / 1e9);
}

}  // namespace admin

#pragma once

// Pieces shared by the wrenfold-admin commands: SQLite handles that close themselves, the
// few statement helpers every command uses, and the progress line. Each command lives in a
// file of its own and is called from the dispatch in main.cpp. Nothing here is shared
// between threads: the tool is single-threaded.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace admin {

using Result = std::expected<void, std::string>;

// The server's tables in migration order; an export lists them in this order.
inline constexpr std::string_view kTables[] = {
    "users", "comments", "likes", "like_counts", "post_meta", "micro_posts", "micro_post_likes"};
inline constexpr std::string_view kSequenceTable = "sqlite_sequence";

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;

struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// DB_PATH, with the server's default.
std::string dbPath();
std::string sqliteError(sqlite3* db);
// Opens with the server's busy timeout, so the tool waits for the server's locks.
std::expected<DbPtr, std::string> openDb(const std::string& path, int flags);
// The existing database; a missing file is refused rather than created.
std::expected<DbPtr, std::string> openExisting(const std::string& path);
std::expected<StmtPtr, std::string> prepare(sqlite3* db, std::string_view sql);
Result exec(sqlite3* db, const char* sql);
void bindText(sqlite3_stmt* s, int i, std::string_view text);
std::string quoteIdent(std::string_view name);
bool validUtf8(std::string_view s);
std::expected<bool, std::string> tableExists(sqlite3* db, std::string_view table);
// The lines of PRAGMA integrity_check; a sound database gives the single line "ok".
std::expected<std::vector<std::string>, std::string> integrityCheck(sqlite3* db);
bool isOk(const std::vector<std::string>& lines);

// A transaction that rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {}
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Result Begin(const char* sql);
  Result Commit();

 private:
  sqlite3* db_;
  bool open_ = false;
};

// One line on standard error, rewritten in place, while standard error is a terminal; silent
// otherwise, so logs and scripts see only the command's own result. Updates come at most a
// few times a second; Finish writes the last state and ends the line.
class Progress {
 public:
  // `quiet` turns it off regardless, e.g. while the command's own output is on the terminal.
  explicit Progress(std::string_view label, bool quiet = false);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  bool enabled() const { return enabled_; }
  // `text` is only asked for when a line is due.
  template <typename MakeText>
  void Update(MakeText&& text) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (shown_ && now - last_ < kInterval) return;
    last_ = now;
    show(text());
  }
  void Finish(std::string_view text);

 private:
  static constexpr std::chrono::milliseconds kInterval{250};
  void show(std::string_view text);

  std::string label_;
  bool enabled_ = false;
  bool shown_ = false;
  bool finished_ = false;
  std::chrono::steady_clock::time_point last_{};
};

// "12.3 MB" style sizes for progress lines.
std::string humanBytes(uint64_t bytes);

// The commands, one file each.
Result cmdBackup(const std::string& dest);
Result cmdBackupDir(const std::string& dir, long keep);
Result cmdImport(const std::string& file);

}  // namespace admin

#pragma once

// Pieces shared by the wrenfold-admin commands: opening the database through the library's
// data layer, the integrity check, and the progress line. Each command group lives in a file
// of its own and is called from the dispatch in main.cpp. Nothing here is shared between
// threads: the tool is single-threaded.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/database/session.h"

namespace admin {

// What a step of a command came to: nothing, or the line that says why it failed. A dropped
// one does not compile.
class [[nodiscard]] Result : public std::expected<void, std::string> {
  using Base = std::expected<void, std::string>;

 public:
  using Base::Base;
  Result() = default;
  Result(Base plain) : Base(std::move(plain)) {}
};
using HandlePtr = std::unique_ptr<database::Handle>;

// SQLite's own table of AUTOINCREMENT counters; an export writes it after the schema's tables.
inline constexpr std::string_view kSequenceTable = "sqlite_sequence";

// The longest comment text, in bytes of UTF-8, that an import stores (the requests' own
// limit is lower; imported comments may be longer than a request may write). The XML imports
// skip longer ones; the JSON-lines import accepts comments up to it, so an export of what the
// XML imports stored can be imported again.
inline constexpr std::size_t kImportedTextMaxBytes = 65536;

// DB_PATH, with the server's default.
std::string dbPath();
// Refuses a missing database file, naming DB_PATH.
Result requireFile(const std::string& path);
// The database at `path` through the data layer, its statement log off: the tool's output is
// its own result only. With `create` a missing file is made and a file this process may only
// read is refused (database::Open); otherwise the file is never made and may be read-only
// (database::OpenExisting). `reading` tells a file that opened but could not be read (no
// database, damaged, locked beyond the busy timeout) from one that could not be opened.
struct OpenFailure {
  database::DbError error;
  bool reading = false;
};
[[nodiscard]] std::expected<HandlePtr, OpenFailure> openDatabase(const std::string& path,
                                                                 bool create);
// "cannot open PATH: REASON" with SQLite's reason alone (the data layer's message repeats the
// path before the system's); a failure of reading as the commands report a failed statement,
// `command` (e.g. "check: ") and SQLite's reason.
std::string openFailure(const std::string& path, const OpenFailure& failure,
                        std::string_view command);
// The existing database at `path`; a missing file is refused rather than created. Failures
// read as openFailure writes them.
[[nodiscard]] std::expected<HandlePtr, std::string> openExisting(const std::string& path,
                                                                 std::string_view command);
std::string quoteIdent(std::string_view name);
bool validUtf8(std::string_view s);
// Whether the database has a table of that name.
[[nodiscard]] std::expected<bool, std::string> tableExists(database::Session& db,
                                                           std::string_view table);
[[nodiscard]] std::expected<bool, std::string> tableExists(database::Tx& tx,
                                                           std::string_view table);
// The lines of PRAGMA integrity_check; a sound database gives the single line "ok".
[[nodiscard]] std::expected<std::vector<std::string>, std::string> integrityCheck(
    database::Session& db);
bool isOk(const std::vector<std::string>& lines);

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

// The commands, one file per group. Those returning int give the exit status themselves.
Result cmdBackup(const std::string& dest);
Result cmdBackupDir(const std::string& dir, long keep);
int cmdCheck();
Result cmdExport();
Result cmdImport(const std::string& file);
Result cmdSetRole(const std::string& name, const std::string& role);
Result cmdSetPassword(const std::string& name);
Result cmdLogout(const std::string& name);
Result cmdUserTwins();
// user block NAME [--hide], user unblock NAME (blocks.cpp).
Result cmdBlock(const std::string& name, bool hide_comments);
Result cmdUnblock(const std::string& name);

}  // namespace admin

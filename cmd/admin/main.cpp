// wrenfold-admin: maintenance commands on the database file named by DB_PATH. Every command
// is safe while the server serves the same file: reads run in one read transaction, writes in
// one transaction, and both wait for the server's locks as the server waits for theirs.

#include <fmt/format.h>
#include <signal.h>
#include <sqlite3.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/admin/comments.h"
#include "internal/config/config.h"
#include "internal/database/schema.h"
#include "internal/json/reader.h"
#include "internal/json/utf8.h"
#include "internal/json/writer.h"
#include "internal/models/time.h"
#include "internal/utils/password.h"

namespace {

namespace fs = std::filesystem;
using Result = std::expected<void, std::string>;

constexpr std::string_view kHelp = R"(usage: wrenfold-admin COMMAND [ARGS]

Works on the database file named by DB_PATH (default ./data/wrenfold.db), also while the
server is running on it. Errors are one line on standard error and a non-zero exit status.

commands:
  backup DEST                    copy the database to DEST with SQLite's online backup; the
                                 copy is one consistent state, checked before it replaces DEST
  check                          run PRAGMA integrity_check; exit 0 only when it says "ok"
  export                         write every record as JSON lines to standard output
  import FILE                    load an export into a new or empty database
  user set-role NAME admin|user  change a user's role (tokens already issued keep their role
                                 until they expire)
  user set-password NAME         set a user's password, read from standard input (one line);
                                 at least 6 characters and at most 72 bytes
  --help                         show this text

An export holds every stored column, password hashes included: keep it as private as the
database file itself.
)";

// The server's tables in migration order; an export lists them in this order.
constexpr std::string_view kTables[] = {
    "users", "comments", "likes", "like_counts", "post_meta", "micro_posts", "micro_post_likes"};
constexpr std::string_view kSequenceTable = "sqlite_sequence";
constexpr int kBusyTimeoutMs = 5000;
constexpr size_t kMinPasswordChars = 6;

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;

struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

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

// The existing database; a missing file is refused rather than created.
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

// A transaction that rolls back unless committed.
class Transaction {
 public:
  Transaction(sqlite3* db) : db_(db) {}
  ~Transaction() {
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Result Begin(const char* sql) {
    auto ok = exec(db_, sql);
    open_ = ok.has_value();
    return ok;
  }
  Result Commit() {
    auto ok = exec(db_, "COMMIT");
    if (ok) open_ = false;
    return ok;
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

// --- backup ---

// SQLite reports busy while the server holds its write lock; the copy waits it out.
Result copyDatabase(sqlite3* src, sqlite3* dst) {
  sqlite3_backup* backup = sqlite3_backup_init(dst, "main", src, "main");
  if (!backup) return std::unexpected(sqliteError(dst));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int rc;
  for (;;) {
    // All pages in one step: the copy is taken under one read lock, so it is one state of
    // the database even while the server writes.
    rc = sqlite3_backup_step(backup, -1);
    if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || std::chrono::steady_clock::now() > deadline)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return std::unexpected(sqlite3_errstr(rc));
  return {};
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

// The copy is written beside DEST and renamed over it once checked, so a failed backup never
// leaves a torn file at DEST.
Result cmdBackup(const std::string& dest) {
  const std::string path = dbPath();
  auto src = openExisting(path);
  if (!src) return std::unexpected(src.error());
  std::error_code ec;
  if (fs::exists(dest, ec) && fs::equivalent(dest, path, ec)) {
    return std::unexpected("backup: the destination is the database itself");
  }
  const std::string tmp = fmt::format("{}.tmp-{}", dest, ::getpid());
  fs::remove(tmp, ec);
  auto cleanup = [&] { fs::remove(tmp, ec); };
  {
    auto dst = openDb(tmp, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!dst) return std::unexpected("backup: " + dst.error());
    // Password hashes are inside: owner only.
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, ec);
    if (auto ok = copyDatabase(src->get(), dst->get()); !ok) {
      dst->reset();
      cleanup();
      return std::unexpected("backup: " + ok.error());
    }
    auto lines = integrityCheck(dst->get());
    if (!lines || !isOk(*lines)) {
      dst->reset();
      cleanup();
      return std::unexpected("backup: the copy failed its integrity check");
    }
  }
  fs::rename(tmp, dest, ec);
  if (ec) {
    const std::string reason = ec.message();
    cleanup();
    return std::unexpected(fmt::format("backup: cannot move the copy to {}: {}", dest, reason));
  }
  std::cout << fmt::format("backed up {} to {}\n", path, dest);
  return {};
}

// --- check ---

int cmdCheck() {
  auto db = openExisting(dbPath());
  if (!db) {
    std::cerr << "wrenfold-admin: " << db.error() << "\n";
    return 1;
  }
  auto lines = integrityCheck(db->get());
  if (!lines) {
    std::cerr << "wrenfold-admin: check: " << lines.error() << "\n";
    return 1;
  }
  for (const std::string& line : *lines) std::cout << line << "\n";
  std::cout.flush();
  if (isOk(*lines)) return 0;
  std::cerr << "wrenfold-admin: check: the database is damaged\n";
  return 1;
}

// --- export ---

std::expected<bool, std::string> tableExists(sqlite3* db, std::string_view table) {
  auto stmt = prepare(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?");
  if (!stmt) return std::unexpected(stmt.error());
  bindText(stmt->get(), 1, table);
  if (sqlite3_step(stmt->get()) != SQLITE_ROW) return std::unexpected(sqliteError(db));
  return sqlite3_column_int64(stmt->get(), 0) > 0;
}

// One value in JSON as stored: integers and reals as numbers, text as strings.
Result appendValue(json::Writer& w, sqlite3_stmt* s, int col, std::string_view table) {
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_NULL:
      w.Null();
      return {};
    case SQLITE_INTEGER:
      w.Int(sqlite3_column_int64(s, col));
      return {};
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(s, col);
      std::string text = fmt::format("{}", d);
      if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
      if (text.find_first_of("ni") != std::string::npos) {  // inf, nan
        return std::unexpected(fmt::format("{}.{} holds {}, which JSON cannot carry", table,
                                           sqlite3_column_name(s, col), text));
      }
      w.Raw(text);
      return {};
    }
    case SQLITE_TEXT: {
      const auto* p = sqlite3_column_text(s, col);
      std::string_view text(reinterpret_cast<const char*>(p),
                            static_cast<size_t>(sqlite3_column_bytes(s, col)));
      if (!validUtf8(text)) {
        return std::unexpected(
            fmt::format("{}.{} holds text that is not UTF-8", table, sqlite3_column_name(s, col)));
      }
      w.String(text);
      return {};
    }
    default:
      return std::unexpected(fmt::format("{}.{} holds a blob", table, sqlite3_column_name(s, col)));
  }
}

Result writeOut(std::string_view line) {
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) {
    return std::unexpected(
        fmt::format("cannot write to standard output: {}", std::strerror(errno)));
  }
  return {};
}

Result exportTable(sqlite3* db, std::string_view table, std::string_view order) {
  auto stmt = prepare(db, fmt::format("SELECT * FROM {} ORDER BY {}", quoteIdent(table), order));
  if (!stmt) return std::unexpected(stmt.error());
  sqlite3_stmt* s = stmt->get();
  const int cols = sqlite3_column_count(s);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    json::Writer w;
    w.BeginObject().Key("table").String(table).Key("row").BeginObject();
    for (int c = 0; c < cols; ++c) {
      w.Key(sqlite3_column_name(s, c));
      if (auto ok = appendValue(w, s, c, table); !ok) return ok;
    }
    w.EndObject().EndObject();
    std::string line = w.Take();
    line += '\n';
    if (auto ok = writeOut(line); !ok) return ok;
  }
  if (rc != SQLITE_DONE) return std::unexpected(sqliteError(db));
  return {};
}

// The whole export is read in one read transaction, so it is one state of the database.
// sqlite_sequence comes last: it keeps ids from being reused after an import.
Result cmdExport() {
  auto db = openExisting(dbPath());
  if (!db) return std::unexpected(db.error());
  Transaction tx(db->get());
  if (auto ok = tx.Begin("BEGIN"); !ok) return std::unexpected("export: " + ok.error());
  for (std::string_view table : kTables) {
    auto exists = tableExists(db->get(), table);
    if (!exists) return std::unexpected("export: " + exists.error());
    if (!*exists) {
      return std::unexpected(fmt::format(
          "export: table {} is missing (start the server once to create the schema)", table));
    }
  }
  for (std::string_view table : kTables) {
    if (auto ok = exportTable(db->get(), table, "rowid"); !ok)
      return std::unexpected("export: " + ok.error());
  }
  auto seq = tableExists(db->get(), kSequenceTable);
  if (seq && *seq) {
    if (auto ok = exportTable(db->get(), kSequenceTable, "name"); !ok)
      return std::unexpected("export: " + ok.error());
  }
  if (std::fflush(stdout) != 0)
    return std::unexpected(
        fmt::format("export: cannot write to standard output: {}", std::strerror(errno)));
  return tx.Commit();
}

// --- import ---

std::expected<std::set<std::string>, std::string> columnsOf(sqlite3* db, std::string_view table) {
  auto stmt = prepare(db, fmt::format("PRAGMA table_info({})", quoteIdent(table)));
  if (!stmt) return std::unexpected(stmt.error());
  std::set<std::string> cols;
  while (sqlite3_step(stmt->get()) == SQLITE_ROW) {
    cols.emplace(reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 1)));
  }
  return cols;
}

std::expected<std::vector<std::string>, std::string> userTables(sqlite3* db) {
  auto stmt =
      prepare(db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::string> names;
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0)));
  }
  if (rc != SQLITE_DONE) return std::unexpected(sqliteError(db));
  return names;
}

// Nothing is refused more readily than an import over live data: the target must have no
// tables at all (a new file) or the server's tables without a single row.
Result prepareTarget(sqlite3* db, const std::string& path) {
  auto tables = userTables(db);
  if (!tables) return std::unexpected(tables.error());
  if (tables->empty()) {
    for (const std::string& sql : database::SchemaStatements()) {
      if (auto ok = exec(db, sql.c_str()); !ok) return ok;
    }
    return {};
  }
  for (const std::string& table : *tables) {
    auto stmt = prepare(db, fmt::format("SELECT 1 FROM {} LIMIT 1", quoteIdent(table)));
    if (!stmt) return std::unexpected(stmt.error());
    if (sqlite3_step(stmt->get()) == SQLITE_ROW) {
      return std::unexpected(fmt::format(
          "the database {} is not empty (table {} has rows); import only into a new or empty "
          "database",
          path, table));
    }
  }
  for (std::string_view table : kTables) {
    auto exists = tableExists(db, table);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) {
      return std::unexpected(fmt::format("the database {} has no table {}", path, table));
    }
  }
  return {};
}

Result bindJson(sqlite3_stmt* s, int i, const json::Value& v) {
  using Kind = json::Value::Kind;
  switch (v.kind) {
    case Kind::Null:
      sqlite3_bind_null(s, i);
      return {};
    case Kind::Bool:
      sqlite3_bind_int64(s, i, v.boolean ? 1 : 0);
      return {};
    case Kind::String:
      bindText(s, i, v.text);
      return {};
    case Kind::Number: {
      int64_t n = 0;
      const char* end = v.text.data() + v.text.size();
      if (auto [p, ec] = std::from_chars(v.text.data(), end, n); ec == std::errc() && p == end) {
        sqlite3_bind_int64(s, i, n);
        return {};
      }
      double d = 0;
      if (auto [p, ec] = std::from_chars(v.text.data(), end, d); ec == std::errc() && p == end) {
        sqlite3_bind_double(s, i, d);
        return {};
      }
      return std::unexpected("number out of range: " + v.text);
    }
    default:
      return std::unexpected("a column value must be null, a number or a string");
  }
}

const json::Value* member(const json::Value& obj, std::string_view key) {
  for (const auto& [k, v] : obj.members)
    if (k == key) return &v;
  return nullptr;
}

struct Importer {
  sqlite3* db;
  std::map<std::string, std::set<std::string>> columns;  // known tables and their columns
  std::vector<std::pair<std::string, int64_t>> sequences;
  size_t records = 0;

  Result Line(std::string_view line) {
    auto doc = json::ParseFirst(line);
    if (!doc) return std::unexpected("not JSON: " + doc.error());
    const json::Value* table =
        doc->kind == json::Value::Kind::Object ? member(*doc, "table") : nullptr;
    const json::Value* row = table ? member(*doc, "row") : nullptr;
    if (!table || table->kind != json::Value::Kind::String || !row ||
        row->kind != json::Value::Kind::Object) {
      return std::unexpected(R"(expected {"table":NAME,"row":{...}})");
    }
    if (table->text == kSequenceTable) return sequence(*row);
    auto known = columns.find(table->text);
    if (known == columns.end()) return std::unexpected("unknown table " + table->text);
    if (row->members.empty()) return std::unexpected("empty row");
    std::string names, marks;
    for (const auto& [col, value] : row->members) {
      if (!known->second.count(col))
        return std::unexpected(fmt::format("table {} has no column {}", table->text, col));
      if (!names.empty()) {
        names += ',';
        marks += ',';
      }
      names += quoteIdent(col);
      marks += '?';
    }
    auto stmt = prepare(
        db, fmt::format("INSERT INTO {} ({}) VALUES ({})", quoteIdent(table->text), names, marks));
    if (!stmt) return std::unexpected(stmt.error());
    int i = 1;
    for (const auto& [col, value] : row->members) {
      if (auto ok = bindJson(stmt->get(), i++, value); !ok)
        return std::unexpected(fmt::format("{}.{}: {}", table->text, col, ok.error()));
    }
    if (sqlite3_step(stmt->get()) != SQLITE_DONE) return std::unexpected(sqliteError(db));
    ++records;
    return {};
  }

  Result sequence(const json::Value& row) {
    const json::Value* name = member(row, "name");
    const json::Value* seq = member(row, "seq");
    int64_t n = 0;
    if (!name || name->kind != json::Value::Kind::String || !seq ||
        seq->kind != json::Value::Kind::Number ||
        std::from_chars(seq->text.data(), seq->text.data() + seq->text.size(), n).ec !=
            std::errc()) {
      return std::unexpected(R"(expected {"name":TABLE,"seq":NUMBER})");
    }
    if (!columns.count(name->text)) return std::unexpected("unknown table " + name->text);
    sequences.emplace_back(name->text, n);
    return {};
  }

  // After the rows: each table's counter goes to the exported value when that is higher, so
  // ids of rows deleted before the export are not handed out again.
  Result ApplySequences() {
    for (const auto& [table, seq] : sequences) {
      auto up = prepare(db, "UPDATE sqlite_sequence SET seq = max(seq, ?) WHERE name = ?");
      if (!up) return std::unexpected(up.error());
      sqlite3_bind_int64(up->get(), 1, seq);
      bindText(up->get(), 2, table);
      if (sqlite3_step(up->get()) != SQLITE_DONE) return std::unexpected(sqliteError(db));
      if (sqlite3_changes(db) > 0) continue;
      auto ins = prepare(db, "INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)");
      if (!ins) return std::unexpected(ins.error());
      bindText(ins->get(), 1, table);
      sqlite3_bind_int64(ins->get(), 2, seq);
      if (sqlite3_step(ins->get()) != SQLITE_DONE) return std::unexpected(sqliteError(db));
    }
    return {};
  }
};

Result cmdImport(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::unexpected(fmt::format("import: cannot read {}: {}", file, std::strerror(errno)));

  const std::string path = dbPath();
  std::error_code ec;
  const bool created = !fs::exists(path, ec);
  if (created) {
    const fs::path dir = fs::path(path).parent_path();
    if (!dir.empty()) fs::create_directories(dir, ec);
  }
  bool keep = false;
  auto removeCreated = [&] {
    if (created && !keep) fs::remove(path, ec);
  };

  Result outcome = [&]() -> Result {
    auto db = openDb(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!db) return std::unexpected("import: " + db.error());
    // Password hashes go in: a new file is the owner's only.
    if (created) fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ec);
    Transaction tx(db->get());
    // IMMEDIATE: no server write can slip in between the emptiness check and the rows.
    if (auto ok = tx.Begin("BEGIN IMMEDIATE"); !ok) return std::unexpected("import: " + ok.error());
    if (auto ok = prepareTarget(db->get(), path); !ok)
      return std::unexpected("import: " + ok.error());

    Importer importer{db->get(), {}, {}, 0};
    for (std::string_view table : kTables) {
      auto cols = columnsOf(db->get(), table);
      if (!cols) return std::unexpected("import: " + cols.error());
      importer.columns.emplace(std::string(table), std::move(*cols));
    }
    std::string line;
    size_t number = 0;
    while (std::getline(in, line)) {
      ++number;
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      if (auto ok = importer.Line(line); !ok)
        return std::unexpected(fmt::format("import: {}:{}: {}", file, number, ok.error()));
    }
    if (in.bad()) return std::unexpected(fmt::format("import: cannot read {}", file));
    if (auto ok = importer.ApplySequences(); !ok) return std::unexpected("import: " + ok.error());
    if (auto ok = tx.Commit(); !ok) return std::unexpected("import: " + ok.error());
    keep = true;
    std::cout << fmt::format("imported {} records into {}\n", importer.records, path);
    return {};
  }();
  removeCreated();
  return outcome;
}

// --- user ---

// The user's id, or a clear refusal for a name that no live account has.
std::expected<int64_t, std::string> findUser(sqlite3* db, const std::string& name) {
  auto stmt = prepare(db, "SELECT id FROM users WHERE username = ? AND deleted_at IS NULL");
  if (!stmt) return std::unexpected(stmt.error());
  bindText(stmt->get(), 1, name);
  const int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_ROW) return sqlite3_column_int64(stmt->get(), 0);
  if (rc == SQLITE_DONE) return std::unexpected("user not found: " + name);
  return std::unexpected(sqliteError(db));
}

Result updateUser(sqlite3* db, int64_t id, std::string_view column, std::string_view value) {
  auto stmt = prepare(
      db, fmt::format("UPDATE users SET {} = ?, updated_at = ? WHERE id = ?", quoteIdent(column)));
  if (!stmt) return std::unexpected(stmt.error());
  bindText(stmt->get(), 1, value);
  bindText(stmt->get(), 2, models::FormatStored(models::Now()));
  sqlite3_bind_int64(stmt->get(), 3, id);
  if (sqlite3_step(stmt->get()) != SQLITE_DONE) return std::unexpected(sqliteError(db));
  return {};
}

Result cmdSetRole(const std::string& name, const std::string& role) {
  if (role != "admin" && role != "user")
    return std::unexpected(
        fmt::format("user set-role: role must be admin or user, not \"{}\"", role));
  auto db = openExisting(dbPath());
  if (!db) return std::unexpected(db.error());
  auto id = findUser(db->get(), name);
  if (!id) return std::unexpected("user set-role: " + id.error());
  if (auto ok = updateUser(db->get(), *id, "role", role); !ok)
    return std::unexpected("user set-role: " + ok.error());
  std::cout << fmt::format("role of {} set to {}\n", name, role);
  return {};
}

// One line from standard input, without its line break; typed without echo on a terminal.
std::expected<std::string, std::string> readPassword() {
  const bool tty = ::isatty(STDIN_FILENO);
  termios saved{};
  if (tty) {
    std::cerr << "New password: " << std::flush;
    ::tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::cerr << "\n";
  }
  if (!got && line.empty()) return std::unexpected("no password on standard input");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Result cmdSetPassword(const std::string& name) {
  auto db = openExisting(dbPath());
  if (!db) return std::unexpected(db.error());
  auto id = findUser(db->get(), name);
  if (!id) return std::unexpected("user set-password: " + id.error());
  auto password = readPassword();
  if (!password) return std::unexpected("user set-password: " + password.error());
  if (json::CountRunes(*password) < kMinPasswordChars) {
    return std::unexpected(fmt::format(
        "user set-password: the password must have at least {} characters", kMinPasswordChars));
  }
  auto hash = utils::HashPassword(*password);
  if (!hash) return std::unexpected("user set-password: " + hash.error());
  if (auto ok = updateUser(db->get(), *id, "password", *hash); !ok)
    return std::unexpected("user set-password: " + ok.error());
  std::cout << fmt::format("password of {} changed\n", name);
  return {};
}

int usage(std::string_view message) {
  std::cerr << "wrenfold-admin: " << message << " (see wrenfold-admin --help)\n";
  return 2;
}

int finish(const Result& r) {
  if (r) return 0;
  std::cerr << "wrenfold-admin: " << r.error() << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output is reported as a write error instead of killing the process.
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage("no command given");
  const std::string& cmd = args[0];
  const size_t n = args.size();

  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::cout << kHelp;
    return 0;
  }
  if (cmd == "backup") {
    if (n != 2) return usage("backup takes one argument, DEST");
    return finish(cmdBackup(args[1]));
  }
  if (cmd == "check") {
    if (n != 1) return usage("check takes no arguments");
    return cmdCheck();
  }
  if (cmd == "export") {
    if (n != 1) return usage("export takes no arguments");
    return finish(cmdExport());
  }
  if (cmd == "import") {
    if (n != 2) return usage("import takes one argument, FILE");
    return finish(cmdImport(args[1]));
  }
  if (cmd == "user") {
    if (n >= 2 && args[1] == "set-role") {
      if (n != 4) return usage("user set-role takes NAME and admin or user");
      return finish(cmdSetRole(args[2], args[3]));
    }
    if (n >= 2 && args[1] == "set-password") {
      if (n != 3)
        return usage("user set-password takes NAME; the password comes on standard input");
      return finish(cmdSetPassword(args[2]));
    }
    return usage("user takes set-role or set-password");
  }
  if (cmd == "comments") return admin::RunComments(args);
  return usage(fmt::format("unknown command \"{}\"", cmd));
}

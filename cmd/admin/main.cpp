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
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/admin/admin.h"
#include "cmd/admin/comments.h"
#include "cmd/admin/import_xml.h"
#include "internal/config/config.h"
#include "internal/database/schema.h"
#include "internal/json/reader.h"
#include "internal/json/utf8.h"
#include "internal/json/writer.h"
#include "internal/models/time.h"
#include "internal/utils/password.h"

namespace {

using namespace admin;

constexpr std::string_view kHelp = R"(usage: wrenfold-admin COMMAND [ARGS]

Works on the database file named by DB_PATH (default ./data/wrenfold.db), also while the
server is running on it. Errors are one line on standard error and a non-zero exit status.

commands:
  backup DEST                    copy the database to DEST with SQLite's online backup; the
                                 copy is one consistent state, checked before it replaces DEST
  backup --dir DIR [--keep N]    the same copy as DIR/wrenfold-YYYYMMDDTHHMMSSZ.db (UTC), then
                                 remove all but the newest N such copies in DIR
  check                          run PRAGMA integrity_check; exit 0 only when it says "ok"
  export                         write every record as JSON lines to standard output
  import FILE                    load an export into a new or empty database; every row must
                                 follow the server's rules, or nothing is imported
  import-disqus FILE             comments of a Disqus export (XML), with their threads and
  import-wordpress FILE          commenters, or of a WordPress export (WXR), added to the
                                 database; importing the same file again adds nothing.
                                 --post-id path|url|slug: what becomes each thread's post id
                                 (default path: the path of its link); --dry-run: show what
                                 would be created and write nothing
  user set-role NAME admin|user  change a user's role (tokens already issued keep their role
                                 until they expire)
  user set-password NAME         set a user's password, read from standard input (one line);
                                 at least 6 characters and at most 72 bytes
  --help                         show this text

An export holds every stored column, password hashes included: keep it as private as the
database file itself. On a terminal, backup, export and import show their progress on
standard error.
)";

constexpr size_t kMinPasswordChars = 6;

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

Result exportTable(sqlite3* db, std::string_view table, std::string_view order,
                   const std::function<void()>& row_written) {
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
    row_written();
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
  // The total is counted only for a progress line, in the same read transaction.
  // Rows written to the terminal itself would be torn by the progress line.
  Progress progress("export", ::isatty(STDOUT_FILENO) == 1);
  int64_t total = 0, done = 0;
  if (progress.enabled()) {
    for (std::string_view table : kTables) {
      auto count = prepare(db->get(), fmt::format("SELECT count(*) FROM {}", quoteIdent(table)));
      if (count && sqlite3_step(count->get()) == SQLITE_ROW)
        total += sqlite3_column_int64(count->get(), 0);
    }
  }
  auto state = [&] { return fmt::format("{} of {} rows", done, total); };
  auto row_written = [&] {
    ++done;
    progress.Update(state);
  };
  for (std::string_view table : kTables) {
    if (auto ok = exportTable(db->get(), table, "rowid", row_written); !ok)
      return std::unexpected("export: " + ok.error());
  }
  auto seq = tableExists(db->get(), kSequenceTable);
  if (seq && *seq) {
    if (auto ok = exportTable(db->get(), kSequenceTable, "name", [] {}); !ok)
      return std::unexpected("export: " + ok.error());
  }
  if (std::fflush(stdout) != 0)
    return std::unexpected(
        fmt::format("export: cannot write to standard output: {}", std::strerror(errno)));
  if (auto ok = tx.Commit(); !ok) return ok;
  progress.Finish(state());
  return {};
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

// backup DEST, or backup --dir DIR [--keep N] with the options in either order.
int backupCommand(const std::vector<std::string>& args) {
  if (args.size() == 2 && !args[1].starts_with("--")) return finish(cmdBackup(args[1]));
  std::string dir;
  long keep = 0;
  for (size_t i = 1; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return usage(fmt::format("backup: {} needs a value", args[i]));
    const std::string& value = args[i + 1];
    if (args[i] == "--dir" && dir.empty() && !value.empty()) {
      dir = value;
    } else if (args[i] == "--keep" && keep == 0) {
      const char* end = value.data() + value.size();
      auto [p, ec] = std::from_chars(value.data(), end, keep);
      if (ec != std::errc() || p != end || keep < 1)
        return usage(fmt::format("backup: --keep takes a number of at least 1, not \"{}\"", value));
    } else {
      return usage("backup takes DEST, or --dir DIR and optionally --keep N");
    }
  }
  if (dir.empty()) return usage("backup takes DEST, or --dir DIR and optionally --keep N");
  return finish(cmdBackupDir(dir, keep));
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
  if (cmd == "backup") return backupCommand(args);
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
  if (cmd == "import-disqus" || cmd == "import-wordpress") {
    auto options = admin::ParseXmlImportArgs(
        cmd == "import-disqus" ? admin::ExportFormat::kDisqus : admin::ExportFormat::kWordPress,
        std::vector<std::string>(args.begin() + 1, args.end()));
    if (!options) return usage(cmd + ": " + options.error());
    return finish(admin::RunXmlImport(*options, dbPath()));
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

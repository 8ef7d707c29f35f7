// wrenfold-admin comments: the moderation queue from a shell. `list` prints comments that are
// not deleted as a tab-separated table, newest first; `approve` and `spam` set the status of
// the comments named, all in one transaction or none. A status set here sends no
// notification (the server's worker is not in this process).

#include "cmd/admin/comments.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/text/text.h"

namespace admin {
namespace {

using Result = std::expected<void, std::string>;

constexpr std::string_view kUsage =
    "comments list [--status approved|pending|spam] [--post POST_ID] | comments approve|spam "
    "ID...";
constexpr int kBusyTimeoutMs = 5000;
constexpr size_t kContentChars = 80;

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;

struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

std::expected<DbPtr, std::string> openExisting() {
  const std::string path = config::getEnv("DB_PATH", "./data/wrenfold.db");
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return std::unexpected(fmt::format("database file not found: {} (set DB_PATH)", path));
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  DbPtr db(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected(
        fmt::format("cannot open {}: {}", path, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  return db;
}

std::expected<StmtPtr, std::string> prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    return std::unexpected(std::string(sqlite3_errmsg(db)));
  }
  return StmtPtr(raw);
}

Result exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(std::string(sqlite3_errmsg(db)));
  }
  return {};
}

void bindText(sqlite3_stmt* s, int i, std::string_view text) {
  sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string column(sqlite3_stmt* s, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, i))) : std::string();
}

// One table cell: what commenters wrote may hold tabs, line breaks or terminal escapes, so
// every control character (C0, DEL and the two-byte C1 forms) becomes a blank; long texts are
// cut at `max_chars` characters with "…".
std::string cell(std::string_view text, size_t max_chars) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80 && ++chars > max_chars) {
      out += "…";
      break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += ' ';
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool knownStatus(std::string_view s) { return s == "approved" || s == "pending" || s == "spam"; }

Result list(const std::optional<std::string>& status, const std::optional<std::string>& post) {
  auto db = openExisting();
  if (!db) return std::unexpected(db.error());
  std::string sql =
      "SELECT c.id, c.status, c.post_id, c.parent_id, u.username, u.email, c.created_at, "
      "c.content FROM comments c LEFT JOIN users u ON u.id = c.user_id AND u.deleted_at IS NULL "
      "WHERE c.deleted_at IS NULL";
  if (status) sql += " AND c.status = ?1";
  if (post) sql += " AND c.post_id = ?2";
  sql += " ORDER BY c.created_at DESC, c.id DESC";
  auto stmt = prepare(db->get(), sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (status) bindText(stmt->get(), 1, *status);
  if (post) bindText(stmt->get(), 2, *post);

  std::string out = "id\tstatus\tpost_id\tparent_id\tauthor\temail\tcreated_at\tcontent\n";
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    sqlite3_stmt* s = stmt->get();
    out += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", sqlite3_column_int64(s, 0),
                       cell(column(s, 1), 20), cell(column(s, 2), 60), cell(column(s, 3), 20),
                       cell(column(s, 4), 50), cell(column(s, 5), 100), cell(column(s, 6), 40),
                       cell(column(s, 7), kContentChars));
  }
  if (rc != SQLITE_DONE) return std::unexpected(std::string(sqlite3_errmsg(db->get())));
  std::cout << out << std::flush;
  if (!std::cout) return std::unexpected("cannot write to standard output");
  return {};
}

Result setStatus(const std::string& status, const std::vector<std::string>& ids) {
  std::vector<int64_t> numbers;
  for (const std::string& id : ids) {
    const auto n = text::ParseInt64(id);
    if (!n || *n < 0 || id.find_first_not_of("0123456789") != std::string::npos) {
      return std::unexpected(fmt::format("invalid comment id \"{}\"", id));
    }
    numbers.push_back(*n);
  }
  auto db = openExisting();
  if (!db) return std::unexpected(db.error());
  if (auto ok = exec(db->get(), "BEGIN IMMEDIATE"); !ok) return ok;
  auto fail = [&](std::string message) -> Result {
    (void)exec(db->get(), "ROLLBACK");
    return std::unexpected(std::move(message));
  };
  auto stmt =
      prepare(db->get(), "UPDATE comments SET status = ?1 WHERE id = ?2 AND deleted_at IS NULL");
  if (!stmt) return fail(stmt.error());
  for (const int64_t id : numbers) {
    sqlite3_reset(stmt->get());
    bindText(stmt->get(), 1, status);
    sqlite3_bind_int64(stmt->get(), 2, id);
    if (sqlite3_step(stmt->get()) != SQLITE_DONE) return fail(sqlite3_errmsg(db->get()));
    if (sqlite3_changes(db->get()) == 0) {
      return fail(fmt::format("comment not found: {} (nothing changed)", id));
    }
  }
  stmt->reset();
  if (auto ok = exec(db->get(), "COMMIT"); !ok) return fail(ok.error());
  for (const int64_t id : numbers) std::cout << fmt::format("comment {}: {}\n", id, status);
  return {};
}

int usage(std::string_view message) {
  std::cerr << "wrenfold-admin: " << message << "; usage: " << kUsage << "\n";
  return 2;
}

int finish(const Result& r) {
  if (r) return 0;
  std::cerr << "wrenfold-admin: comments: " << r.error() << "\n";
  return 1;
}

}  // namespace

int RunComments(const std::vector<std::string>& args) {
  if (args.size() < 2) return usage("comments takes list, approve or spam");
  const std::string& sub = args[1];
  if (sub == "list") {
    std::optional<std::string> status;
    std::optional<std::string> post;
    for (size_t i = 2; i < args.size(); i += 2) {
      if (i + 1 >= args.size()) return usage(fmt::format("{} needs a value", args[i]));
      if (args[i] == "--status") {
        if (!knownStatus(args[i + 1])) {
          return usage(fmt::format("unknown status \"{}\"", args[i + 1]));
        }
        status = args[i + 1];
      } else if (args[i] == "--post") {
        post = args[i + 1];
      } else {
        return usage(fmt::format("unknown option \"{}\"", args[i]));
      }
    }
    return finish(list(status, post));
  }
  if (sub == "approve" || sub == "spam") {
    if (args.size() < 3) return usage(fmt::format("comments {} takes one or more ids", sub));
    const std::string status = sub == "approve" ? "approved" : "spam";
    return finish(setStatus(status, {args.begin() + 2, args.end()}));
  }
  return usage(fmt::format("unknown comments command \"{}\"", sub));
}

}  // namespace admin

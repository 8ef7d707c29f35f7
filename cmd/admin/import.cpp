// import FILE: loads an export (JSON lines) into a new or empty database, in one transaction.
// Every row must be one the server itself could have stored: the request rules of the
// endpoint that writes it, the roles and password-hash form of accounts, readable times, and
// authors and liked micro-posts that exist earlier in the file. A comment's text may be as long
// as an XML import stores (kImportedTextMaxBytes); the tables a move carries beside the records
// follow their entries in moved_tables.cpp.

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>

#include "cmd/admin/admin.h"
#include "cmd/admin/moved_tables.h"
#include "internal/binding/requests.h"
#include "internal/database/guests.h"
#include "internal/database/schema.h"
#include "internal/json/reader.h"
#include "internal/json/writer.h"
#include "internal/models/time.h"

namespace admin {

namespace fs = std::filesystem;

namespace {

using Kind = json::Value::Kind;

// Far beyond any row the server writes (its bodies stop at 1 MiB), and refused before more
// than this much of one line is held in memory.
constexpr size_t kMaxLineBytes = 16u << 20;

constexpr std::string_view kRaiseSequence =
    "UPDATE sqlite_sequence SET seq = max(seq, ?) WHERE name = ?";
constexpr std::string_view kInsertSequence =
    "INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)";

using database::Row;
using database::Tx;

std::expected<std::set<std::string>, std::string> columnsOf(Tx& tx, std::string_view table) {
  std::set<std::string> cols;
  auto ok = tx.Query(fmt::format("PRAGMA table_info({})", quoteIdent(table)), {},
                     [&](const Row& row) { cols.emplace(row.Text(1)); });
  if (!ok) return std::unexpected(ok.error().message);
  return cols;
}

std::expected<std::vector<std::string>, std::string> userTables(Tx& tx) {
  std::vector<std::string> names;
  auto ok =
      tx.Query("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'", {},
               [&](const Row& row) { names.push_back(row.Text(0)); });
  if (!ok) return std::unexpected(ok.error().message);
  return names;
}

// Nothing is refused more readily than an import over live data: the target must have no
// tables at all (a new file) or the server's tables without a single row.
Result prepareTarget(Tx& tx, const std::string& path) {
  auto tables = userTables(tx);
  if (!tables) return std::unexpected(tables.error());
  if (tables->empty()) {
    for (const std::string& sql : database::SchemaStatements()) {
      if (auto ok = tx.Exec(sql, {}); !ok) return std::unexpected(ok.error().message);
    }
    return {};
  }
  for (const std::string& table : *tables) {
    auto rows =
        tx.Query(fmt::format("SELECT 1 FROM {} LIMIT 1", quoteIdent(table)), {}, [](const Row&) {});
    if (!rows) return std::unexpected(rows.error().message);
    if (*rows > 0) {
      return std::unexpected(fmt::format(
          "the database {} is not empty (table {} has rows); import only into a new or empty "
          "database",
          path, table));
    }
  }
  for (std::string_view table : database::TableNames()) {
    auto exists = tableExists(tx, table);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) {
      return std::unexpected(fmt::format("the database {} has no table {}", path, table));
    }
  }
  return {};
}

std::expected<database::Arg, std::string> argOf(const json::Value& v) {
  switch (v.kind) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return int64_t{v.boolean ? 1 : 0};
    case Kind::String:
      return v.text;
    case Kind::Number: {
      int64_t n = 0;
      const char* end = v.text.data() + v.text.size();
      if (auto [p, ec] = std::from_chars(v.text.data(), end, n); ec == std::errc() && p == end) {
        return n;
      }
      double d = 0;
      if (auto [p, ec] = std::from_chars(v.text.data(), end, d); ec == std::errc() && p == end) {
        return d;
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

// The value as JSON text again, for the server's request binder.
void writeValue(json::Writer& w, const json::Value& v) {
  switch (v.kind) {
    case Kind::Null:
      w.Null();
      break;
    case Kind::Bool:
      w.Bool(v.boolean);
      break;
    case Kind::Number:
      w.Raw(v.text);
      break;
    case Kind::String:
      w.String(v.text);
      break;
    case Kind::Array:
      w.BeginArray();
      for (const json::Value& item : v.items) writeValue(w, item);
      w.EndArray();
      break;
    case Kind::Object:
      w.BeginObject();
      for (const auto& [k, item] : v.members) {
        w.Key(k);
        writeValue(w, item);
      }
      w.EndObject();
      break;
  }
}

std::optional<int64_t> integerOf(const json::Value& v) {
  if (v.kind != Kind::Number) return std::nullopt;
  int64_t n = 0;
  const char* end = v.text.data() + v.text.size();
  auto [p, ec] = std::from_chars(v.text.data(), end, n);
  if (ec != std::errc() || p != end) return std::nullopt;
  return n;
}

// bcrypt's modular form: $2a$, $2b$ or $2y$, a two-digit cost of 04 to 31, "$", then 53
// characters of its base-64 alphabet (22 of salt, 31 of hash).
bool isBcryptHash(std::string_view s) {
  if (s.size() != 60 || s[0] != '$' || s[1] != '2' || s[3] != '$' || s[6] != '$') return false;
  if (s[2] != 'a' && s[2] != 'b' && s[2] != 'y') return false;
  if (s[4] < '0' || s[4] > '9' || s[5] < '0' || s[5] > '9') return false;
  const int cost = (s[4] - '0') * 10 + (s[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (char c : s.substr(7)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '/';
    if (!ok) return false;
  }
  return true;
}

bool isLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A stored time the server can read back. The reader answers the zero time for text it
// cannot read, so the zero time itself is only taken in its own spelling.
bool isReadableTime(std::string_view s) {
  return !models::ParseStored(s).IsZero() || s.starts_with("0001-01-01 00:00:00");
}

constexpr std::string_view kTimeColumns[] = {"created_at", "updated_at", "deleted_at"};
constexpr std::string_view kRoles[] = {"user", "admin"};
constexpr std::string_view kCommentStates[] = {"approved", "pending", "spam"};

template <typename Request>
Result bindAs(const json::Value& row, std::initializer_list<std::string_view> keys,
              std::string_view placeholders = {}) {
  json::Writer w;
  w.BeginObject();
  for (std::string_view key : keys) {
    if (const json::Value* v = member(row, key); v && v->kind != Kind::Null) {
      w.Key(key);
      writeValue(w, *v);
    }
  }
  w.EndObject();
  std::string body = w.Take();
  body.pop_back();  // the closing brace, so that placeholders can follow
  if (!placeholders.empty()) {
    if (body.size() > 1) body += ',';
    body += placeholders;
  }
  body += '}';
  Request req;
  if (auto err = binding::Bind(body, req)) return std::unexpected(*err);
  return {};
}

struct Importer {
  Tx& tx;
  std::map<std::string, std::set<std::string>> columns;  // known tables and their columns
  std::vector<std::pair<std::string, int64_t>> sequences;
  size_t records = 0;

  Result Line(std::string_view line) {
    auto doc = json::ParseFirst(line);
    if (!doc) return std::unexpected("not JSON: " + doc.error());
    const json::Value* table = doc->kind == Kind::Object ? member(*doc, "table") : nullptr;
    const json::Value* row = table ? member(*doc, "row") : nullptr;
    if (!table || table->kind != Kind::String || !row || row->kind != Kind::Object) {
      return std::unexpected(R"(expected {"table":NAME,"row":{...}})");
    }
    if (table->text == kSequenceTable) return sequence(*row);
    auto known = columns.find(table->text);
    if (known == columns.end()) {
      auto added = addMovedTable(table->text);
      if (!added) return std::unexpected(added.error());
      known = *added;
    }
    if (row->members.empty()) return std::unexpected("empty row");
    std::string names, marks;
    std::set<std::string_view> seen;
    for (const auto& [col, value] : row->members) {
      if (!known->second.count(col))
        return std::unexpected(fmt::format("table {} has no column {}", table->text, col));
      // SQLite would take one of two values silently.
      if (!seen.insert(col).second)
        return std::unexpected(fmt::format("{}.{}: given twice", table->text, col));
      if (!names.empty()) {
        names += ',';
        marks += ',';
      }
      names += quoteIdent(col);
      marks += '?';
    }
    if (auto ok = checkRow(table->text, *row); !ok)
      return std::unexpected(named(table->text, ok.error()));
    database::Args args;
    for (const auto& [col, value] : row->members) {
      auto arg = argOf(value);
      if (!arg) return std::unexpected(fmt::format("{}.{}: {}", table->text, col, arg.error()));
      args.push_back(std::move(*arg));
    }
    auto inserted = tx.Exec(
        fmt::format("INSERT INTO {} ({}) VALUES ({})", quoteIdent(table->text), names, marks),
        args);
    if (!inserted) return std::unexpected(inserted.error().message);
    ++records;
    return {};
  }

  // A table a move carries is created when the export first holds a row of it.
  std::expected<std::map<std::string, std::set<std::string>>::iterator, std::string> addMovedTable(
      const std::string& name) {
    const MovedTable* moved = FindMovedTable(name);
    if (moved == nullptr) return std::unexpected("unknown table " + name);
    if (auto ok = moved->ensure(tx, std::source_location::current()); !ok)
      return std::unexpected(ok.error().message);
    auto cols = columnsOf(tx, name);
    if (!cols) return std::unexpected(cols.error());
    return columns.emplace(name, std::move(*cols)).first;
  }

  // "likes.id: ..." for a column's own rule, "users: ..." for the binder's messages.
  static std::string named(std::string_view table, std::string_view message) {
    const size_t colon = message.find(": ");
    const bool column = colon != std::string_view::npos && colon > 0 &&
                        message.substr(0, colon).find_first_not_of("abcdefghijklmnopqrstuvwxyz_") ==
                            std::string_view::npos;
    return fmt::format("{}{}{}", table, column ? "." : ": ", message);
  }

  // The server's rules for one row of a known table. Columns the row leaves out take the
  // table's defaults, as they do when the server inserts.
  Result checkRow(const std::string& table, const json::Value& row) {
    for (const auto& [col, value] : row.members) {
      if (col == "id") {
        auto id = integerOf(value);
        if (!id || *id < 1) return std::unexpected("id: must be a positive integer");
      }
      // Beyond the 64-bit range SQLite would store a rounded real in an id column.
      if (col == "parent_id" && value.kind != Kind::Null && !integerOf(value))
        return std::unexpected("parent_id: must be a 64-bit integer or null");
      for (std::string_view t : kTimeColumns) {
        if (col != t || value.kind == Kind::Null) continue;
        if (value.kind != Kind::String || !isReadableTime(value.text))
          return std::unexpected(fmt::format("{}: not a time the server can read", col));
      }
    }
    if (table == "users") return checkUser(row);
    if (table == "comments") return checkComment(row);
    if (table == "likes") return checkLike(row);
    if (table == "like_counts") return checkCounter(row, {"count"});
    if (table == "post_meta") return checkCounter(row, {"view_count", "like_count"});
    if (table == "micro_posts") return checkMicro(row);
    if (const MovedTable* moved = FindMovedTable(table)) return checkMoved(*moved, row);
    if (table == "micro_post_likes") {
      if (auto ok = reference(row, "micro_post_id", "micro_posts", false); !ok) return ok;
      return reference(row, "user_id", "users", false);
    }
    return {};
  }

  // The rules a moved table's entry names for its columns.
  Result checkMoved(const MovedTable& moved, const json::Value& row) {
    for (const MovedColumn& col : moved.columns) {
      const json::Value* v = member(row, col.name);
      const bool null = !v || v->kind == Kind::Null;
      switch (col.rule) {
        case ColumnRule::Text:
          if (null || v->kind != Kind::String || v->text.empty())
            return std::unexpected(fmt::format("{}: must be a text that is not empty", col.name));
          break;
        case ColumnRule::Integer:
          if (null || !integerOf(*v))
            return std::unexpected(fmt::format("{}: must be a 64-bit integer", col.name));
          break;
        case ColumnRule::Positive: {
          const std::optional<int64_t> n = null ? std::nullopt : integerOf(*v);
          if (!n || *n < 1)
            return std::unexpected(fmt::format("{}: must be a positive integer", col.name));
          break;
        }
        case ColumnRule::Number:
          if (null || v->kind != Kind::Number)
            return std::unexpected(fmt::format("{}: must be a number", col.name));
          break;
        case ColumnRule::Hex64:
          if (null || v->kind != Kind::String || !isLowerHex64(v->text))
            return std::unexpected(
                fmt::format("{}: must be 64 lower-case hexadecimal digits", col.name));
          break;
        case ColumnRule::Time:
          if (!null && (v->kind != Kind::String || !isReadableTime(v->text)))
            return std::unexpected(fmt::format("{}: not a time the server can read", col.name));
          break;
        case ColumnRule::User:
          if (auto ok = reference(row, col.name, "users", false); !ok) return ok;
          break;
      }
    }
    return {};
  }

  Result checkUser(const json::Value& row) {
    // The registration rules for the name and the e-mail; the password is checked below in
    // its stored form, so the binder gets a stand-in that passes its own rule.
    if (auto ok =
            bindAs<binding::RegisterRequest>(row, {"username", "email"}, R"("password":"------")");
        !ok)
      return ok;
    if (auto ok = bindAs<binding::UpdateProfileRequest>(row, {"nickname", "avatar", "bio"}); !ok)
      return ok;
    if (const json::Value* role = member(row, "role")) {
      const bool known =
          role->kind == Kind::String && std::find(std::begin(kRoles), std::end(kRoles),
                                                  std::string_view(role->text)) != std::end(kRoles);
      if (!known) return std::unexpected(R"(role: must be "user" or "admin")");
    }
    const json::Value* password = member(row, "password");
    if (!password || password->kind != Kind::String ||
        (!password->text.empty() && !isBcryptHash(password->text))) {
      return std::unexpected(
          "password: must be a bcrypt hash, or empty for an account that cannot log in");
    }
    return {};
  }

  // The request rules, but for the length of the text: imported comments (the XML imports)
  // may be longer than a request allows, up to kImportedTextMaxBytes, and are stored as such.
  Result checkComment(const json::Value& row) {
    const json::Value* content = member(row, "content");
    const bool long_text = content && content->kind == Kind::String && !content->text.empty();
    if (long_text && content->text.size() > kImportedTextMaxBytes) {
      return std::unexpected(fmt::format(
          "content: longer than {} bytes, the bound of a stored text", kImportedTextMaxBytes));
    }
    // A stand-in of one character takes the text's place in the binder, which checks the rest.
    if (auto ok = long_text ? bindAs<binding::CreateCommentRequest>(row, {"post_id", "parent_id"},
                                                                    R"("content":"-")")
                            : bindAs<binding::CreateCommentRequest>(
                                  row, {"post_id", "content", "parent_id"});
        !ok)
      return ok;
    if (const json::Value* status = member(row, "status")) {
      const bool known = status->kind == Kind::String &&
                         std::find(std::begin(kCommentStates), std::end(kCommentStates),
                                   std::string_view(status->text)) != std::end(kCommentStates);
      if (!known) return std::unexpected(R"(status: must be "approved", "pending" or "spam")");
    }
    // A reply's parent is stored unchecked by the server too, so it is not looked up here.
    return reference(row, "user_id", "users", false);
  }

  Result checkLike(const json::Value& row) {
    if (auto ok = bindAs<binding::LikeRequest>(row, {"post_id"}); !ok) return ok;
    if (auto ok = reference(row, "user_id", "users", true); !ok) return ok;
    const json::Value* user = member(row, "user_id");
    const json::Value* hash = member(row, "ip_hash");
    const bool anonymous = !user || user->kind == Kind::Null;
    const bool hash_ok = anonymous ? hash && hash->kind == Kind::String && isLowerHex64(hash->text)
                                   : !hash || hash->kind == Kind::Null ||
                                         (hash->kind == Kind::String && hash->text.empty());
    if (!hash_ok) {
      return std::unexpected(anonymous ? "ip_hash: an anonymous like holds 64 lowercase hex digits"
                                       : "ip_hash: a user's like holds none");
    }
    return {};
  }

  Result checkCounter(const json::Value& row, std::initializer_list<std::string_view> counts) {
    if (auto ok = bindAs<binding::LikeRequest>(row, {"post_id"}); !ok) return ok;
    for (std::string_view col : counts) {
      const json::Value* v = member(row, col);
      if (!v) continue;
      auto n = integerOf(*v);
      if (!n || *n < 0) return std::unexpected(fmt::format("{}: must be an integer >= 0", col));
    }
    return {};
  }

  Result checkMicro(const json::Value& row) {
    // images and tags are stored as the text of a JSON array; the binder sees the array.
    json::Writer w;
    w.BeginObject();
    for (std::string_view key : {"content", "images", "tags"}) {
      const json::Value* v = member(row, key);
      if (!v || v->kind == Kind::Null) continue;
      w.Key(key);
      if (key == "content") {
        writeValue(w, *v);
        continue;
      }
      if (v->kind != Kind::String) return std::unexpected(fmt::format("{}: must be text", key));
      auto list = json::ParseFirst(v->text);
      if (!list || list->kind != Kind::Array)
        return std::unexpected(fmt::format("{}: must hold a JSON array", key));
      writeValue(w, *list);
    }
    w.EndObject();
    binding::CreateMicroRequest req;
    if (auto err = binding::Bind(w.str(), req)) return std::unexpected(*err);
    if (const json::Value* pub = member(row, "is_public")) {
      auto n = integerOf(*pub);
      if (pub->kind != Kind::Bool && !(n && (*n == 0 || *n == 1)))
        return std::unexpected("is_public: must be true, false, 1 or 0");
    }
    return reference(row, "user_id", "users", false);
  }

  // The row named by `col` must already be in `target`; the export writes every table after
  // the tables its rows name.
  Result reference(const json::Value& row, std::string_view col, const std::string& target,
                   bool nullable) {
    const json::Value* v = member(row, col);
    if (!v || v->kind == Kind::Null) {
      if (nullable) return {};
      return std::unexpected(fmt::format("{}: required", col));
    }
    auto id = integerOf(*v);
    if (!id || *id < 1) return std::unexpected(fmt::format("{}: must be a positive integer", col));
    auto found = tx.Query(fmt::format("SELECT 1 FROM {} WHERE id = ?", quoteIdent(target)), {*id},
                          [](const Row&) {});
    if (!found) return std::unexpected(found.error().message);
    if (*found > 0) return {};
    return std::unexpected(
        fmt::format("{}: {} names no row of {} before this line", col, *id, target));
  }

  Result sequence(const json::Value& row) {
    const json::Value* name = member(row, "name");
    const json::Value* seq = member(row, "seq");
    int64_t n = 0;
    if (!name || name->kind != Kind::String || !seq || seq->kind != Kind::Number ||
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
      auto up = tx.Exec(kRaiseSequence, {seq, table});
      if (!up) return std::unexpected(up.error().message);
      if (up->rows_affected > 0) continue;
      auto ins = tx.Exec(kInsertSequence, {table, seq});
      if (!ins) return std::unexpected(ins.error().message);
    }
    return {};
  }
};

// Lines of at most kMaxLineBytes, read in blocks: a longer line is refused once that much
// of it has arrived, without waiting for its end.
class LineReader {
 public:
  explicit LineReader(std::FILE* f) : f_(f) {}

  enum class Got { Line, End, TooLong, Error };

  Got Next(std::string& line) {
    line.clear();
    for (;;) {
      if (pos_ == len_) {
        if (eof_) return line.empty() && !partial_ ? Got::End : (partial_ = false, Got::Line);
        len_ = std::fread(block_, 1, sizeof block_, f_);
        pos_ = 0;
        bytes_ += len_;
        if (len_ == 0) {
          if (std::ferror(f_)) return Got::Error;
          eof_ = true;
        }
        continue;
      }
      const char* start = block_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      const size_t take = nl ? static_cast<const char*>(nl) - start : len_ - pos_;
      if (line.size() + take > kMaxLineBytes) return Got::TooLong;
      line.append(start, take);
      pos_ += take;
      if (nl) {
        ++pos_;
        partial_ = false;
        return Got::Line;
      }
      partial_ = true;
    }
  }

  uint64_t bytes() const { return bytes_; }

 private:
  std::FILE* f_;
  char block_[64 * 1024];
  size_t pos_ = 0, len_ = 0;
  uint64_t bytes_ = 0;
  bool eof_ = false;
  bool partial_ = false;  // the current line has bytes but no line break yet
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

Result cmdImport(const std::string& file) {
  std::unique_ptr<std::FILE, FileCloser> in(std::fopen(file.c_str(), "rb"));
  if (!in)
    return std::unexpected(fmt::format("import: cannot read {}: {}", file, std::strerror(errno)));
  std::error_code ec;
  const uint64_t file_size = fs::is_regular_file(file, ec) ? fs::file_size(file, ec) : 0;

  const std::string path = dbPath();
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
    auto db = openDatabase(path, created);
    if (!db) return std::unexpected("import: " + openFailure(path, db.error(), ""));
    // Password hashes go in: a new file is the owner's only.
    if (created) fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ec);
    // A fault of the file or of its rows; the transaction then ends with a stand-in error.
    std::optional<std::string> failure;
    auto fail = [&](std::string message) -> utils::Result<void> {
      failure = std::move(message);
      return std::unexpected(database::DbError{});
    };
    Progress progress("import");
    std::optional<LineReader> reader;
    std::optional<Importer> importer;
    auto state = [&] {
      std::string text =
          fmt::format("{} records, {}", importer->records, humanBytes(reader->bytes()));
      if (file_size > 0)
        text += fmt::format(" of {} ({}%)", humanBytes(file_size),
                            std::min<uint64_t>(100, reader->bytes() * 100 / file_size));
      return text;
    };
    // The transaction begins IMMEDIATE: no server write can slip in between the emptiness
    // check and the rows.
    database::Session session(**db);
    auto done = session.BulkTransaction(
        [&](Tx& tx) -> utils::Result<void> {
          if (auto ok = prepareTarget(tx, path); !ok) return fail(ok.error());
          importer.emplace(tx);
          if (auto ok = database::EnsureGuestTables(tx); !ok) return fail(ok.error().message);
          for (std::string_view table : database::TableNames()) {
            auto cols = columnsOf(tx, table);
            if (!cols) return fail(cols.error());
            importer->columns.emplace(std::string(table), std::move(*cols));
          }
          reader.emplace(in.get());
          std::string line;
          size_t number = 0;
          for (;;) {
            const LineReader::Got got = reader->Next(line);
            if (got == LineReader::Got::End) break;
            ++number;
            if (got == LineReader::Got::Error)
              return fail(fmt::format("cannot read {}: {}", file, std::strerror(errno)));
            if (got == LineReader::Got::TooLong)
              return fail(fmt::format("{}:{}: the line is longer than {} MiB", file, number,
                                      kMaxLineBytes >> 20));
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            if (auto ok = importer->Line(line); !ok)
              return fail(fmt::format("{}:{}: {}", file, number, ok.error()));
            progress.Update(state);
          }
          if (auto ok = importer->ApplySequences(); !ok) return fail(ok.error());
          return {};
        },
        true);
    if (failure) return std::unexpected("import: " + *failure);
    if (!done) return std::unexpected("import: " + done.error().message);
    progress.Finish(state());
    keep = true;
    // Accounts without a password (guests, imported commenters of an older export) keep their
    // address only as contact data, as the server's migration leaves them.
    if (auto moved = database::MigrateGuests(session); !moved)
      return std::unexpected("import: " + moved.error().message);
    std::cout << fmt::format("imported {} records into {}\n", importer->records, path);
    return {};
  }();
  removeCreated();
  return outcome;
}

}  // namespace admin

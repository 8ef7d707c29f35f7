#include "internal/database/schema.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/guests.h"
#include "internal/database/imports.h"
#include "internal/database/micro_totals.h"
#include "internal/database/session.h"
#include "internal/database/tokens.h"

namespace database {
namespace {

// decl goes into the SQL as written, and is also searched for its type, NOT NULL and DEFAULT when
// compared with a stored column, so its spelling matters.
struct ColumnDef {
  std::string_view name;
  std::string_view decl;
};

// The name is the key's identity: it is looked for as text in the stored CREATE TABLE. A key
// renamed here counts as a new one, and the constraint under the old name is then carried over as
// an unknown one.
struct ForeignKeyDef {
  std::string_view name;
  std::string_view column;
  std::string_view table;  // references table(`id`)
};

// An existing index is recognised by name alone. Changing the columns or uniqueness under the same
// name therefore reaches new tables but not files that already have the index.
struct IndexDef {
  std::string_view name;
  bool unique;
  std::vector<std::string_view> columns;
};

// The views point at string literals, so copies of a definition stay valid for the life of the
// program.
struct TableDef {
  std::string_view name;
  std::vector<ColumnDef> columns;
  std::string_view primary_key;  // table constraint; "" when the id column is the key
  std::vector<ForeignKeyDef> foreign_keys;
  std::vector<IndexDef> indexes;
};

// The stored schema, tables in migration order (users first: three tables reference it).
const std::vector<TableDef>& schema() {
  // Built on the first call and kept until exit, so Migrator can hold references into it and
  // TableNames can hand out views.
  static const std::vector<TableDef> tables = {
      {"users",
       {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
        {"created_at", "datetime"},
        {"updated_at", "datetime"},
        {"deleted_at", "datetime"},
        {"username", "text NOT NULL"},
        {"email", "text NOT NULL"},
        {"password", "text NOT NULL"},
        {"nickname", "text"},
        {"avatar", "text"},
        {"role", "text DEFAULT \"user\""},
        {"bio", "text"}},
       "",
       {},
       {{"idx_users_deleted_at", false, {"deleted_at"}},
        {"idx_users_username", true, {"username"}},
        {"idx_users_email", true, {"email"}}}},
      {"comments",
       {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
        {"created_at", "datetime"},
        {"updated_at", "datetime"},
        {"deleted_at", "datetime"},
        {"post_id", "text NOT NULL"},
        {"user_id", "integer NOT NULL"},
        {"parent_id", "integer"},
        {"content", "text NOT NULL"},
        {"status", "text DEFAULT \"approved\""}},
       "",
       {{"fk_comments_replies", "parent_id", "comments"},
        {"fk_users_comments", "user_id", "users"}},
       {{"idx_comments_deleted_at", false, {"deleted_at"}},
        {"idx_comments_post_id", false, {"post_id"}},
        {"idx_comments_user_id", false, {"user_id"}},
        {"idx_comments_parent_id", false, {"parent_id"}}}},
      {"likes",
       {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
        {"created_at", "datetime"},
        {"post_id", "text NOT NULL"},
        {"user_id", "integer"},
        {"ip_hash", "text"}},
       "",
       {{"fk_users_likes", "user_id", "users"}},
       {{"idx_post_user", true, {"post_id", "user_id"}},
        {"idx_likes_user_id", false, {"user_id"}},
        {"idx_post_ip", true, {"post_id", "ip_hash"}}}},
      {"like_counts", {{"post_id", "text"}, {"count", "integer DEFAULT 0"}}, "post_id", {}, {}},
      {"post_meta",
       {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
        {"post_id", "text NOT NULL"},
        {"view_count", "integer DEFAULT 0"},
        {"like_count", "integer DEFAULT 0"},
        {"created_at", "datetime"},
        {"updated_at", "datetime"}},
       "",
       {},
       {{"idx_post_meta_post_id", true, {"post_id"}}}},
      {"micro_posts",
       {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
        {"created_at", "datetime"},
        {"updated_at", "datetime"},
        {"deleted_at", "datetime"},
        {"user_id", "integer NOT NULL"},
        {"content", "text NOT NULL"},
        {"images", "text"},
        {"tags", "text"},
        {"is_public", "numeric DEFAULT true"}},
       "",
       {{"fk_micro_posts_user", "user_id", "users"}},
       {{"idx_micro_posts_deleted_at", false, {"deleted_at"}},
        {"idx_micro_posts_user_id", false, {"user_id"}}}},
      {"micro_post_likes",
       {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
        {"created_at", "datetime"},
        {"micro_post_id", "integer NOT NULL"},
        {"user_id", "integer NOT NULL"}},
       "",
       {},
       {{"idx_micropost_user", true, {"micro_post_id", "user_id"}}}},
  };
  return tables;
}

constexpr std::string_view kTableExists =
    "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?";
constexpr std::string_view kStoredTableSql =
    "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?";
constexpr std::string_view kStoredColumns =
    "SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info(?)";
constexpr std::string_view kIndexNames =
    "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ?";
// Indexes that SQLite makes itself for UNIQUE and PRIMARY KEY constraints have a NULL sql. They
// come back with the table definition and cannot be created by a statement, so they are left out.
constexpr std::string_view kStoredIndexSql =
    "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND sql IS NOT "
    "NULL";
// SQLite creates sqlite_sequence with the first AUTOINCREMENT table. Reading it before that is an
// error, so its existence is asked first.
constexpr std::string_view kSequenceTableExists =
    "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='sqlite_sequence'";
constexpr std::string_view kReadSequence = "SELECT seq FROM sqlite_sequence WHERE name = ?";
// The seq < ? condition lets the counter move upward only, so ids handed out beyond the stored
// value are not given again.
constexpr std::string_view kRaiseSequence =
    "UPDATE sqlite_sequence SET seq = ? WHERE name = ? AND seq < ?";

std::string columnSql(const ColumnDef& c) { return fmt::format("`{}` {}", c.name, c.decl); }

std::string foreignKeySql(const ForeignKeyDef& fk) {
  return fmt::format("CONSTRAINT `{}` FOREIGN KEY (`{}`) REFERENCES `{}`(`id`)", fk.name, fk.column,
                     fk.table);
}

// CREATE TABLE under `name`, with `extra` definitions (kept from an older table) after ours.
std::string tableSql(const TableDef& t, std::string_view name,
                     const std::vector<std::string>& extra_columns = {},
                     const std::vector<std::string>& extra_constraints = {}) {
  std::vector<std::string> parts;
  parts.reserve(t.columns.size() + extra_columns.size() + 1 + t.foreign_keys.size() +
                extra_constraints.size());
  for (const ColumnDef& c : t.columns) parts.push_back(columnSql(c));
  // SQLite accepts column definitions only before table constraints, so kept columns must go here,
  // ahead of the primary key and the foreign keys, and kept constraints at the very end.
  parts.insert(parts.end(), extra_columns.begin(), extra_columns.end());
  if (!t.primary_key.empty()) parts.push_back(fmt::format("PRIMARY KEY (`{}`)", t.primary_key));
  for (const ForeignKeyDef& fk : t.foreign_keys) parts.push_back(foreignKeySql(fk));
  parts.insert(parts.end(), extra_constraints.begin(), extra_constraints.end());
  return fmt::format("CREATE TABLE `{}` ({})", name, fmt::join(parts, ","));
}

// Column order in the definition is the order in the index. The statement names the table by its
// final name, so it can run only once a table of that name exists.
std::string indexSql(const TableDef& t, const IndexDef& idx) {
  std::vector<std::string> cols;
  cols.reserve(idx.columns.size());
  for (std::string_view c : idx.columns) cols.push_back(fmt::format("`{}`", c));
  return fmt::format("CREATE {}INDEX `{}` ON `{}`({})", idx.unique ? "UNIQUE " : "", idx.name,
                     t.name, fmt::join(cols, ","));
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which a plain char holds for
  // non-ASCII bytes where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && lower(text.substr(0, prefix.size())) == lower(prefix);
}

// Removes one matching pair of outer quotes, so "user" with its quotes and a bare user compare
// equal. Text without a pair, or a single quote character alone, is returned unchanged. Doubled
// quotes inside are not reduced.
std::string unquote(std::string_view s) {
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'' || s.front() == '`') &&
      s.back() == s.front()) {
    s = s.substr(1, s.size() - 2);
  }
  return std::string(s);
}

// The DEFAULT of one of our declarations, unquoted.
std::optional<std::string> declDefault(std::string_view decl) {
  // The search is case-sensitive, so declarations must write DEFAULT in capitals with one space
  // after it. The 8 is the length of that word and its space. The value ends at the next space or
  // the end: text DEFAULT "user" gives user, and integer DEFAULT 0 gives 0. A default containing a
  // space would be cut short.
  const size_t at = decl.find("DEFAULT ");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = decl.substr(at + 8);
  value = value.substr(0, value.find(' '));
  return unquote(value);
}

bool declNotNull(std::string_view decl) { return decl.find("NOT NULL") != std::string_view::npos; }

// One row of kStoredColumns. dflt is empty when the column has no default, which is distinct from
// a default of empty text, and is unquoted like the result of declDefault so the two can be
// compared directly.
struct StoredColumn {
  std::string name;
  std::string type;
  bool not_null = false;
  std::optional<std::string> dflt;
};

// The comma-separated definitions inside the parentheses of a CREATE TABLE statement.
std::vector<std::string> tableParts(std::string_view sql) {
  std::vector<std::string> parts;
  // The first opening and the last closing parenthesis bound the body, so those of types and
  // constraints stay inside it. Without such a pair the result is empty.
  const size_t open = sql.find('(');
  const size_t close = sql.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) {
    return parts;
  }
  std::string_view body = sql.substr(open + 1, close - open - 1);
  int depth = 0;
  char quote = 0;
  std::string cur;
  for (char c : body) {
    // Inside quotes, commas and parentheses are plain text. A doubled quote, as in 'it''s, so',
    // closes and reopens at once, so the comma after it is still quoted.
    if (quote != 0) {
      if (c == quote || (quote == '[' && c == ']')) quote = 0;
    } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // A comma separates definitions only at depth 0. For a decimal(10,2), b text the comma after
      // 10 is met at depth 1 and kept, and the one after the closing parenthesis splits, giving
      // two parts.
      --depth;
    } else if (c == ',' && depth == 0) {
      parts.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  // The last definition has no comma after it, so it is added here. An empty body thus yields one
  // empty part, which rebuildTable skips.
  parts.push_back(cur);
  for (std::string& p : parts) {
    const size_t b = p.find_first_not_of(" \t\r\n");
    const size_t e = p.find_last_not_of(" \t\r\n");
    p = b == std::string::npos ? "" : p.substr(b, e - b + 1);
  }
  return parts;
}

// Gives the column name or the leading keyword of a definition, without quotes. A quoted name may
// hold spaces, and one with no closing quote runs to the end. An unquoted word also stops at a
// parenthesis, so CHECK(x > 0) gives CHECK.
std::string firstWord(std::string_view part) {
  if (part.empty()) return "";
  if (part[0] == '"' || part[0] == '`' || part[0] == '\'' || part[0] == '[') {
    const char end = part[0] == '[' ? ']' : part[0];
    const size_t close = part.find(end, 1);
    return std::string(part.substr(1, close == std::string_view::npos ? part.size() : close - 1));
  }
  return std::string(part.substr(0, part.find_first_of(" \t\r\n(")));
}

bool isTableConstraint(std::string_view part) {
  const std::string word = lower(firstWord(part));
  return word == "constraint" || word == "primary" || word == "unique" || word == "check" ||
         word == "foreign";
}

// Brings one table to its definition. Run chooses between create and update. update compares and
// then either adds columns or calls rebuildTable, and ends with the missing indexes in both cases.
// It holds references to the session and the definition, so both must outlive it.
class Migrator {
 public:
  Migrator(Session& session, const TableDef& t) : session_(session), t_(t) {}

  utils::Result<void> Run() {
    int64_t exists = 0;
    auto n = session_.Query(kTableExists, {std::string(t_.name)},
                            [&](const Row& r) { exists = r.Int(0); });
    if (!n) return std::unexpected(n.error());
    if (exists == 0) return create();
    return update();
  }

 private:
  utils::Result<void> create() {
    if (auto ok = session_.Exec(tableSql(t_, t_.name), {}); !ok) return std::unexpected(ok.error());
    // If an index fails after the table was committed, the next Run finds the table, goes to
    // update, and createMissingIndexes makes up for it.
    for (const IndexDef& idx : t_.indexes) {
      if (auto ok = session_.Exec(indexSql(t_, idx), {}); !ok) return std::unexpected(ok.error());
    }
    return {};
  }

  utils::Result<void> update() {
    std::string stored_sql;
    auto n = session_.Query(kStoredTableSql, {std::string(t_.name)},
                            [&](const Row& r) { stored_sql = r.Text(0); });
    if (!n) return std::unexpected(n.error());
    std::vector<StoredColumn> stored;
    n = session_.Query(kStoredColumns, {std::string(t_.name)}, [&](const Row& r) {
      stored.push_back({r.Text(0), r.Text(1), r.Int(2) != 0,
                        r.IsNull(3) ? std::nullopt : std::optional(unquote(r.Text(3)))});
    });
    if (!n) return std::unexpected(n.error());

    // Collects the differences first and acts afterwards, because a single one that ALTER TABLE
    // ADD COLUMN cannot settle turns the whole change into a rebuild.
    bool rebuild = false;
    std::vector<const ColumnDef*> missing;
    for (const ColumnDef& c : t_.columns) {
      auto it = std::ranges::find_if(
          stored, [&](const StoredColumn& s) { return lower(s.name) == lower(c.name); });
      if (it == stored.end()) {
        // SQLite cannot add a NOT NULL column without a default; such a column needs a rebuild.
        if (declNotNull(c.decl) && !declDefault(c.decl)) rebuild = true;
        missing.push_back(&c);
        continue;
      }
      // The stored type has to be a prefix of our declaration: integer fits integer NOT NULL,
      // while varchar(20) does not fit text and forces a rebuild. NOT NULL is compared one way, so
      // a stored column that is stricter than ours is left alone. Defaults must agree both in
      // presence and in text.
      if (!startsWithNoCase(c.decl, it->type) || (declNotNull(c.decl) && !it->not_null) ||
          declDefault(c.decl) != it->dflt) {
        rebuild = true;
      }
    }
    // SQLite cannot add a foreign key to an existing column, so an absent one needs a rebuild. The
    // search is a plain text match on the constraint name in the stored statement.
    for (const ForeignKeyDef& fk : t_.foreign_keys) {
      if (stored_sql.find(fk.name) == std::string::npos) rebuild = true;
    }

    // A rebuild writes all of our columns, the missing ones included, so they must not be added
    // again. Otherwise each missing column is appended, which leaves the existing rows where they
    // are.
    if (rebuild) {
      if (auto ok = rebuildTable(stored_sql, stored); !ok) return ok;
    } else {
      for (const ColumnDef* c : missing) {
        const std::string sql =
            fmt::format("ALTER TABLE `{}` ADD COLUMN {}", t_.name, columnSql(*c));
        if (auto ok = session_.Exec(sql, {}); !ok) return std::unexpected(ok.error());
      }
    }
    // Comes last because a declared index may name a column that was only just added. After a
    // rebuild it sees the restored indexes and creates just those still absent.
    return createMissingIndexes();
  }

  utils::Result<void> createMissingIndexes() {
    std::vector<std::string> names;
    auto n = session_.Query(kIndexNames, {std::string(t_.name)},
                            [&](const Row& r) { names.push_back(r.Text(0)); });
    if (!n) return std::unexpected(n.error());
    for (const IndexDef& idx : t_.indexes) {
      if (std::ranges::find(names, idx.name) != names.end()) continue;
      if (auto ok = session_.Exec(indexSql(t_, idx), {}); !ok) return std::unexpected(ok.error());
    }
    return {};
  }

  // Recreates the table under our declaration, keeping its rows, the columns and constraints
  // we do not know, its other indexes and its AUTOINCREMENT counter.
  utils::Result<void> rebuildTable(const std::string& stored_sql,
                                   const std::vector<StoredColumn>& stored) {
    std::vector<std::string> extra_columns;
    std::vector<std::string> extra_constraints;
    // Sorts the old definitions into ours, which tableSql writes anew, and unknown ones, which are
    // passed on verbatim. Passing on one of ours as well would define it twice. For users with a
    // further column legacy text, that part matches no declared name and lands in extra_columns.
    for (const std::string& part : tableParts(stored_sql)) {
      if (part.empty()) continue;
      if (isTableConstraint(part)) {
        const std::string word = lower(firstWord(part));
        if (word == "primary") continue;  // our declaration names the key
        bool ours = false;
        for (const ForeignKeyDef& fk : t_.foreign_keys) {
          ours = ours || part.find(fk.name) != std::string::npos;
        }
        if (!ours) extra_constraints.push_back(part);
        continue;
      }
      const std::string name = lower(firstWord(part));
      const bool known = std::ranges::any_of(
          t_.columns, [&](const ColumnDef& c) { return lower(c.name) == name; });
      if (!known) extra_columns.push_back(part);
    }

    std::vector<std::string> copied;
    copied.reserve(stored.size());
    // These names serve as both the target and the source list of the copy, so values are matched
    // by name even where the column order differs. Columns that the old table lacked are not
    // listed and take their defaults.
    for (const StoredColumn& s : stored) copied.push_back(fmt::format("`{}`", s.name));

    // Read before the transaction drops the table, since DROP TABLE removes its indexes along with
    // it. Indexes outside the schema, such as micro_posts_public, survive a rebuild this way.
    std::vector<std::string> index_sql;
    auto n = session_.Query(kStoredIndexSql, {std::string(t_.name)},
                            [&](const Row& r) { index_sql.push_back(r.Text(1)); });
    if (!n) return std::unexpected(n.error());

    // Stays empty when there is no counter for this table, and the raise at the end is then
    // skipped.
    std::optional<int64_t> sequence;
    int64_t has_sequence = 0;
    n = session_.Query(kSequenceTableExists, {}, [&](const Row& r) { has_sequence = r.Int(0); });
    if (!n) return std::unexpected(n.error());
    if (has_sequence > 0) {
      n = session_.Query(kReadSequence, {std::string(t_.name)},
                         [&](const Row& r) { sequence = r.Int(0); });
      if (!n) return std::unexpected(n.error());
    }

    const std::string temp = fmt::format("{}__temp", t_.name);
    // The old table is dropped here, so all steps share one transaction: returning an error from
    // any of them must leave the original table in place.
    return session_.Transaction([&](Tx& tx) -> utils::Result<void> {
      std::vector<std::string> statements = {
          tableSql(t_, temp, extra_columns, extra_constraints),
          fmt::format("INSERT INTO `{}` ({}) SELECT {} FROM `{}`", temp, fmt::join(copied, ","),
                      fmt::join(copied, ","), t_.name),
          fmt::format("DROP TABLE `{}`", t_.name),
          fmt::format("ALTER TABLE `{}` RENAME TO `{}`", temp, t_.name),
      };
      // Index names are unique in the database and their stored SQL names the original table. They
      // can therefore be created only after the old table is dropped and the new one renamed.
      statements.insert(statements.end(), index_sql.begin(), index_sql.end());
      for (const std::string& sql : statements) {
        if (auto ok = tx.Exec(sql, {}); !ok) return std::unexpected(ok.error());
      }
      // The copy sets the new table's counter to the highest id it inserted, and the rename
      // carries it along. With rows up to 7 and an old counter of 12, it would stand at 7 and ids
      // 8 to 12 could be reused, so it is raised back to 12.
      if (sequence) {
        auto ok = tx.Exec(kRaiseSequence, {*sequence, std::string(t_.name), *sequence});
        if (!ok) return std::unexpected(ok.error());
      }
      return {};
    });
  }

  Session& session_;
  const TableDef& t_;
};

}  // namespace

// Each table is followed by its own indexes, in migration order, so the statements can be run as
// listed on an empty database. The look-up index and the tables of the other migrations are not
// part of the list.
std::vector<std::string> SchemaStatements() {
  std::vector<std::string> out;
  for (const TableDef& t : schema()) {
    out.push_back(tableSql(t, t.name));
    for (const IndexDef& idx : t.indexes) out.push_back(indexSql(t, idx));
  }
  return out;
}

// Covers the tables of schema() in migration order. The views point at static text and need no
// copy.
std::vector<std::string_view> TableNames() {
  std::vector<std::string_view> names;
  for (const TableDef& t : schema()) names.push_back(t.name);
  return names;
}

// ---- Look-up indexes beyond the schema's own ----
//
// micro_posts_public serves the public micro-post look-ups (feed, heatmap, top authors; see
// micros.cpp) in proportion to what they return. Its name keeps it apart from the schema's
// idx_ indexes. Created once, in one statement; later starts only read that it exists.
namespace {

constexpr std::string_view kLookupIndexExists =
    "SELECT count(*) FROM sqlite_master WHERE type='index' AND name=?";
constexpr std::string_view kMicroPublicIndexName = "micro_posts_public";
// The name is written out here and must stay equal to kMicroPublicIndexName. If they differed, the
// existence check would miss the index and the statement would run at each start.
constexpr std::string_view kMicroPublicIndex =
    "CREATE INDEX IF NOT EXISTS `micro_posts_public` ON "
    "`micro_posts`(`is_public`,`deleted_at`,`created_at`,`user_id`)";

// Needs micro_posts with its declared columns, so it runs after the schema tables are migrated. IF
// NOT EXISTS covers another connection creating the index between the check and the statement.
std::expected<void, std::string> createLookupIndexes(Session& session) {
  int64_t found = 0;
  auto n = session.Query(kLookupIndexExists, {std::string(kMicroPublicIndexName)},
                         [&](const Row& row) { found = row.Int(0); });
  if (!n) return std::unexpected(n.error().message);
  if (found > 0) return {};
  if (auto ok = session.Exec(kMicroPublicIndex, {}); !ok)
    return std::unexpected(ok.error().message);
  return {};
}

}  // namespace

// Safe to repeat in the sense that the table steps compare before they write. No transaction spans
// the whole run here: after an error, the steps that were already committed remain, and the next
// run continues from what it finds. Callers get the error's message only.
std::expected<void, std::string> autoMigrate(Session& session) {
  for (const TableDef& t : schema()) {
    if (auto ok = Migrator(session, t).Run(); !ok) return std::unexpected(ok.error().message);
  }
  // The admin tool's import table, only where an import made one.
  if (auto ok = MigrateImportSources(session); !ok) return std::unexpected(ok.error().message);
  // The per-account token epochs, read by every write and administrator action.
  if (auto ok = MigrateTokenEpochs(session); !ok) return std::unexpected(ok.error().message);
  if (auto ok = createLookupIndexes(session); !ok) return ok;
  // Guests' tables, and the addresses of password-less accounts moved out of users.email.
  if (auto ok = MigrateGuests(session); !ok) return std::unexpected(ok.error().message);
  // Micro-post totals per author and day, kept by triggers (micro_totals.h).
  if (auto ok = MigrateMicroTotals(session); !ok) return std::unexpected(ok.error().message);
  return {};
}

}  // namespace database

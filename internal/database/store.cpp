/*
 * Builds the SQL of the record operations from each type's column descriptor, binds the values,
 * and runs the result on the caller's Session or Tx. Table<T> holds the per-type rules, Sql<T> the
 * texts built from them, and whereSql adds the soft-delete condition to a caller's clause. Rows
 * come back through readRecord and inserts go out through recordValues; both walk the descriptor's
 * columns in the order Sql<T> lists them, so one order ties text, arguments and fields together.
 * The author and reply loaders fetch related rows for a whole vector at once and match them to
 * their owners by id. Explicit instantiations at the end fix which types each template serves.
 */
#include "internal/database/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "internal/database/blocks.h"
#include "internal/database/guests.h"

namespace database {
namespace {

using models::Comment;
using models::Like;
using models::LikeCount;
using models::MicroPost;
using models::MicroPostLike;
using models::PostMeta;
using models::Time;
using models::User;

// Written by Create in place of an empty Role or Status. Updates does not apply these defaults, so
// an empty string given there is stored as it is.
constexpr std::string_view kDefaultRole = "user";
constexpr std::string_view kDefaultStatus = "approved";

// The data-access rules of each record type; its columns come from the record's descriptor.
template <class T>
struct Table;

template <>
struct Table<User> {
  static constexpr std::string_view kKey = "id";
  // Makes whereSql add the `deleted_at` condition and turns Delete into an update; the table needs
  // a `deleted_at` column for both.
  static constexpr bool kSoftDelete = true;
  // Makes Updates set `updated_at` when the caller does not. Create ignores this flag and looks
  // for the record's own UpdatedAt member.
  static constexpr bool kUpdatedAt = true;
  static void ApplyDefaults(User& u) {
    if (u.Role.empty()) u.Role = kDefaultRole;
  }
};

template <>
struct Table<Comment> {
  static constexpr std::string_view kKey = "id";
  static constexpr bool kSoftDelete = true;
  static constexpr bool kUpdatedAt = true;
  static void ApplyDefaults(Comment& c) {
    if (c.Status.empty()) c.Status = kDefaultStatus;
  }
};

template <>
struct Table<Like> {
  static constexpr std::string_view kKey = "id";
  static constexpr bool kSoftDelete = false;
  static constexpr bool kUpdatedAt = false;
  static void ApplyDefaults(Like&) {}
};

template <>
struct Table<LikeCount> {
  // With a key other than "id", kHasID is false: Create binds every column, and FirstByID and
  // Delete do not compile for this type.
  static constexpr std::string_view kKey = "post_id";
  static constexpr bool kSoftDelete = false;
  static constexpr bool kUpdatedAt = false;
  static void ApplyDefaults(LikeCount&) {}
};

template <>
struct Table<PostMeta> {
  static constexpr std::string_view kKey = "id";
  // Rows of this table are physically removed by Delete, although it keeps an `updated_at`.
  static constexpr bool kSoftDelete = false;
  static constexpr bool kUpdatedAt = true;
  static void ApplyDefaults(PostMeta&) {}
};

template <>
struct Table<MicroPost> {
  static constexpr std::string_view kKey = "id";
  static constexpr bool kSoftDelete = true;
  static constexpr bool kUpdatedAt = true;
  static void ApplyDefaults(MicroPost&) {}
};

template <>
struct Table<MicroPostLike> {
  static constexpr std::string_view kKey = "id";
  static constexpr bool kSoftDelete = false;
  static constexpr bool kUpdatedAt = false;
  static void ApplyDefaults(MicroPostLike&) {}
};

template <class T>
constexpr std::string_view kTableName = models::Descriptor<T>::kTable;

// A row selected in column order, read into a new record.
template <class T>
T readRecord(const Row& r) {
  T record;
  // The result column is counted, not looked up by name: Sql<T>::select lists the same kColumns,
  // so the n-th descriptor entry is the n-th selected value. A hand-written select list must keep
  // that order, as LoadReplies does.
  int col = 0;
  for (const models::Column<T>& c : models::Descriptor<T>::kColumns) {
    std::visit(
        [&](auto member) {
          auto& value = record.*member;
          using V = std::remove_cvref_t<decltype(value)>;
          // The member's exact type picks the row accessor at compile time. Only the optional
          // types keep a NULL apart from a value.
          if constexpr (std::is_same_v<V, uint64_t>) {
            value = r.Uint(col);
          } else if constexpr (std::is_same_v<V, int64_t>) {
            value = r.Int(col);
          } else if constexpr (std::is_same_v<V, bool>) {
            value = r.Bool(col);
          } else if constexpr (std::is_same_v<V, std::string>) {
            value = r.Text(col);
          } else if constexpr (std::is_same_v<V, Time>) {
            value = r.TimeAt(col);
          } else if constexpr (std::is_same_v<V, std::optional<uint64_t>>) {
            value = r.OptUint(col);
          } else {
            // A member type added to the column variant without a branch here stops the build
            // instead of being read as a time.
            static_assert(std::is_same_v<V, std::optional<Time>>);
            value = r.OptTime(col);
          }
        },
        c.field);
    ++col;
  }
  return record;
}

// g++ 12 at -O2 reports the alternatives of the member-pointer variant that a record has no
// member of as reading uninitialized storage; every alternative that is visited is set.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The record's values in column order, as bound by an insert.
template <class T>
Args recordValues(const T& record) {
  Args values;
  for (const models::Column<T>& c : models::Descriptor<T>::kColumns) {
    std::visit(
        [&](auto member) {
          const auto& value = record.*member;
          using V = std::remove_cvref_t<decltype(value)>;
          if constexpr (std::is_same_v<V, std::optional<uint64_t>> ||
                        std::is_same_v<V, std::optional<Time>>) {
            // An empty optional is bound as NULL, so it does not turn into 0 or a zero time in the
            // table.
            values.push_back(value ? Arg(*value) : Arg(nullptr));
          } else if constexpr (std::is_same_v<V, std::string>) {
            // Updates wraps text of secret columns in the same way; a change to how secrets are
            // bound has to be made in both places.
            values.push_back(c.secret ? Arg(Redacted{value}) : Arg(value));
          } else {
            // Naming the alternative stores the value under its own type, with no overload
            // resolution choosing between the integer and bool alternatives.
            values.emplace_back(std::in_place_type<V>, value);
          }
        },
        c.field);
  }
  return values;
}
#pragma GCC diagnostic pop

// The column named `name`, or nullptr when the table has none.
template <class T>
const models::Column<T>* findColumn(std::string_view name) {
  for (const models::Column<T>& c : models::Descriptor<T>::kColumns) {
    // The match is exact and case-sensitive, on the bare name without backquotes. The returned
    // pointer refers to the static descriptor, so it outlives the call.
    if (c.name == name) return &c;
  }
  return nullptr;
}

template <class T>
constexpr bool kHasID = Table<T>::kKey == "id";

// The SQL texts of a record type, built once.
template <class T>
struct Sql {
  // The function-local static is initialized once even when threads race to the first call;
  // afterwards the texts are only read, so they can be shared without a lock.
  static const Sql& Get() {
    static const Sql sql;
    return sql;
  }

  std::string table;        // `name`
  std::string select;       // SELECT <all columns> FROM `name`
  std::string count;        // SELECT count(*) FROM `name`
  std::string soft;         // `name`.`deleted_at` IS NULL, or ""
  std::string key;          // `name`.`key`
  std::string insert_all;   // every column
  std::string insert_auto;  // every column but id

 private:
  Sql() {
    using Tab = Table<T>;
    table = fmt::format("`{}`", kTableName<T>);
    std::vector<std::string> cols;
    for (const auto& c : models::Descriptor<T>::kColumns) {
      cols.push_back(fmt::format("`{}`", c.name));
    }
    select = fmt::format("SELECT {} FROM {}", fmt::join(cols, ","), table);
    count = fmt::format("SELECT count(*) FROM {}", table);
    // Left empty for the other types, which whereSql takes as having no condition to add.
    if (Tab::kSoftDelete) soft = fmt::format("{}.`deleted_at` IS NULL", table);
    key = fmt::format("{}.`{}`", table, Tab::kKey);
    insert_all = insertSql(cols);
    // Relies on `id` being the first column of the descriptor; createWith drops the first bound
    // value to match. The erase comes after `select` and `insert_all` are built, since both need
    // the full list. For a type without an id, both insert texts are the same.
    if (kHasID<T>) cols.erase(cols.begin());
    insert_auto = insertSql(cols);
  }

  std::string insertSql(const std::vector<std::string>& cols) const {
    // One mark per column keeps the two lists equal in length: three columns give "?,?,?".
    std::vector<std::string_view> marks(cols.size(), "?");
    return fmt::format("INSERT INTO {} ({}) VALUES ({})", table, fmt::join(cols, ","),
                       fmt::join(marks, ","));
  }
};

// " INDEXED BY `index`" when the look-up names its index, else "".
std::string indexedBy(const Where& where) {
  // SQLite refuses a statement whose named index does not exist or cannot be used, so renaming or
  // dropping an index breaks the look-ups that name it.
  if (where.index.empty()) return "";
  return fmt::format(" INDEXED BY `{}`", where.index);
}

// " WHERE (clause) AND <soft-delete condition>", or "" when neither applies.
template <class T>
std::string whereSql(std::string_view clause) {
  const Sql<T>& sql = Sql<T>::Get();
  std::vector<std::string> parts;
  // The parentheses keep an OR inside the clause from escaping the soft-delete term. Without them,
  // "a = ? OR b = ?" followed by AND would apply that term to b alone and return deleted rows
  // matching a.
  if (!clause.empty()) parts.push_back(fmt::format("({})", clause));
  if (!sql.soft.empty()) parts.push_back(sql.soft);
  if (parts.empty()) return "";
  return fmt::format(" WHERE {}", fmt::join(parts, " AND "));
}

template <class T>
utils::Result<std::vector<T>> selectRows(Session& session, const std::string& statement,
                                         const Args& args, const std::source_location& loc) {
  std::vector<T> rows;
  auto n = session.Query(
      statement, args, [&](const Row& r) { rows.push_back(readRecord<T>(r)); }, loc);
  // Rows collected before the failure are dropped, so a caller gets the whole result or an error.
  if (!n) return std::unexpected(n.error());
  return rows;
}

std::string placeholders(size_t n) {
  std::vector<std::string_view> marks(n, "?");
  return fmt::format("{}", fmt::join(marks, ","));
}

// Works for a record with a UserID and an Author. It resets the authors, reads the distinct users
// in one query, completes the contacts of guests among them, and only then copies each user into
// its records.
template <class Record>
utils::Result<void> loadAuthors(Session& session, std::vector<Record>& records,
                                const std::source_location& loc) {
  Args ids;
  std::vector<uint64_t> seen;
  for (Record& r : records) {
    // Clearing first means a record whose user is not found, or whose query fails, does not keep
    // an author from before the call.
    r.Author = User{};
    // Each user is asked for once: records by users 7, 3 and 7 bind 7 and 3. The linear search
    // suits a page of records; its cost grows with the number of distinct authors.
    if (std::ranges::find(seen, r.UserID) == seen.end()) {
      seen.push_back(r.UserID);
      ids.emplace_back(r.UserID);
    }
  }
  if (ids.empty()) return {};
  const Sql<User>& sql = Sql<User>::Get();
  // The unary + keeps the soft-delete term from choosing idx_users_deleted_at over the
  // primary key: every live user has a NULL there.
  const std::string statement = fmt::format("{} WHERE `users`.`id` IN ({}) AND +{}", sql.select,
                                            placeholders(ids.size()), sql.soft);
  auto users = selectRows<User>(session, statement, ids, loc);
  if (!users) return std::unexpected(users.error());  // authors stay zero
  // Guests' and imported commenters' contact addresses, for the views that show an e-mail;
  // a page of registered authors makes no look-up for them.
  std::vector<User*> guests;
  // `guests` points into `*users`, so that vector must not grow or be reordered from here on. The
  // contacts have to be loaded before the copy into the records below, or the records would carry
  // the old addresses.
  for (User& u : *users) {
    if (u.Password.empty() || IsPlaceholderEmail(u.Email)) guests.push_back(&u);
  }
  if (!guests.empty()) LoadGuestContacts(session, guests, loc);
  std::unordered_map<uint64_t, const User*> by_id;
  for (const User& u : *users) by_id.emplace(u.ID, &u);
  for (Record& r : records) {
    // Copied rather than moved, because several records may share one author.
    if (auto it = by_id.find(r.UserID); it != by_id.end()) r.Author = *it->second;
  }
  return {};
}

}  // namespace

// Ordering by the key makes the choice definite: among several matches the lowest key wins.
template <class T>
utils::Result<T> First(Session& session, const Where& where, std::source_location loc) {
  const Sql<T>& sql = Sql<T>::Get();
  const std::string statement = fmt::format("{}{}{} ORDER BY {} LIMIT 1", sql.select,
                                            indexedBy(where), whereSql<T>(where.clause), sql.key);
  T record;
  auto n = session.QueryFirst(
      statement, where.args, [&](const Row& r) { record = readRecord<T>(r); }, loc);
  // Finding no row is also an error here, so the default-constructed record is not handed out as a
  // result.
  if (!n) return std::unexpected(n.error());
  return record;
}

template <class T>
utils::Result<T> FirstByID(Session& session, uint64_t id, std::source_location loc) {
  static_assert(kHasID<T>);
  // First adds the soft-delete condition to this clause, so the id of a deleted row is reported as
  // not found.
  return First<T>(session, Where{"`id` = ?", {id}}, loc);
}

template <class T>
utils::Result<std::vector<T>> Find(Session& session, const Where& where, const FindOptions& options,
                                   std::source_location loc) {
  const Sql<T>& sql = Sql<T>::Get();
  std::string statement = sql.select + indexedBy(where) + whereSql<T>(where.clause);
  Args args = where.args;
  // The order goes into the text as written, since a placeholder cannot stand for a column or
  // direction. It must therefore be text the program itself chose.
  if (!options.order.empty()) statement += " ORDER BY " + options.order;
  // SQLite accepts OFFSET only after LIMIT, so an offset alone still writes a limit, bound as -1
  // for "no limit". Limit -1 with offset 20 binds -1 and 20. A limit of 0 is a real limit and
  // returns no rows. Both values follow the clause's arguments, as their placeholders do in the
  // text.
  if (options.limit >= 0 || options.offset >= 0) {
    statement += " LIMIT ?";
    args.emplace_back(options.limit >= 0 ? options.limit : int64_t{-1});
    if (options.offset >= 0) {
      statement += " OFFSET ?";
      args.emplace_back(options.offset);
    }
  }
  return selectRows<T>(session, statement, args, loc);
}

template <class T>
utils::Result<int64_t> Count(Session& session, const Where& where, std::source_location loc) {
  const Sql<T>& sql = Sql<T>::Get();
  int64_t count = 0;
  const std::string statement = sql.count + indexedBy(where) + whereSql<T>(where.clause);
  if (where.stand_in) {
    const auto start = std::chrono::steady_clock::now();
    if (const std::optional<int64_t> answer = where.stand_in(session)) {
      session.LogAs(statement, where.args, 1, start, loc);
      return *answer;
    }
  }
  const RowFunc read = [&](const Row& r) { count = r.Int(0); };
  auto n = where.cached ? session.QueryCached(statement, where.args, read, loc)
                        : session.Query(statement, where.args, read, loc);
  if (!n) return std::unexpected(n.error());
  return count;
}

namespace {

// The insert of Create, run by `exec` (the handle's own transaction or the caller's).
template <class T, class Exec>
utils::Result<void> createWith(const Exec& exec, T& record, const std::source_location& loc) {
  const Sql<T>& sql = Sql<T>::Get();
  // All changes are made to a copy, so a failed insert leaves the caller's record as it was,
  // without an id, times or defaults that were not stored.
  T stored = record;
  if constexpr (requires { stored.CreatedAt; }) {
    // One reading of the clock serves both fields, so a record created without times gets equal
    // ones. Times the caller has set are kept.
    const Time now = models::Now();
    if (stored.CreatedAt.IsZero()) stored.CreatedAt = now;
    if constexpr (requires { stored.UpdatedAt; }) {
      if (stored.UpdatedAt.IsZero()) stored.UpdatedAt = now;
    }
  }
  // Has to run before recordValues, which copies the fields into the arguments; a later default
  // would reach the caller's record but not the table.
  Table<T>::ApplyDefaults(stored);
  Args values = recordValues(stored);
  bool assign_id = false;
  if constexpr (kHasID<T>) {
    // An ID of 0 asks the database to assign one: the first value, the id, is erased to fit
    // insert_auto. Any other ID is inserted as given with insert_all, and last_insert_id is not
    // consulted.
    assign_id = stored.ID == 0;
    if (assign_id) values.erase(values.begin());
  }
  auto result = exec(assign_id ? sql.insert_auto : sql.insert_all, values, loc);
  if (!result) return std::unexpected(result.error());
  if constexpr (kHasID<T>) {
    if (assign_id) stored.ID = static_cast<uint64_t>(result->last_insert_id);
  }
  record = std::move(stored);
  return {};
}

}  // namespace

template <class T>
utils::Result<void> Create(Session& session, T& record, std::source_location loc) {
  return createWith(
      [&session](std::string_view sql, const Args& args, const std::source_location& l) {
        return session.Exec(sql, args, l);
      },
      record, loc);
}

// The record is filled in as soon as the insert succeeds, before the caller commits. After a
// rollback it still carries an id that no stored row has.
template <class T>
utils::Result<void> Create(Tx& tx, T& record, std::source_location loc) {
  return createWith([&tx](std::string_view sql, const Args& args,
                          const std::source_location& l) { return tx.Exec(sql, args, l); },
                    record, loc);
}

// Builds the SET list from the given columns, after checking each name against the descriptor. An
// empty clause updates all rows of the table, apart from deleted ones where soft delete applies;
// the index named in `where` is not used.
template <class T>
utils::Result<int64_t> Updates(Session& session, const Where& where, const Columns& columns,
                               std::source_location loc) {
  const Sql<T>& sql = Sql<T>::Get();
  std::vector<std::string> sets;
  Args args;
  bool has_updated_at = false;
  for (const auto& [name, value] : columns) {
    const models::Column<T>* column = findColumn<T>(name);
    // One unknown name refuses the whole update before anything is sent, so no part of it is
    // written. The error is logged here because no statement runs that could log it.
    if (column == nullptr) {
      const DbError err{DbError::Code::Other,
                        fmt::format("no such column: {}.{}", kTableName<T>, name)};
      session.LogError(err.message, loc);
      return std::unexpected(err);
    }
    // A caller that sets `updated_at` itself keeps its value, and the column is not listed twice.
    has_updated_at = has_updated_at || name == "updated_at";
    sets.push_back(fmt::format("`{}`=?", name));
    const auto* text = std::get_if<std::string>(&value);
    args.push_back(column->secret && text != nullptr ? Arg(Redacted{*text}) : value);
  }
  if constexpr (Table<T>::kUpdatedAt) {
    if (!has_updated_at) {
      sets.emplace_back("`updated_at`=?");
      args.emplace_back(models::Now());
    }
  }
  // Reached with nothing to set only for tables without an automatic `updated_at`; for the others
  // an empty `columns` still updates that time.
  if (sets.empty()) return 0;
  // Placeholders are filled by position and SET precedes WHERE. Setting a role on user 5 binds the
  // role, the current time, then 5.
  args.insert(args.end(), where.args.begin(), where.args.end());
  const std::string statement =
      fmt::format("UPDATE {} SET {}{}", sql.table, fmt::join(sets, ","), whereSql<T>(where.clause));
  auto result = session.Exec(statement, args, loc);
  if (!result) return std::unexpected(result.error());
  return result->rows_affected;
}

template <class T>
utils::Result<int64_t> Delete(Session& session, uint64_t id, std::source_location loc) {
  static_assert(kHasID<T>);
  const Sql<T>& sql = Sql<T>::Get();
  utils::Result<ExecResult> result;
  // The soft-delete term in the update keeps the first deletion time: deleting the same id again
  // affects 0 rows. `updated_at` is left alone. Each text is a static inside the template, so
  // every type has its own.
  if constexpr (Table<T>::kSoftDelete) {
    static const std::string statement = fmt::format(
        "UPDATE {} SET `deleted_at`=? WHERE {} = ? AND {}", sql.table, sql.key, sql.soft);
    result = session.Exec(statement, {models::Now(), id}, loc);
  } else {
    static const std::string statement =
        fmt::format("DELETE FROM {} WHERE {} = ?", sql.table, sql.key);
    result = session.Exec(statement, {id}, loc);
  }
  if (!result) return std::unexpected(result.error());
  return result->rows_affected;
}

utils::Result<void> LoadAuthors(Session& session, std::vector<Comment>& comments,
                                std::source_location loc) {
  return loadAuthors(session, comments, loc);
}

utils::Result<void> LoadAuthors(Session& session, std::vector<MicroPost>& posts,
                                std::source_location loc) {
  return loadAuthors(session, posts, loc);
}

// The replies of each parent whose id is at least its cut: the id of its bound-th newest
// listed reply. The cut is looked for only where the parent has that many replies at all,
// which the parent_id index alone tells (its entries hold the ids): so a parent under the
// bound costs one index seek more than the plain look-up, and none pays a sort per parent.
// The parents drive the join (CROSS JOIN keeps them outside); the unary + keeps SQLite on the
// parent_id index whatever its statistics say of deleted_at.
utils::Result<void> LoadReplies(Session& session, std::vector<Comment>& comments,
                                const ReplyOptions& options, std::source_location loc) {
  // Runs before the query, so after a failure the comments have no replies rather than old ones.
  for (Comment& c : comments) c.Replies.clear();
  // VALUES needs at least one row, so an empty list must not reach the statement.
  if (comments.empty()) return {};
  Args args;
  std::string parents;
  for (const Comment& c : comments) {
    // Three parents give "(?),(?),(?)". `args` is still empty for the first one, which is what
    // leaves out its comma; nothing may be bound before this loop.
    parents += args.empty() ? "(?)" : ",(?)";
    args.emplace_back(c.ID);
  }
  std::vector<std::string> cols;
  for (const auto& c : models::Descriptor<Comment>::kColumns) {
    cols.push_back(fmt::format("`r`.`{}`", c.name));
  }
  const bool by_status = !options.status.empty();
  std::string cut_status = by_status ? " AND `x`.`status` = ?" : "";
  std::string status_clause = by_status ? " AND `r`.`status` = ?" : "";
  if (options.hide_blocked) {
    // Hidden accounts' replies are neither listed nor counted towards the bound.
    const std::string hidden(kNotHiddenAuthor);
    const std::string_view table = "`comments`.";
    // The condition is written against `comments`, while the statement reads that table as `x` and
    // `r`. Only the first mention in each copy is renamed, and replace throws std::out_of_range if
    // there is none. The condition must hold no placeholders, as no argument is bound for it.
    std::string on_x = hidden, on_r = hidden;
    on_x.replace(on_x.find(table), table.size(), "`x`.");
    on_r.replace(on_r.find(table), table.size(), "`r`.");
    cut_status += " AND " + on_x;
    status_clause += " AND " + on_r;
  }
  // The arguments follow the text: parent ids, offset of the first look-up, status and offset of
  // the second, status of the outer WHERE. An offset of 99 skips the 99 newest and lands on the
  // 100th: with listed replies 1 to 250 the cut is 151, and 151 to 250 are returned. With 40
  // replies the first look-up finds nothing and the cut is 0, which keeps them all; so does having
  // 100 replies of which fewer are listed.
  args.emplace_back(kMaxRepliesPerComment - 1);
  if (by_status) args.emplace_back(options.status);
  args.emplace_back(kMaxRepliesPerComment - 1);
  if (by_status) args.emplace_back(options.status);
  const std::string statement = fmt::format(
      "SELECT {0} FROM (VALUES {1}) AS `p` CROSS JOIN `comments` AS `r` ON `r`.`parent_id` = "
      "`p`.`column1` AND `r`.`id` >= CASE WHEN (SELECT `x`.`id` FROM `comments` AS `x` WHERE "
      "`x`.`parent_id` = `p`.`column1` ORDER BY `x`.`id` DESC LIMIT 1 OFFSET ?) IS NULL THEN 0 "
      "ELSE ifnull((SELECT `x`.`id` FROM `comments` AS `x` WHERE `x`.`parent_id` = "
      "`p`.`column1` AND +`x`.`deleted_at` IS NULL{2} ORDER BY `x`.`id` DESC LIMIT 1 OFFSET ?),"
      "0) END WHERE +`r`.`deleted_at` IS NULL{3} ORDER BY `r`.`id`",
      fmt::join(cols, ","), parents, cut_status, status_clause);
  auto replies = selectRows<Comment>(session, statement, args, loc);
  if (!replies) return std::unexpected(replies.error());
  (void)loadAuthors(session, *replies, loc);  // replies keep zero authors on a failed read
  // The ids in `comments` should be distinct: a repeated one would join its replies twice and
  // attach both sets to its first entry.
  std::unordered_map<uint64_t, Comment*> by_id;
  for (Comment& c : comments) by_id.emplace(c.ID, &c);
  for (Comment& reply : *replies) {
    if (auto it = by_id.find(reply.ParentID.value_or(0)); it != by_id.end()) {
      // The query sorts by reply id, so appending keeps each parent's replies oldest first.
      it->second->Replies.push_back(std::move(reply));
    }
  }
  return {};
}

// T names a type in explicit instantiations, where it cannot be parenthesized.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define WRENFOLD_STORE_COMMON(T)                                                             \
  template utils::Result<T> First<T>(Session&, const Where&, std::source_location);          \
  template utils::Result<std::vector<T>> Find<T>(Session&, const Where&, const FindOptions&, \
                                                 std::source_location);                      \
  template utils::Result<int64_t> Count<T>(Session&, const Where&, std::source_location);    \
  template utils::Result<void> Create<T>(Session&, T&, std::source_location);                \
  template utils::Result<void> Create<T>(Tx&, T&, std::source_location);                     \
  template utils::Result<int64_t> Updates<T>(Session&, const Where&, const Columns&,         \
                                             std::source_location);

// LikeCount is left out of this list because its key is `post_id`, which the static_assert in both
// functions rejects.
#define WRENFOLD_STORE_BY_ID(T)                                                     \
  template utils::Result<T> FirstByID<T>(Session&, uint64_t, std::source_location); \
  template utils::Result<int64_t> Delete<T>(Session&, uint64_t, std::source_location);
// NOLINTEND(bugprone-macro-parentheses)

WRENFOLD_STORE_COMMON(User)
WRENFOLD_STORE_COMMON(Comment)
WRENFOLD_STORE_COMMON(Like)
WRENFOLD_STORE_COMMON(LikeCount)
WRENFOLD_STORE_COMMON(PostMeta)
WRENFOLD_STORE_COMMON(MicroPost)
WRENFOLD_STORE_COMMON(MicroPostLike)
WRENFOLD_STORE_BY_ID(User)
WRENFOLD_STORE_BY_ID(Comment)
WRENFOLD_STORE_BY_ID(Like)
WRENFOLD_STORE_BY_ID(PostMeta)
WRENFOLD_STORE_BY_ID(MicroPost)
WRENFOLD_STORE_BY_ID(MicroPostLike)

}  // namespace database

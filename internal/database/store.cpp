#include "internal/database/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>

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

constexpr std::string_view kDefaultRole = "user";
constexpr std::string_view kDefaultStatus = "approved";

Arg optArg(const std::optional<Time>& t) { return t ? Arg(*t) : Arg(nullptr); }
Arg optArg(const std::optional<uint64_t>& v) { return v ? Arg(*v) : Arg(nullptr); }

// Per-record mapping: table name, columns in table order, the rules that apply to it, and the
// conversions between a row (selected in column order) and the record.
template <class T>
struct Table;

template <>
struct Table<User> {
  static constexpr std::string_view kName = "users";
  static constexpr std::string_view kKey = "id";
  static constexpr bool kSoftDelete = true;
  static constexpr bool kUpdatedAt = true;
  static constexpr std::string_view kColumns[] = {
      "id",       "created_at", "updated_at", "deleted_at", "username", "email",
      "password", "nickname",   "avatar",     "role",       "bio"};

  static User Read(const Row& r) {
    User u;
    u.ID = r.Uint(0);
    u.CreatedAt = r.TimeAt(1);
    u.UpdatedAt = r.TimeAt(2);
    u.DeletedAt = r.OptTime(3);
    u.Username = r.Text(4);
    u.Email = r.Text(5);
    u.Password = r.Text(6);
    u.Nickname = r.Text(7);
    u.Avatar = r.Text(8);
    u.Role = r.Text(9);
    u.Bio = r.Text(10);
    return u;
  }
  static void ApplyDefaults(User& u) {
    if (u.Role.empty()) u.Role = kDefaultRole;
  }
  static Args Values(const User& u) {
    return {u.ID,
            u.CreatedAt,
            u.UpdatedAt,
            optArg(u.DeletedAt),
            u.Username,
            u.Email,
            Redacted{u.Password},
            u.Nickname,
            u.Avatar,
            u.Role,
            u.Bio};
  }
};

template <>
struct Table<Comment> {
  static constexpr std::string_view kName = "comments";
  static constexpr std::string_view kKey = "id";
  static constexpr bool kSoftDelete = true;
  static constexpr bool kUpdatedAt = true;
  static constexpr std::string_view kColumns[] = {"id",         "created_at", "updated_at",
                                                  "deleted_at", "post_id",    "user_id",
                                                  "parent_id",  "content",    "status"};

  static Comment Read(const Row& r) {
    Comment c;
    c.ID = r.Uint(0);
    c.CreatedAt = r.TimeAt(1);
    c.UpdatedAt = r.TimeAt(2);
    c.DeletedAt = r.OptTime(3);
    c.PostID = r.Text(4);
    c.UserID = r.Uint(5);
    c.ParentID = r.OptUint(6);
    c.Content = r.Text(7);
    c.Status = r.Text(8);
    return c;
  }
  static void ApplyDefaults(Comment& c) {
    if (c.Status.empty()) c.Status = kDefaultStatus;
  }
  static Args Values(const Comment& c) {
    return {c.ID,     c.CreatedAt, c.UpdatedAt,        optArg(c.DeletedAt),
            c.PostID, c.UserID,    optArg(c.ParentID), c.Content,
            c.Status};
  }
};

template <>
struct Table<Like> {
  static constexpr std::string_view kName = "likes";
  static constexpr std::string_view kKey = "id";
  static constexpr bool kSoftDelete = false;
  static constexpr bool kUpdatedAt = false;
  static constexpr std::string_view kColumns[] = {"id", "created_at", "post_id", "user_id",
                                                  "ip_hash"};

  static Like Read(const Row& r) {
    Like l;
    l.ID = r.Uint(0);
    l.CreatedAt = r.TimeAt(1);
    l.PostID = r.Text(2);
    l.UserID = r.OptUint(3);
    l.IPHash = r.Text(4);
    return l;
  }
  static void ApplyDefaults(Like&) {}
  static Args Values(const Like& l) {
    return {l.ID, l.CreatedAt, l.PostID, optArg(l.UserID), l.IPHash};
  }
};

template <>
struct Table<LikeCount> {
  static constexpr std::string_view kName = "like_counts";
  static constexpr std::string_view kKey = "post_id";
  static constexpr bool kSoftDelete = false;
  static constexpr bool kUpdatedAt = false;
  static constexpr std::string_view kColumns[] = {"post_id", "count"};

  static LikeCount Read(const Row& r) {
    LikeCount l;
    l.PostID = r.Text(0);
    l.Count = r.Int(1);
    return l;
  }
  static void ApplyDefaults(LikeCount&) {}
  static Args Values(const LikeCount& l) { return {l.PostID, l.Count}; }
};

template <>
struct Table<PostMeta> {
  static constexpr std::string_view kName = "post_meta";
  static constexpr std::string_view kKey = "id";
  static constexpr bool kSoftDelete = false;
  static constexpr bool kUpdatedAt = true;
  static constexpr std::string_view kColumns[] = {"id",         "post_id",    "view_count",
                                                  "like_count", "created_at", "updated_at"};

  static PostMeta Read(const Row& r) {
    PostMeta p;
    p.ID = r.Uint(0);
    p.PostID = r.Text(1);
    p.ViewCount = r.Int(2);
    p.LikeCount = r.Int(3);
    p.CreatedAt = r.TimeAt(4);
    p.UpdatedAt = r.TimeAt(5);
    return p;
  }
  static void ApplyDefaults(PostMeta&) {}
  static Args Values(const PostMeta& p) {
    return {p.ID, p.PostID, p.ViewCount, p.LikeCount, p.CreatedAt, p.UpdatedAt};
  }
};

template <>
struct Table<MicroPost> {
  static constexpr std::string_view kName = "micro_posts";
  static constexpr std::string_view kKey = "id";
  static constexpr bool kSoftDelete = true;
  static constexpr bool kUpdatedAt = true;
  static constexpr std::string_view kColumns[] = {"id",         "created_at", "updated_at",
                                                  "deleted_at", "user_id",    "content",
                                                  "images",     "tags",       "is_public"};

  static MicroPost Read(const Row& r) {
    MicroPost m;
    m.ID = r.Uint(0);
    m.CreatedAt = r.TimeAt(1);
    m.UpdatedAt = r.TimeAt(2);
    m.DeletedAt = r.OptTime(3);
    m.UserID = r.Uint(4);
    m.Content = r.Text(5);
    m.Images = r.Text(6);
    m.Tags = r.Text(7);
    m.IsPublic = r.Bool(8);
    return m;
  }
  static void ApplyDefaults(MicroPost&) {}
  static Args Values(const MicroPost& m) {
    return {m.ID,      m.CreatedAt, m.UpdatedAt, optArg(m.DeletedAt), m.UserID,
            m.Content, m.Images,    m.Tags,      m.IsPublic};
  }
};

template <>
struct Table<MicroPostLike> {
  static constexpr std::string_view kName = "micro_post_likes";
  static constexpr std::string_view kKey = "id";
  static constexpr bool kSoftDelete = false;
  static constexpr bool kUpdatedAt = false;
  static constexpr std::string_view kColumns[] = {"id", "created_at", "micro_post_id", "user_id"};

  static MicroPostLike Read(const Row& r) {
    MicroPostLike l;
    l.ID = r.Uint(0);
    l.CreatedAt = r.TimeAt(1);
    l.MicroPostID = r.Uint(2);
    l.UserID = r.Uint(3);
    return l;
  }
  static void ApplyDefaults(MicroPostLike&) {}
  static Args Values(const MicroPostLike& l) {
    return {l.ID, l.CreatedAt, l.MicroPostID, l.UserID};
  }
};

template <class T>
constexpr bool kHasID = Table<T>::kKey == "id";

template <class T>
bool hasColumn(std::string_view name) {
  return std::ranges::find(Table<T>::kColumns, name) != std::end(Table<T>::kColumns);
}

// The SQL texts of a record type, built once.
template <class T>
struct Sql {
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
    table = fmt::format("`{}`", Tab::kName);
    std::vector<std::string> cols;
    for (std::string_view c : Tab::kColumns) cols.push_back(fmt::format("`{}`", c));
    select = fmt::format("SELECT {} FROM {}", fmt::join(cols, ","), table);
    count = fmt::format("SELECT count(*) FROM {}", table);
    if (Tab::kSoftDelete) soft = fmt::format("{}.`deleted_at` IS NULL", table);
    key = fmt::format("{}.`{}`", table, Tab::kKey);
    insert_all = insertSql(cols);
    if (kHasID<T>) cols.erase(cols.begin());
    insert_auto = insertSql(cols);
  }

  std::string insertSql(const std::vector<std::string>& cols) const {
    std::vector<std::string_view> marks(cols.size(), "?");
    return fmt::format("INSERT INTO {} ({}) VALUES ({})", table, fmt::join(cols, ","),
                       fmt::join(marks, ","));
  }
};

// " WHERE (clause) AND <soft-delete condition>", or "" when neither applies.
template <class T>
std::string whereSql(std::string_view clause) {
  const Sql<T>& sql = Sql<T>::Get();
  std::vector<std::string> parts;
  if (!clause.empty()) parts.push_back(fmt::format("({})", clause));
  if (!sql.soft.empty()) parts.push_back(sql.soft);
  if (parts.empty()) return "";
  return fmt::format(" WHERE {}", fmt::join(parts, " AND "));
}

template <class T>
std::expected<std::vector<T>, DbError> selectRows(const std::string& statement, const Args& args,
                                                  const std::source_location& loc) {
  std::vector<T> rows;
  auto n = DB->Query(
      statement, args, [&](const Row& r) { rows.push_back(Table<T>::Read(r)); }, loc);
  if (!n) return std::unexpected(n.error());
  return rows;
}

std::string placeholders(size_t n) {
  std::vector<std::string_view> marks(n, "?");
  return fmt::format("{}", fmt::join(marks, ","));
}

template <class Record>
void loadAuthors(std::vector<Record>& records, const std::source_location& loc) {
  Args ids;
  std::vector<uint64_t> seen;
  for (Record& r : records) {
    r.Author = User{};
    if (std::ranges::find(seen, r.UserID) == seen.end()) {
      seen.push_back(r.UserID);
      ids.emplace_back(r.UserID);
    }
  }
  if (ids.empty()) return;
  const Sql<User>& sql = Sql<User>::Get();
  const std::string statement = fmt::format("{} WHERE `users`.`id` IN ({}) AND {}", sql.select,
                                            placeholders(ids.size()), sql.soft);
  auto users = selectRows<User>(statement, ids, loc);
  if (!users) return;  // authors stay zero
  std::unordered_map<uint64_t, const User*> by_id;
  for (const User& u : *users) by_id.emplace(u.ID, &u);
  for (Record& r : records) {
    if (auto it = by_id.find(r.UserID); it != by_id.end()) r.Author = *it->second;
  }
}

}  // namespace

template <class T>
std::expected<T, DbError> First(const Where& where, std::source_location loc) {
  const Sql<T>& sql = Sql<T>::Get();
  const std::string statement =
      fmt::format("{}{} ORDER BY {} LIMIT 1", sql.select, whereSql<T>(where.clause), sql.key);
  T record;
  auto n = DB->QueryFirst(
      statement, where.args, [&](const Row& r) { record = Table<T>::Read(r); }, loc);
  if (!n) return std::unexpected(n.error());
  return record;
}

template <class T>
std::expected<T, DbError> FirstByID(uint64_t id, std::source_location loc) {
  static_assert(kHasID<T>);
  return First<T>(Where{"`id` = ?", {id}}, loc);
}

template <class T>
std::expected<std::vector<T>, DbError> Find(const Where& where, const FindOptions& options,
                                            std::source_location loc) {
  const Sql<T>& sql = Sql<T>::Get();
  std::string statement = sql.select + whereSql<T>(where.clause);
  Args args = where.args;
  if (!options.order.empty()) statement += " ORDER BY " + options.order;
  if (options.limit >= 0 || options.offset >= 0) {
    statement += " LIMIT ?";
    args.emplace_back(options.limit >= 0 ? options.limit : int64_t{-1});
    if (options.offset >= 0) {
      statement += " OFFSET ?";
      args.emplace_back(options.offset);
    }
  }
  return selectRows<T>(statement, args, loc);
}

template <class T>
std::expected<int64_t, DbError> Count(const Where& where, std::source_location loc) {
  const Sql<T>& sql = Sql<T>::Get();
  int64_t count = 0;
  auto n = DB->Query(
      sql.count + whereSql<T>(where.clause), where.args, [&](const Row& r) { count = r.Int(0); },
      loc);
  if (!n) return std::unexpected(n.error());
  return count;
}

template <class T>
std::expected<void, DbError> Create(T& record, std::source_location loc) {
  const Sql<T>& sql = Sql<T>::Get();
  T stored = record;
  if constexpr (requires { stored.CreatedAt; }) {
    const Time now = models::Now();
    if (stored.CreatedAt.IsZero()) stored.CreatedAt = now;
    if constexpr (requires { stored.UpdatedAt; }) {
      if (stored.UpdatedAt.IsZero()) stored.UpdatedAt = now;
    }
  }
  Table<T>::ApplyDefaults(stored);
  Args values = Table<T>::Values(stored);
  bool assign_id = false;
  if constexpr (kHasID<T>) {
    assign_id = stored.ID == 0;
    if (assign_id) values.erase(values.begin());
  }
  auto result = DB->Exec(assign_id ? sql.insert_auto : sql.insert_all, values, loc);
  if (!result) return std::unexpected(result.error());
  if constexpr (kHasID<T>) {
    if (assign_id) stored.ID = static_cast<uint64_t>(result->last_insert_id);
  }
  record = std::move(stored);
  return {};
}

template <class T>
std::expected<int64_t, DbError> Updates(const Where& where, const Columns& columns,
                                        std::source_location loc) {
  const Sql<T>& sql = Sql<T>::Get();
  std::vector<std::string> sets;
  Args args;
  bool has_updated_at = false;
  for (const auto& [name, value] : columns) {
    if (!hasColumn<T>(name)) {
      const DbError err{DbError::Code::Other,
                        fmt::format("no such column: {}.{}", Table<T>::kName, name)};
      DB->LogError(err.message, loc);
      return std::unexpected(err);
    }
    has_updated_at = has_updated_at || name == "updated_at";
    sets.push_back(fmt::format("`{}`=?", name));
    const auto* text = std::get_if<std::string>(&value);
    args.push_back(name == "password" && text != nullptr ? Arg(Redacted{*text}) : value);
  }
  if constexpr (Table<T>::kUpdatedAt) {
    if (!has_updated_at) {
      sets.emplace_back("`updated_at`=?");
      args.emplace_back(models::Now());
    }
  }
  if (sets.empty()) return 0;
  args.insert(args.end(), where.args.begin(), where.args.end());
  const std::string statement =
      fmt::format("UPDATE {} SET {}{}", sql.table, fmt::join(sets, ","), whereSql<T>(where.clause));
  auto result = DB->Exec(statement, args, loc);
  if (!result) return std::unexpected(result.error());
  return result->rows_affected;
}

template <class T>
std::expected<int64_t, DbError> Delete(uint64_t id, std::source_location loc) {
  static_assert(kHasID<T>);
  const Sql<T>& sql = Sql<T>::Get();
  std::expected<ExecResult, DbError> result;
  if constexpr (Table<T>::kSoftDelete) {
    static const std::string statement = fmt::format(
        "UPDATE {} SET `deleted_at`=? WHERE {} = ? AND {}", sql.table, sql.key, sql.soft);
    result = DB->Exec(statement, {models::Now(), id}, loc);
  } else {
    static const std::string statement =
        fmt::format("DELETE FROM {} WHERE {} = ?", sql.table, sql.key);
    result = DB->Exec(statement, {id}, loc);
  }
  if (!result) return std::unexpected(result.error());
  return result->rows_affected;
}

void LoadAuthors(std::vector<Comment>& comments, std::source_location loc) {
  loadAuthors(comments, loc);
}

void LoadAuthors(std::vector<MicroPost>& posts, std::source_location loc) {
  loadAuthors(posts, loc);
}

std::expected<void, DbError> LoadReplies(std::vector<Comment>& comments, std::source_location loc) {
  for (Comment& c : comments) c.Replies.clear();
  if (comments.empty()) return {};
  Args ids;
  for (const Comment& c : comments) ids.emplace_back(c.ID);
  const Sql<Comment>& sql = Sql<Comment>::Get();
  const std::string statement =
      fmt::format("{} WHERE `comments`.`parent_id` IN ({}) AND {} ORDER BY {}", sql.select,
                  placeholders(ids.size()), sql.soft, sql.key);
  auto replies = selectRows<Comment>(statement, ids, loc);
  if (!replies) return std::unexpected(replies.error());
  loadAuthors(*replies, loc);
  std::unordered_map<uint64_t, Comment*> by_id;
  for (Comment& c : comments) by_id.emplace(c.ID, &c);
  for (Comment& reply : *replies) {
    if (auto it = by_id.find(reply.ParentID.value_or(0)); it != by_id.end()) {
      it->second->Replies.push_back(std::move(reply));
    }
  }
  return {};
}

#define WRENFOLD_STORE_COMMON(T)                                                            \
  template std::expected<T, DbError> First<T>(const Where&, std::source_location);          \
  template std::expected<std::vector<T>, DbError> Find<T>(const Where&, const FindOptions&, \
                                                          std::source_location);            \
  template std::expected<int64_t, DbError> Count<T>(const Where&, std::source_location);    \
  template std::expected<void, DbError> Create<T>(T&, std::source_location);                \
  template std::expected<int64_t, DbError> Updates<T>(const Where&, const Columns&,         \
                                                      std::source_location);

#define WRENFOLD_STORE_BY_ID(T)                                                    \
  template std::expected<T, DbError> FirstByID<T>(uint64_t, std::source_location); \
  template std::expected<int64_t, DbError> Delete<T>(uint64_t, std::source_location);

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

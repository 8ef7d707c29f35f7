// The statements of one comment-list request and of one article-like toggle, run directly on
// SQLite with the server's connection settings: the ceiling the HTTP numbers are compared with.
//   sqlite_ceiling DB SECONDS THREADS
//     -> "reads/s(1 thread) reads/s(THREADS) toggles/s(THREADS) earlier/s(1) earlier/s(THREADS)
//         plain/s(1) plain/s(THREADS)"
//   sqlite_ceiling DB --requests N [--earlier]
//     -> N comment lists on one thread, for instruction counts (callgrind); prints N
// "reads" are the statements the server runs today, as its statement log shows them: one read
// transaction, values bound with ?, the reply look-up bounded per parent, the author look-ups
// with the unary +. "plain" is the same set with the plain reply look-up (no bound) in place
// of the server's, to show what the bound costs. "earlier" is the set this ceiling ran before
// (autocommit, literal id lists, the plain reply look-up), kept so older figures can be compared.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kCount =
    "SELECT count(*) FROM `comments` WHERE (post_id = ? AND status = ? AND parent_id IS NULL) "
    "AND `comments`.`deleted_at` IS NULL";
constexpr const char* kPage =
    "SELECT `id`,`created_at`,`updated_at`,`deleted_at`,`post_id`,`user_id`,`parent_id`,"
    "`content`,`status` FROM `comments` WHERE (post_id = ? AND status = ? AND parent_id IS NULL) "
    "AND `comments`.`deleted_at` IS NULL ORDER BY comments.created_at DESC LIMIT 20 OFFSET 0";
constexpr const char* kReplies =
    "SELECT `id`,`created_at`,`updated_at`,`deleted_at`,`post_id`,`user_id`,`parent_id`,"
    "`content`,`status` FROM `comments` WHERE `comments`.`parent_id` IN ({}) AND "
    "`comments`.`deleted_at` IS NULL ORDER BY `comments`.`id`";
constexpr const char* kUsers =
    "SELECT `id`,`created_at`,`updated_at`,`deleted_at`,`username`,`email`,`password`,"
    "`nickname`,`avatar`,`role`,`bio` FROM `users` WHERE `users`.`id` IN ({}) AND "
    "`users`.`deleted_at` IS NULL";
constexpr const char* kFindLike =
    "SELECT id FROM likes WHERE post_id = ? AND ip_hash = ? ORDER BY id LIMIT 1";
constexpr const char* kInsertLike =
    "INSERT INTO likes (created_at,post_id,user_id,ip_hash) VALUES (?,?,NULL,?)";
constexpr const char* kRaise =
    "INSERT INTO like_counts (post_id,count) VALUES (?,1) ON CONFLICT(post_id) DO UPDATE SET "
    "count = count + 1";
constexpr const char* kReadCount =
    "SELECT `post_id`,`count` FROM `like_counts` WHERE (post_id = ?) ORDER BY "
    "`like_counts`.`post_id` LIMIT 1";

// Today's statements. The placeholders of the id lists ({}) are one ? per distinct id.
constexpr const char* kCommentColumns =
    "`id`,`created_at`,`updated_at`,`deleted_at`,`post_id`,`user_id`,`parent_id`,`content`,"
    "`status`";
constexpr const char* kPageNow =
    "SELECT `id`,`created_at`,`updated_at`,`deleted_at`,`post_id`,`user_id`,`parent_id`,"
    "`content`,`status` FROM `comments` WHERE (post_id = ? AND status = ? AND parent_id IS NULL) "
    "AND `comments`.`deleted_at` IS NULL ORDER BY comments.created_at DESC LIMIT ? OFFSET ?";
constexpr const char* kUsersNow =
    "SELECT `id`,`created_at`,`updated_at`,`deleted_at`,`username`,`email`,`password`,"
    "`nickname`,`avatar`,`role`,`bio` FROM `users` WHERE `users`.`id` IN ({}) AND "
    "+`users`.`deleted_at` IS NULL";
constexpr long long kRepliesPerComment = 100;

std::string marksFor(size_t n) {
  std::string marks(n == 0 ? 0 : 2 * n - 1, ',');
  for (size_t i = 0; i < n; ++i) marks[2 * i] = '?';
  return marks;
}

// The server's reply look-up: each parent's replies from the id of its 100th newest on, that
// id looked for only where the parent_id index holds 100 replies of it at all.
std::string repliesNow(size_t n) {
  std::string parents;
  for (size_t i = 0; i < n; ++i) parents += i == 0 ? "(?)" : ",(?)";
  std::string s = "SELECT ";
  for (const char* c : {"id", "created_at", "updated_at", "deleted_at", "post_id", "user_id",
                        "parent_id", "content", "status"}) {
    s += s.size() > 7 ? ",`r`.`" : "`r`.`";
    s += c;
    s += "`";
  }
  s += " FROM (VALUES " + parents +
       ") AS `p` CROSS JOIN `comments` AS `r` ON `r`.`parent_id` = `p`.`column1` AND `r`.`id` "
       ">= CASE WHEN (SELECT `x`.`id` FROM `comments` AS `x` WHERE `x`.`parent_id` = "
       "`p`.`column1` ORDER BY `x`.`id` DESC LIMIT 1 OFFSET ?) IS NULL THEN 0 ELSE "
       "ifnull((SELECT `x`.`id` FROM `comments` AS `x` WHERE `x`.`parent_id` = `p`.`column1` "
       "AND +`x`.`deleted_at` IS NULL ORDER BY `x`.`id` DESC LIMIT 1 OFFSET ?),0) END WHERE "
       "+`r`.`deleted_at` IS NULL ORDER BY `r`.`id`";
  return s;
}

// The plain reply look-up, values bound as the server binds them: no bound at all.
std::string repliesPlain(size_t n) {
  std::string s = "SELECT ";
  s += kCommentColumns;
  s += " FROM `comments` WHERE `comments`.`parent_id` IN (";
  s += marksFor(n);
  s += ") AND +`comments`.`deleted_at` IS NULL ORDER BY `id`";
  return s;
}

std::string withMarks(const char* sql, size_t n) {
  std::string s = sql;
  s.replace(s.find("{}"), 2, marksFor(n));
  return s;
}

// The distinct values of `ids` in the order they first appear, as the server lists them.
std::vector<long long> firstSeen(const std::vector<long long>& ids) {
  std::vector<long long> out;
  for (long long id : ids) {
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

std::string withList(const char* sql, std::vector<long long> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::string list;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) list += ",";
    list += std::to_string(ids[i]);
  }
  std::string s = sql;
  s.replace(s.find("{}"), 2, list);
  return s;
}

class Conn {
 public:
  // The server opens its connections without SQLite's per-call mutex (one thread at a time
  // holds each); the earlier set ran with it, as the server then did.
  Conn(const char* path, bool per_call_mutex) {
    sqlite3_open_v2(
        path, &db_,
        SQLITE_OPEN_READWRITE | (per_call_mutex ? SQLITE_OPEN_FULLMUTEX : SQLITE_OPEN_NOMUTEX),
        nullptr);
    for (const char* p : {"PRAGMA busy_timeout = 5000;", "PRAGMA locking_mode = NORMAL;",
                          "PRAGMA synchronous = NORMAL;"})
      sqlite3_exec(db_, p, nullptr, nullptr, nullptr);
  }
  ~Conn() {
    for (auto& [k, st] : cache_) sqlite3_finalize(st);
    sqlite3_close(db_);
  }
  // Prepares once per connection, as the server does.
  sqlite3_stmt* stmt(const std::string& sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    cache_[sql] = st;
    return st;
  }
  // Runs a statement with text arguments; returns column 0 of every row and, when asked,
  // column 5 (the author of a comment row) into `authors`.
  std::vector<long long> run(const std::string& sql, const std::vector<std::string>& args,
                             std::vector<long long>* authors = nullptr) {
    sqlite3_stmt* st = stmt(sql);
    for (size_t i = 0; i < args.size(); ++i)
      sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
    std::vector<long long> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); ++c) (void)sqlite3_column_text(st, c);
      out.push_back(sqlite3_column_int64(st, 0));
      if (authors) authors->push_back(sqlite3_column_int64(st, 5));
    }
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return out;
  }
  // The same with values bound as the server binds them: texts as they are, ids as integers.
  struct Value {
    const std::string* text = nullptr;
    long long integer = 0;
  };
  std::vector<long long> runBound(const std::string& sql, const std::vector<Value>& args,
                                  std::vector<long long>* authors = nullptr) {
    sqlite3_stmt* st = stmt(sql);
    for (size_t i = 0; i < args.size(); ++i) {
      const int index = static_cast<int>(i + 1);
      if (args[i].text != nullptr) {
        sqlite3_bind_text64(st, index, args[i].text->data(), args[i].text->size(), SQLITE_STATIC,
                            SQLITE_UTF8);
      } else {
        sqlite3_bind_int64(st, index, args[i].integer);
      }
    }
    std::vector<long long> out;
    // Each column read as the server reads it: integers as integers, texts with their length.
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_NULL:
            break;
          case SQLITE_INTEGER:
            (void)sqlite3_column_int64(st, c);
            break;
          default:
            (void)sqlite3_column_text(st, c);
            (void)sqlite3_column_bytes(st, c);
        }
      }
      out.push_back(sqlite3_column_int64(st, 0));
      if (authors) authors->push_back(sqlite3_column_int64(st, 5));
    }
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return out;
  }
  void exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> cache_;
};

// The earlier set: autocommit, literal id lists, the plain reply look-up.
void earlierCommentList(Conn& c) {
  c.run(kCount, {"bench-article", "approved"});
  std::vector<long long> authors;
  std::vector<long long> ids = c.run(kPage, {"bench-article", "approved"}, &authors);
  if (ids.empty()) return;
  std::vector<long long> reply_authors;
  c.run(withList(kReplies, ids), {}, &reply_authors);
  if (!reply_authors.empty()) c.run(withList(kUsers, reply_authors), {});
  c.run(withList(kUsers, authors), {});
}

const std::string kPostID = "bench-article";
const std::string kApprovedStatus = "approved";

// The statements of one comment-list request (page 1 of 20) as the server runs them today;
// with `plain`, the plain reply look-up in place of the bounded one.
void commentList(Conn& c, bool plain) {
  using V = Conn::Value;
  c.exec("BEGIN");
  c.runBound(kCount, {V{&kPostID}, V{&kApprovedStatus}});
  std::vector<long long> authors;
  const std::vector<long long> ids = c.runBound(
      kPageNow, {V{&kPostID}, V{&kApprovedStatus}, V{nullptr, 20}, V{nullptr, 0}}, &authors);
  if (!ids.empty()) {
    std::vector<V> parents;
    for (long long id : ids) parents.push_back(V{nullptr, id});
    if (!plain) {
      parents.push_back(V{nullptr, kRepliesPerComment - 1});
      parents.push_back(V{nullptr, kRepliesPerComment - 1});
    }
    std::vector<long long> reply_authors;
    c.runBound(plain ? repliesPlain(ids.size()) : repliesNow(ids.size()), parents, &reply_authors);
    for (const std::vector<long long>* list : {&reply_authors, &authors}) {
      const std::vector<long long> users = firstSeen(*list);
      if (users.empty()) continue;
      std::vector<V> args;
      for (long long id : users) args.push_back(V{nullptr, id});
      c.runBound(withMarks(kUsersNow, users.size()), args);
    }
  }
  c.exec("COMMIT");
}

std::mutex g_writer;  // writers queue in the process, as in the server
std::atomic<long> g_visitor{0};

void toggle(Conn& c) {
  const std::string hash = "ceiling-" + std::to_string(g_visitor.fetch_add(1));
  {
    std::lock_guard lock(g_writer);
    c.exec("BEGIN");
    c.run(kFindLike, {"bench-ceiling", hash});
    c.run(kInsertLike, {"2026-01-01 00:00:00+00:00", "bench-ceiling", hash});
    c.run(kRaise, {"bench-ceiling"});
    c.exec("COMMIT");
  }
  c.run(kReadCount, {"bench-ceiling"});
}

template <class F>
double rate(const char* path, unsigned threads, double seconds, F op, bool per_call_mutex) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      Conn c(path, per_call_mutex);
      while (!stop.load(std::memory_order_relaxed)) {
        op(c);
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : pool) t.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(done.load()) / elapsed;
}

// The server switches SQLite's memory statistics off (they take a global mutex on every
// allocation) and its bulk page-cache allocation per cache off; the earlier set ran with
// SQLite's defaults. Only settable while the library is shut down.
void memoryStatistics(bool on) {
  sqlite3_shutdown();
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, on ? 1 : 0);
  if (!on) sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
  sqlite3_initialize();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[2], "--requests") == 0) {
    const long n = std::atol(argv[3]);
    const bool earlier = argc >= 5 && std::strcmp(argv[4], "--earlier") == 0;
    memoryStatistics(earlier);
    Conn c(argv[1], earlier);
    for (long i = 0; i < n; ++i) earlier ? earlierCommentList(c) : commentList(c, false);
    std::printf("%ld\n", n);
    return 0;
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DB SECONDS THREADS | %s DB --requests N [--earlier]\n", argv[0],
                 argv[0]);
    return 2;
  }
  const char* path = argv[1];
  const double seconds = std::atof(argv[2]) / 7;
  const unsigned threads = static_cast<unsigned>(std::atoi(argv[3]));
  memoryStatistics(false);
  const auto bounded = [](Conn& c) { commentList(c, false); };
  const auto plain = [](Conn& c) { commentList(c, true); };
  const double r1 = rate(path, 1, seconds, bounded, false);
  const double rn = rate(path, threads, seconds, bounded, false);
  const double p1 = rate(path, 1, seconds, plain, false);
  const double pn = rate(path, threads, seconds, plain, false);
  memoryStatistics(true);
  const double w = rate(path, threads, seconds, toggle, true);
  const double e1 = rate(path, 1, seconds, earlierCommentList, true);
  const double en = rate(path, threads, seconds, earlierCommentList, true);
  std::printf("%.0f %.0f %.0f %.0f %.0f %.0f %.0f\n", r1, rn, w, e1, en, p1, pn);
  return 0;
}

// The statements of one comment-list request and of one article-like toggle, run directly on
// SQLite with the server's connection settings: the ceiling the HTTP numbers are compared with.
//   sqlite_ceiling DB SECONDS THREADS  ->  "reads/s(1 thread) reads/s(THREADS) toggles/s(THREADS)"
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
  explicit Conn(const char* path) {
    sqlite3_open_v2(path, &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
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
  void exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> cache_;
};

void commentList(Conn& c) {
  c.run(kCount, {"bench-article", "approved"});
  std::vector<long long> authors;
  std::vector<long long> ids = c.run(kPage, {"bench-article", "approved"}, &authors);
  if (ids.empty()) return;
  std::vector<long long> reply_authors;
  c.run(withList(kReplies, ids), {}, &reply_authors);
  if (!reply_authors.empty()) c.run(withList(kUsers, reply_authors), {});
  c.run(withList(kUsers, authors), {});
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
double rate(const char* path, unsigned threads, double seconds, F op) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      Conn c(path);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DB SECONDS THREADS\n", argv[0]);
    return 2;
  }
  const char* path = argv[1];
  const double seconds = std::atof(argv[2]) / 3;
  const unsigned threads = static_cast<unsigned>(std::atoi(argv[3]));
  const double r1 = rate(path, 1, seconds, commentList);
  const double rn = rate(path, threads, seconds, commentList);
  const double w = rate(path, threads, seconds, toggle);
  std::printf("%.0f %.0f %.0f\n", r1, rn, w);
  return 0;
}

// Another process holds the database's write lock for longer than the busy timeout: writes
// fail with their endpoint's own message, reads and the process carry on, and everything
// works again once the lock is gone.

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/json/writer.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// A connection of our own that holds the RESERVED lock from Lock() until Release().
class WriteLock {
 public:
  explicit WriteLock(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open failed");
  }
  ~WriteLock() {
    Release();
    sqlite3_close(db_);
  }
  void Lock() { Exec("BEGIN IMMEDIATE;"); }
  void Release() {
    if (sqlite3_get_autocommit(db_) == 0) Exec("ROLLBACK;");
  }

 private:
  void Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "";
      sqlite3_free(err);
      throw std::runtime_error("sql failed: " + msg);
    }
  }
  sqlite3* db_ = nullptr;
};

TEST(LockedDatabase, WritesFailWithTheirMessageAndRecoverAfterRelease) {
  Server server;
  ASSERT_TRUE(server.Start()) << server.Output();
  Account alice = Register(server, "alice");
  auto created = [&](const std::string& path, const std::string& body) {
    Response r = server.Post(path, body, Bearer(alice.token));
    EXPECT_EQ(r.status, 201) << r.body;
    return Text(r.body, {"id"});
  };
  const std::string comment = created("/api/comments", R"({"post_id":"p","content":"keep"})");
  const std::string micro = created("/api/micros", R"({"content":"m","is_public":true})");
  const std::string micro2 = created("/api/micros", R"({"content":"m2","is_public":true})");
  const Headers auth = Bearer(alice.token);

  struct Case {
    std::string name;
    std::string method, path, body;
    Headers headers;
    std::string want_locked;  // the error message while the lock is held
    int want_after;           // status once the lock is gone
  };
  const std::vector<Case> cases = {
      {"register",
       "POST",
       "/api/auth/register",
       R"({"username":"carol","email":"carol@example.com","password":"secret123"})",
       {},
       "failed to create user",
       201},
      {"update profile", "PUT", "/api/auth/profile", R"({"bio":"new"})", auth,
       "failed to update profile", 200},
      {"create comment", "POST", "/api/comments", R"({"post_id":"p","content":"x"})", auth,
       "failed to create comment", 201},
      {"delete comment", "DELETE", "/api/comments/" + comment, "", auth, "failed to delete comment",
       200},
      {"toggle article like",
       "POST",
       "/api/likes",
       R"({"post_id":"p"})",
       {},
       "failed to like",
       200},
      {"create micro", "POST", "/api/micros", R"({"content":"x","is_public":true})", auth,
       "发布失败", 201},
      {"update micro", "PUT", "/api/micros/" + micro, R"({"content":"y","is_public":true})", auth,
       "更新失败", 200},
      {"delete micro", "DELETE", "/api/micros/" + micro2, "", auth, "删除失败", 200},
      {"toggle micro like", "POST", "/api/micros/" + micro + "/like", "", auth, "点赞失败", 200},
  };

  WriteLock lock(server.DbPath());
  lock.Lock();
  std::vector<Response> locked(cases.size());
  std::vector<double> seconds(cases.size());
  {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cases.size(); ++i)
      threads.emplace_back([&, i] {
        const auto start = std::chrono::steady_clock::now();
        locked[i] = server.Do(cases[i].method, cases[i].path, cases[i].body, cases[i].headers);
        seconds[i] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      });
    // Reads take no write lock and go on while the writers wait.
    Response health = server.Get("/health");
    EXPECT_EQ(health.status, 200);
    Response list = server.Get("/api/comments?post_id=p");
    EXPECT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(Text(list.body, {"pagination", "total"}), "1");
    for (auto& t : threads) t.join();
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(locked[i].status, 500) << locked[i].body;
    EXPECT_EQ(locked[i].body, json::ErrorEnvelope(cases[i].want_locked));
    // The statement waited for the busy timeout before giving up.
    EXPECT_GE(seconds[i], 4.5);
  }
  EXPECT_NE(server.Stdout().find("database is locked"), std::string::npos);
  lock.Release();

  // The process is still the one we started, and everything works again.
  ASSERT_EQ(::kill(server.pid(), 0), 0);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name + " after release");
    Response r = server.Do(cases[i].method, cases[i].path, cases[i].body, cases[i].headers);
    EXPECT_EQ(r.status, cases[i].want_after) << r.body;
  }
  EXPECT_NE(Login(server, "carol", "secret123").id, 0u);
  EXPECT_EQ(QueryScalar(server.DbPath(), "SELECT count(*) FROM comments WHERE content='x'"), "1");
  EXPECT_EQ(QueryScalar(server.DbPath(), "SELECT count(*) FROM likes"), "1");
}

// Writes that arrive together while the lock is held each wait for the busy timeout on their
// own; none of them queues behind another's wait. The lock is held for nine seconds, so a
// write that started waiting only after an earlier one gave up would still see it and
// succeed once it is released.
TEST(LockedDatabase, ConcurrentWritesEachGiveUpAfterOneBusyTimeout) {
  Server server;
  ASSERT_TRUE(server.Start()) << server.Output();
  Account alice = Register(server, "alice");

  constexpr int kWrites = 6;
  WriteLock lock(server.DbPath());
  lock.Lock();
  const auto locked_at = std::chrono::steady_clock::now();
  std::vector<Response> answers(kWrites);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWrites; ++i)
    threads.emplace_back([&, i] {
      answers[i] = server.Post("/api/comments",
                               "{\"post_id\":\"q\",\"content\":\"c" + std::to_string(i) + "\"}",
                               Bearer(alice.token));
    });
  std::this_thread::sleep_until(locked_at + std::chrono::seconds(9));
  lock.Release();
  for (auto& t : threads) t.join();

  int refused = 0;
  for (const Response& r : answers) {
    if (r.status == 500 && r.body == json::ErrorEnvelope("failed to create comment")) ++refused;
  }
  EXPECT_EQ(refused, kWrites) << "writes queued behind each other's busy wait";
  EXPECT_EQ(::kill(server.pid(), 0), 0);
  EXPECT_EQ(
      server.Post("/api/comments", R"({"post_id":"q","content":"after"})", Bearer(alice.token))
          .status,
      201);
}

}  // namespace
}  // namespace e2e

// Requests of one kind do not wait behind requests of another: reads answer while writes
// queue on a lock held by another process, and while password checks keep every hashing
// thread busy.

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/json/writer.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// A connection of our own holding the RESERVED lock while it lives.
class HeldWriteLock {
 public:
  explicit HeldWriteLock(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    locked_ = sqlite3_exec(db_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~HeldWriteLock() {
    if (locked_) sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  bool locked() const { return locked_; }

 private:
  sqlite3* db_ = nullptr;
  bool locked_ = false;
};

// More writes than any pool has threads wait for the lock; reads sent after them answer
// while every write is still waiting, and the writes still answer their own 500.
TEST(Lanes, ReadsAnswerWhileWritesQueueOnTheLock) {
  Server server;
  ASSERT_TRUE(server.Start()) << server.Output();
  ASSERT_EQ(server.Post("/api/likes", R"({"post_id":"p"})").status, 200);

  constexpr int kWrites = 40;
  std::atomic<int> answered{0};
  std::vector<Response> writes(kWrites);
  std::vector<std::thread> threads;
  {
    HeldWriteLock lock(server.DbPath());
    ASSERT_TRUE(lock.locked());
    for (int i = 0; i < kWrites; ++i) {
      threads.emplace_back([&, i] {
        writes[i] = server.Post("/api/likes", R"({"post_id":"q"})",
                                {{"X-Forwarded-For", "10.1.0." + std::to_string(i)}});
        answered.fetch_add(1);
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the writes are queued
    for (const char* path : {"/api/likes?post_id=p", "/api/comments?post_id=p", "/api/micros"}) {
      SCOPED_TRACE(path);
      const Response r = server.Get(path);
      EXPECT_EQ(r.status, 200) << r.body;
    }
    EXPECT_EQ(answered.load(), 0) << "the reads waited behind the writes";
    for (auto& t : threads) t.join();
  }
  for (const Response& w : writes) {
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, json::ErrorEnvelope("failed to like"));
  }
  EXPECT_EQ(server.Post("/api/likes", R"({"post_id":"q"})").status, 200);
}

// A flood of wrong-password logins fills the hashing threads; a read sent into it answers
// before most of the logins have.
TEST(Lanes, ReadsAnswerDuringALoginFlood) {
  Server server;
  ASSERT_TRUE(server.Start()) << server.Output();
  Register(server, "alice");

  const int logins = 6 * static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  std::atomic<int> answered{0};
  std::vector<int> statuses(logins);
  std::vector<std::thread> threads;
  for (int i = 0; i < logins; ++i) {
    threads.emplace_back([&, i] {
      statuses[i] =
          server.Post("/api/auth/login", R"({"username":"alice","password":"wrong-password"})")
              .status;
      answered.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Response r = server.Get("/api/comments?post_id=p");
  const int before_read = answered.load();
  for (auto& t : threads) t.join();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_LT(before_read, logins / 2) << "the read waited behind the password checks";
  for (int s : statuses) EXPECT_EQ(s, 401);
}

}  // namespace
}  // namespace e2e

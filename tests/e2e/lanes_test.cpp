// Requests of one kind do not wait behind requests of another: reads answer while writes
// queue on a lock held by another process, and while password checks keep every hashing
// thread busy.

#include <poll.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/json/writer.h"
#include "internal/utils/cpus.h"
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

// Connections of their own, one request sent on each; the test goes on once the server has
// read every one of them, so what it sends next is behind them.
class Sent {
 public:
  Sent(const Server& server, int n, const std::function<std::string(int)>& request)
      : server_(server) {
    for (int i = 0; i < n; ++i) {
      conns_.push_back(std::make_unique<Connection>(server.port()));
      ports_.push_back(LocalPort(conns_.back()->fd()));
      sent_ = conns_.back()->SendRaw(request(i)) && sent_;
    }
  }
  bool TakenIn() const {
    if (!sent_) return false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
      if (ServerReadAll(server_.port(), ports_)) return true;
    }
    return false;
  }
  // Connections that have an answer (or a close) to read now.
  int Answered() const {
    int n = 0;
    for (const auto& c : conns_) {
      pollfd p{c->fd(), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) ++n;
    }
    return n;
  }
  std::vector<std::unique_ptr<Connection>>& conns() { return conns_; }

 private:
  const Server& server_;
  std::vector<std::unique_ptr<Connection>> conns_;
  std::vector<int> ports_;
  bool sent_ = true;
};

// More writes than any pool has threads wait for the lock; reads sent after the server has
// taken every write in answer while every write is still waiting, and the writes still
// answer their own 500.
TEST(Lanes, ReadsAnswerWhileWritesQueueOnTheLock) {
  Server server;
  ASSERT_TRUE(server.Start()) << server.Output();
  ASSERT_EQ(server.Post("/api/likes", R"({"post_id":"p"})").status, 200);

  constexpr int kWrites = 40;
  {
    HeldWriteLock lock(server.DbPath());
    ASSERT_TRUE(lock.locked());
    Sent writes(server, kWrites, [](int i) {
      return BuildRequest("POST", "/api/likes", R"({"post_id":"q"})",
                          {{"X-Forwarded-For", "10.1.0." + std::to_string(i)}}, true);
    });
    ASSERT_TRUE(writes.TakenIn());
    for (const char* path : {"/api/likes?post_id=p", "/api/comments?post_id=p", "/api/micros"}) {
      SCOPED_TRACE(path);
      const Response r = server.Get(path);
      EXPECT_EQ(r.status, 200) << r.body;
    }
    EXPECT_EQ(writes.Answered(), 0) << "the reads waited behind the writes";
    for (auto& conn : writes.conns()) {
      const auto w = conn->ReadResponse();
      ASSERT_TRUE(w.has_value());
      EXPECT_EQ(w->status, 500);
      EXPECT_EQ(w->body, json::ErrorEnvelope("failed to like"));
    }
  }
  EXPECT_EQ(server.Post("/api/likes", R"({"post_id":"q"})").status, 200);
}

// A flood of wrong-password logins fills the hashing threads: six for each, the server
// sizing them from the CPUs this process may use, as the child inherits them. A read sent
// once the server has taken in every login answers before most of them: what is compared
// is the order of the answers, not how long anything took.
TEST(Lanes, ReadsAnswerDuringALoginFlood) {
  Server server;
  ASSERT_TRUE(server.Start()) << server.Output();
  Register(server, "alice");

  const int logins = 6 * static_cast<int>(std::max<size_t>(2, utils::UsableCpus()));
  Sent flood(server, logins, [](int) {
    return BuildRequest("POST", "/api/auth/login",
                        R"({"username":"alice","password":"wrong-password"})", {}, true);
  });
  ASSERT_TRUE(flood.TakenIn());
  const Response r = server.Get("/api/comments?post_id=p");
  const int before_read = flood.Answered();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_LT(before_read, logins / 2) << "the read waited behind the password checks";
  for (auto& conn : flood.conns()) {
    const auto login = conn->ReadResponse();
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(login->status, 401);
  }
}

}  // namespace
}  // namespace e2e

// The server is killed with SIGKILL in the middle of a write storm and restarted on the same
// file: the database must be intact and hold every write that was acknowledged.

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// The "liked" flag of a toggle or status answer.
bool Liked(const std::string& body) {
  const json::Value v = ParseJSON(body);
  const json::Value* m = Member(v, "liked");
  return m && m->kind == json::Value::Kind::Bool && m->boolean;
}

struct Acked {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> comments;  // id, content
  std::vector<std::pair<std::string, std::string>> micros;    // id, content
  std::vector<std::pair<std::string, std::string>> likes;     // article, visitor address
  std::vector<std::string> refusals;                          // answers other than success
  std::atomic<int> total{0};
  std::atomic<int> running{0};
  std::atomic<int> started{0};
};

// One writer on its own keep-alive connection until the server goes away.
void Writer(int port, int worker, const std::string& token, int round, Acked& acked) {
  struct Running {
    Running(std::atomic<int>& n, std::atomic<int>& started) : n_(n) {
      ++n_;
      ++started;
    }
    ~Running() { --n_; }
    std::atomic<int>& n_;
  } running(acked.running, acked.started);
  auto refused = [&](const Response& r) {
    std::lock_guard lock(acked.mu);
    acked.refusals.push_back(std::to_string(r.status) + " " + r.body);
  };
  try {
    Connection c(port);
    const Headers auth = Bearer(token);
    for (int n = 0; n < 100000; ++n) {
      const std::string tag =
          "r" + std::to_string(round) + "w" + std::to_string(worker) + "n" + std::to_string(n);
      switch (n % 3) {
        case 0: {
          Response r = c.Request("POST", "/api/comments",
                                 "{\"post_id\":\"crash\",\"content\":\"" + tag + "\"}", auth);
          if (r.status != 201) return refused(r);
          std::lock_guard lock(acked.mu);
          acked.comments.emplace_back(Text(r.body, {"id"}), tag);
          break;
        }
        case 1: {
          Response r = c.Request("POST", "/api/micros",
                                 "{\"content\":\"" + tag + "\",\"is_public\":true}", auth);
          if (r.status != 201) return refused(r);
          std::lock_guard lock(acked.mu);
          acked.micros.emplace_back(Text(r.body, {"id"}), tag);
          break;
        }
        case 2: {
          // Every like comes from a visitor of its own, so each acknowledged one is a new row.
          const std::string ip = "10." + std::to_string(round) + "." + std::to_string(worker) +
                                 "." + std::to_string(n % 250);
          const std::string article = "crash-likes-" + std::to_string(n / 250);
          Response r = c.Request("POST", "/api/likes", "{\"post_id\":\"" + article + "\"}",
                                 {{"X-Forwarded-For", ip}});
          if (r.status != 200 || !Liked(r.body)) return refused(r);
          std::lock_guard lock(acked.mu);
          acked.likes.emplace_back(article, ip);
          break;
        }
      }
      ++acked.total;
    }
  } catch (const std::exception&) {
    // The connection died with the server: the write in flight is not acknowledged.
  }
}

TEST(CrashSafety, KilledMidStormKeepsEveryAcknowledgedWrite) {
  Server server;
  Env env = Server::DefaultEnv();
  env["TRUSTED_PROXIES"] = "127.0.0.1";
  ASSERT_TRUE(server.Start(env)) << server.Output();
  const std::string db = server.DbPath();

  constexpr int kWorkers = 8;
  std::vector<Account> accounts;
  for (int i = 0; i < kWorkers; ++i)
    accounts.push_back(Register(server, "writer" + std::to_string(i)));

  Acked acked;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int start_total = acked.total.load();
    std::vector<std::thread> writers;
    for (int w = 0; w < kWorkers; ++w)
      writers.emplace_back(Writer, server.port(), w, std::cref(accounts[w].token), round,
                           std::ref(acked));
    // Kill once the storm is well under way (counted in acknowledged writes, not time).
    while (acked.started.load() < round * kWorkers) std::this_thread::yield();
    for (int i = 0; i < 6000 && acked.total.load() < start_total + 150 && acked.running.load() > 0;
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const pid_t pid = server.pid();
    server.Stop(SIGKILL);
    for (auto& t : writers) t.join();
    EXPECT_GT(acked.total.load(), start_total) << "the storm made no writes before the kill";
    EXPECT_NE(::kill(pid, 0), 0);

    ASSERT_TRUE(server.Start(env)) << server.Output();
    EXPECT_EQ(QueryScalar(db, "PRAGMA integrity_check"), "ok");

    std::lock_guard lock(acked.mu);
    std::set<std::string> missing;
    for (const auto& [id, content] : acked.comments)
      if (QueryScalar(db, "SELECT content FROM comments WHERE deleted_at IS NULL AND id=" + id) !=
          content)
        missing.insert("comment " + id);
    for (const auto& [id, content] : acked.micros)
      if (QueryScalar(db, "SELECT content FROM micro_posts WHERE deleted_at IS NULL AND id=" +
                              id) != content)
        missing.insert("micro " + id);
    EXPECT_TRUE(missing.empty()) << missing.size() << " acknowledged writes lost, first "
                                 << *missing.begin();
    EXPECT_TRUE(acked.refusals.empty()) << acked.refusals.front();

    // The restarted server serves the surviving data; each acknowledged like is still there.
    for (const auto& [article, ip] : acked.likes) {
      Response like = server.Get("/api/likes?post_id=" + article, {{"X-Forwarded-For", ip}});
      if (!Liked(like.body)) missing.insert("like of " + article + " by " + ip);
    }
    EXPECT_TRUE(missing.empty()) << *missing.begin();
    Response r = server.Get("/api/comments?post_id=crash&page_size=1");
    EXPECT_EQ(r.status, 200);
    EXPECT_GE(std::stoul(Text(r.body, {"pagination", "total"})), acked.comments.size());
  }
  std::cout << "acknowledged before the kills: " << acked.comments.size() << " comments, "
            << acked.micros.size() << " micro-posts, " << acked.likes.size() << " likes\n";
}

}  // namespace
}  // namespace e2e

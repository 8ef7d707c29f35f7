// Resource pressure never ends the process and never starves other clients: running out
// of descriptors, thousands of idle keep-alive connections, and clients that trickle bytes.

#include <dirent.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// Raises this process's own descriptor limit so that it can hold many client sockets.
void RaiseOwnFdLimit(rlim_t want) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur >= want) return;
  lim.rlim_cur = std::min(want, lim.rlim_max);
  if (lim.rlim_max < want) {
    rlimit raised{want, want};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  }
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

bool Readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

TEST(Resilience, RunningOutOfDescriptorsOnlyDelaysClients) {
  Server server;
  server.SetFdLimit(64);
  ASSERT_TRUE(server.Start()) << server.Output();
  const int port = server.port();

  // More connections than the server has descriptors: the surplus waits in the backlog.
  std::vector<std::unique_ptr<Connection>> hogs;
  for (int i = 0; i < 120; ++i) hogs.push_back(std::make_unique<Connection>(port));
  Connection waiting(port);
  ASSERT_TRUE(waiting.SendRaw("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // The server runs into the limit (it says so when an accept fails) or makes room by
  // closing idle connections and reads the waiting request; either way it must go on.
  const int waiting_port = LocalPort(waiting.fd());
  ASSERT_TRUE(PollUntil([&] {
    return server.Stderr().find("Accept error") != std::string::npos ||
           ServerReadAll(port, {waiting_port});
  })) << server.Output();
  ASSERT_EQ(::kill(server.pid(), 0), 0) << server.Output();
  hogs.clear();

  auto answer = waiting.ReadResponse();
  ASSERT_TRUE(answer.has_value()) << server.Output();
  EXPECT_EQ(answer->status, 200);

  // Bursts of short-lived clients beyond the limit, then normal service with the database.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> burst;
    std::atomic<int> answered{0};
    for (int i = 0; i < 100; ++i)
      burst.emplace_back([&] {
        try {
          if (Request(port, "GET", "/api/comments?post_id=fd").status == 200) ++answered;
        } catch (const std::exception&) {
          // A client refused while the server is out of descriptors is an allowed outcome.
        }
      });
    for (auto& t : burst) t.join();
    EXPECT_GT(answered.load(), 0) << server.Output();
  }
  ASSERT_EQ(::kill(server.pid(), 0), 0) << server.Output();
  Account a = Register(server, "after-pressure");
  Response r =
      server.Post("/api/comments", R"({"post_id":"fd","content":"still here"})", Bearer(a.token));
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(::kill(server.pid(), 0), 0);
  EXPECT_EQ(server.Stderr().find("Failed to start server"), std::string::npos) << server.Output();
  // The limit was really reached: the accept loop met EMFILE and carried on.
  EXPECT_NE(ToLower(server.Stderr()).find("too many open files"), std::string::npos)
      << server.Output();
}

TEST(Resilience, TwoThousandIdleKeepAliveConnectionsDoNotBlockOthers) {
  constexpr int kIdle = 2000;
  RaiseOwnFdLimit(kIdle + 512);
  Server server;
  server.SetFdLimit(kIdle + 4096);
  ASSERT_TRUE(server.Start()) << server.Output();
  const int port = server.port();
  ASSERT_EQ(server.Get("/api/comments?post_id=warm").status, 200);
  // The baseline is read once the server has closed its end of the warm-up connection: none
  // of its ends is ESTABLISHED (1) or CLOSE_WAIT (8), the states in which it still holds it.
  ASSERT_TRUE(PollUntil([&] {
    const auto sockets = SocketsOnPort(port);
    return std::none_of(sockets.begin(), sockets.end(),
                        [](const SocketEntry& e) { return e.state == 1 || e.state == 8; });
  }));
  const size_t baseline = OpenFds(server.pid(), /*sockets_only=*/true);

  std::vector<std::unique_ptr<Connection>> idle;
  idle.reserve(kIdle);
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<Connection>(port));
    // Every connection has been served once and is now idle in keep-alive.
    ASSERT_EQ(idle.back()->Request("GET", "/health").status, 200) << i;
  }

  Account a = Register(server, "busy-day");
  Response r =
      server.Post("/api/comments", R"({"post_id":"idle","content":"hello"})", Bearer(a.token));
  EXPECT_EQ(r.status, 201) << r.body;
  r = server.Get("/api/comments?post_id=idle");
  EXPECT_EQ(Text(r.body, {"pagination", "total"}), "1");
  EXPECT_EQ(idle.front()->Request("GET", "/health").status, 200);
  EXPECT_EQ(idle.back()->Request("GET", "/health").status, 200);
  EXPECT_GE(OpenFds(server.pid(), true), baseline + kIdle);

  idle.clear();
  // Once the clients are gone their sockets are closed.
  size_t now = 0;
  for (int i = 0; i < 300; ++i) {
    now = OpenFds(server.pid(), true);
    if (now <= baseline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(now, baseline);
}

// Each slow client sends its request one byte per 100 ms; half trickle the head, half the body.
TEST(Resilience, SlowClientsDoNotDelayOthers) {
  Server server;
  Env env = Server::DefaultEnv();
  env["TRUSTED_PROXIES"] = "127.0.0.1";
  ASSERT_TRUE(server.Start(env)) << server.Output();
  const int port = server.port();

  constexpr int kSlow = 64;
  struct Slow {
    std::unique_ptr<Connection> conn;
    std::string data;  // what is still to be trickled
  };
  std::vector<Slow> slow;
  for (int i = 0; i < kSlow; ++i) {
    Slow s{std::make_unique<Connection>(port), {}};
    if (i % 2 == 0) {
      s.data = "GET /api/comments?post_id=slow-" + std::to_string(i) +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ........\r\n\r\n";
    } else {
      const std::string body = "{\"post_id\":\"slow-" + std::to_string(i) + "\",\"pad\":\"....\"}";
      ASSERT_TRUE(s.conn->SendRaw(
          "POST /api/likes HTTP/1.1\r\nHost: 127.0.0.1\r\n"
          "X-Forwarded-For: 10.9.0." +
          std::to_string(i) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
      s.data = body;
    }
    slow.push_back(std::move(s));
  }

  std::atomic<bool> slow_done{false};
  std::thread trickler([&] {
    for (size_t pos = 0;; ++pos) {
      bool any = false;
      for (auto& s : slow)
        if (pos < s.data.size()) {
          s.conn->SendRaw(std::string_view(s.data).substr(pos, 1));
          any = true;
        }
      if (!any) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    slow_done = true;
  });

  // While every slow client is still sending, fast clients are answered.
  int fast_answered = 0;
  Account a = Register(server, "quick");
  for (int i = 0; i < 5 && !slow_done; ++i) {
    Response r = server.Get("/health");
    EXPECT_EQ(r.status, 200);
    r = server.Post("/api/comments", R"({"post_id":"fast","content":"quick"})", Bearer(a.token));
    EXPECT_EQ(r.status, 201) << r.body;
    if (!slow_done) ++fast_answered;
  }
  const bool finished_early = slow_done;
  trickler.join();
  EXPECT_FALSE(finished_early) << "the slow clients finished before the fast ones were answered";
  EXPECT_EQ(fast_answered, 5);

  // The slow clients get their own answers in the end.
  for (int i = 0; i < kSlow; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(Readable(slow[i].conn->fd(), 60000));
    auto r = slow[i].conn->ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->body;
    if (i % 2 == 1) {
      EXPECT_EQ(r->body, R"({"liked":true,"like_count":1})");
    }
  }
}

}  // namespace
}  // namespace e2e

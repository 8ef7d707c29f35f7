// The server facing clients that do not play along: readers that never read, senders that
// trickle, connections that sit idle or pile up, one address queueing password checks, a
// stop signal while requests are in flight, and the protocol versions at the edges.
// Every limit is set small by the test through the server's settings.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/utils/cpus.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kTcpEstablished = 1;

Env With(std::initializer_list<std::pair<const std::string, std::string>> extra) {
  Env env = Server::DefaultEnv();
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

// A connection with a small receive buffer that sends one request and then reads nothing.
int NonReader(int port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  SendAll(fd, request);
  return fd;
}

// Reads until the server closes or `limit` passes; returns the bytes read and whether the
// server closed.
std::pair<size_t, bool> Drain(int fd, std::chrono::milliseconds limit) {
  size_t got = 0;
  char buf[65536];
  for (auto end = Clock::now() + limit; Clock::now() < end;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {got, true};
    got += static_cast<size_t>(n);
  }
  return {got, false};
}

// 50 public micro-posts of `content_bytes` '<' each (6 bytes apiece in JSON): a feed page of
// 50 that is far larger than any socket buffer.
void SeedLargeFeed(const Server& s, size_t content_bytes) {
  const Account a = Register(s, "bulky");
  ASSERT_EQ(s.Post("/api/micros", R"({"content":"seed","is_public":true})", Bearer(a.token)).status,
            201);
  ExecSQL(s.DbPath(),
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 49) "
          "INSERT INTO micro_posts (created_at, updated_at, user_id, content, images, tags, "
          "is_public) SELECT m.created_at, m.updated_at, m.user_id, replace(hex(zeroblob(" +
              std::to_string(content_bytes) +
              ")), '00', '<'), m.images, m.tags, m.is_public FROM micro_posts m, n; "
              "UPDATE micro_posts SET content = replace(hex(zeroblob(" +
              std::to_string(content_bytes) + ")), '00', '<') WHERE content = 'seed';");
}

const std::string kFeedRequest = "GET /api/micros?page_size=50 HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(SlowReaders, StalledWriteClosesAfterTheWriteTimeout) {
  Server server;
  ASSERT_TRUE(server.Start(With({{"HTTP_WRITE_TIMEOUT_MS", "800"}}))) << server.Output();
  SeedLargeFeed(server, 40000);
  const Response whole = server.Get("/api/micros?page_size=50");
  ASSERT_EQ(whole.status, 200);
  ASSERT_GT(whole.body.size(), size_t{10} << 20) << whole.body;

  const int fd = NonReader(server.port(), kFeedRequest);
  ASSERT_GE(fd, 0);
  // The server gives up on the stalled write: its end of the connection leaves ESTABLISHED
  // (closing, or gone). Reading before that would make this client a reader.
  const int client_port = LocalPort(fd);
  EXPECT_TRUE(PollUntil(
      [&] {
        const auto end = ServerEnd(server.port(), client_port);
        return !end || end->state != kTcpEstablished;
      },
      30s));
  // Reading now finds what the socket buffers held, then the close: the rest never came.
  const auto [got, closed] = Drain(fd, 20s);
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_LT(got, whole.body.size());
  // A reader that reads gets the whole page.
  EXPECT_EQ(server.Get("/api/micros?page_size=50").body.size(), whole.body.size());
}

TEST(SlowReaders, WriteBudgetClosesTheSlowestStalledWriters) {
  Server server;
  ASSERT_TRUE(server.Start(With({{"HTTP_WRITE_BUDGET_BYTES", std::to_string(16 << 20)}})))
      << server.Output();
  SeedLargeFeed(server, 40000);
  const size_t page = server.Get("/api/micros?page_size=50").body.size();
  ASSERT_GT(page, size_t{10} << 20);

  // Each non-reader holds an answer of over 10 MiB; the budget has room for one, so every
  // newcomer closes the older stalled ones instead of being refused.
  constexpr int kReaders = 6;
  std::vector<int> fds;
  for (int i = 0; i < kReaders; ++i) {
    fds.push_back(NonReader(server.port(), kFeedRequest));
    ASSERT_GE(fds.back(), 0);
    // Its answer is built and stalled (bytes wait in the server's send queue), and then
    // stays stalled for longer than the budget's measuring window (about a second), so the
    // older writers are measured as hopeless when the next one arrives. The pause is that
    // window, the behaviour under test, not a wait for the server.
    const int client_port = LocalPort(fds.back());
    ASSERT_TRUE(PollUntil(
        [&] {
          const auto end = ServerEnd(server.port(), client_port);
          return end && end->tx_queue > 0;
        },
        60s));
    std::this_thread::sleep_for(1500ms);
  }
  int closed = 0;
  for (size_t i = 0; i + 1 < fds.size(); ++i) {
    pollfd p{fds[i], POLLIN, 0};
    // The socket buffers hold part of the answer; a closed one then shows the end.
    if (::poll(&p, 1, 0) > 0 && Drain(fds[i], 10s).second) ++closed;
  }
  EXPECT_GE(closed, kReaders - 2);
  // The newest one is still being served: it gets its whole answer once it reads.
  const auto [got, ended] = Drain(fds.back(), 2s);
  EXPECT_GT(got, page);
  EXPECT_FALSE(ended);
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(server.Get("/health").status, 200);
}

// Non-readers that arrive together are all closed, young ones included, while a reader that
// takes its large answer at a modest pace meanwhile gets all of it, as do readers of a normal
// page. The budget is smaller than one answer: only a reader that reads may go over it.
TEST(SlowReaders, WriteBudgetClosesNonReadersThatArriveTogether) {
  Server server;
  ASSERT_TRUE(server.Start(With({{"HTTP_WRITE_BUDGET_BYTES", std::to_string(8 << 20)}})))
      << server.Output();
  SeedLargeFeed(server, 40000);
  const size_t page = server.Get("/api/micros?page_size=50").body.size();
  ASSERT_GT(page, size_t{10} << 20);

  // The reader starts first and keeps reading; the non-readers then ask at once.
  const int reader = NonReader(server.port(), kFeedRequest);
  ASSERT_GE(reader, 0);
  char buf[65536];
  size_t got = 0;
  auto readSome = [&] {
    pollfd p{reader, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) return true;
    const ssize_t n = ::recv(reader, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
    return true;
  };
  while (got < (size_t{1} << 20)) ASSERT_TRUE(readSome());
  constexpr int kNonReaders = 6;
  std::vector<int> fds;
  for (int i = 0; i < kNonReaders; ++i) {
    fds.push_back(NonReader(server.port(), kFeedRequest));
    ASSERT_GE(fds.back(), 0);
  }
  // A budget close is a reset: seen without reading, which would make them readers.
  std::vector<bool> closed(fds.size(), false);
  size_t closed_count = 0;
  size_t rounds = 0;
  const auto give_up = Clock::now() + 60s;
  while (closed_count < fds.size() && Clock::now() < give_up) {
    if (got < page) {
      ASSERT_TRUE(readSome()) << "the reading client was closed after " << got;
    } else {
      std::this_thread::sleep_for(10ms);  // polling pace only
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      pollfd p{fds[i], POLLRDHUP, 0};
      if (!closed[i] && ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLRDHUP))) {
        closed[i] = true;
        ++closed_count;
      }
    }
    if (++rounds % 64 == 0) {
      EXPECT_EQ(server.Get("/api/micros?page_size=1").status, 200);
    }
  }
  EXPECT_EQ(closed_count, fds.size()) << server.Output();
  while (got < page && readSome()) {
  }
  EXPECT_GT(got, page) << server.Output();  // the whole answer, head included
  for (int fd : fds) ::close(fd);
  ::close(reader);
}

// Milliseconds until the server closes `conn`, or -1 after `limit`; one byte of `tail` goes
// out every `every` meanwhile.
long MillisUntilClosed(Connection& conn, std::string_view tail, std::chrono::milliseconds every,
                       std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  for (size_t next = 0; Clock::now() - start < limit;) {
    if (next < tail.size() && !conn.SendRaw(tail.substr(next++, 1))) break;
    if (conn.PeerClosed(static_cast<int>(every.count()))) break;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return took < limit ? took.count() : -1;
}

TEST(SlowSenders, TricklingBelowTheMinimumRateIsClosedAfterTheGrace) {
  Server server;
  ASSERT_TRUE(server.Start(With({{"HTTP_MIN_RATE", "100"}, {"HTTP_MIN_RATE_GRACE_MS", "1000"}})))
      << server.Output();
  struct Case {
    const char* name;
    std::string start;  // sent at once
    std::string tail;   // trickled, one byte per 100 ms (10 B/s)
  };
  const std::string filler(400, 'z');
  const Case cases[] = {
      {"head", "GET /health HTTP/1.1\r\nHost: x\r\n", "X-Slow: " + filler},
      {"length body", "POST /api/likes HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\n", filler},
      {"chunked body",
       "POST /api/likes HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n200\r\n", filler},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(server.port());
    ASSERT_TRUE(conn.SendRaw(c.start));
    // The head and body timeouts are a minute: only the rate can close it this soon.
    const long ms = MillisUntilClosed(conn, c.tail, 100ms, 15s);
    EXPECT_NE(ms, -1);
    EXPECT_GE(ms, 900);
  }
  // A sender above the rate is served, however long it takes.
  Connection conn(server.port());
  const std::string body = R"({"post_id":"steady"})";
  ASSERT_TRUE(conn.SendRaw("POST /api/likes HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                           std::to_string(body.size() + 380) + "\r\n\r\n" + body));
  for (int i = 0; i < 19; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(conn.SendRaw(std::string(20, ' ')));
  }
  const auto r = conn.ReadResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200) << r->body;
}

// Connections that announce or trickle large bodies: the budget counts what they sent, so a
// login still gets through while all of them are held open.
TEST(SlowSenders, AnnouncedAndTrickledBodiesDoNotHoldTheBudget) {
  Server server;
  ASSERT_TRUE(server.Start(With({{"HTTP_MIN_RATE", "0"}}))) << server.Output();
  Register(server, "patient");
  // Together they announce 320 MiB, more than the default body budget of 256 MiB.
  constexpr int kEach = 160;
  std::vector<std::unique_ptr<Connection>> attackers;
  for (int i = 0; i < kEach; ++i) {
    attackers.push_back(std::make_unique<Connection>(server.port()));
    ASSERT_TRUE(attackers.back()->SendRaw(
        "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "20\r\n" +
        std::string(32, 'c')));
    attackers.push_back(std::make_unique<Connection>(server.port()));
    ASSERT_TRUE(attackers.back()->SendRaw(
        "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" +
        std::string(1000, 'l')));
  }
  // Every byte they sent has been read, so the budget has counted them all.
  std::vector<int> ports;
  for (auto& a : attackers) ports.push_back(LocalPort(a->fd()));
  ASSERT_TRUE(PollUntil([&] { return ServerReadAll(server.port(), ports); }));

  const Response login =
      server.Post("/api/auth/login", R"({"username":"patient","password":"secret123"})");
  EXPECT_EQ(login.status, 200) << login.body;
  // The attackers were not closed to make room: they are all still open.
  size_t still_open = 0;
  for (auto& a : attackers) still_open += a->PeerClosed(0) ? 0 : 1;
  EXPECT_EQ(still_open, attackers.size());
}

TEST(Connections, IdleKeepAliveConnectionsAreClosed) {
  Server server;
  ASSERT_TRUE(server.Start(With({{"HTTP_IDLE_TIMEOUT_MS", "500"}}))) << server.Output();
  Connection served(server.port());
  EXPECT_EQ(served.Request("GET", "/health").status, 200);
  Connection silent(server.port());
  EXPECT_TRUE(served.PeerClosed(5000));
  EXPECT_TRUE(silent.PeerClosed(5000));
  // A connection in use is not idle.
  Connection busy(server.port());
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(busy.Request("GET", "/health").status, 200) << i;
    std::this_thread::sleep_for(200ms);
  }
}

TEST(Connections, BeyondTheCapTheIdlestConnectionIsClosed) {
  Server server;
  ASSERT_TRUE(server.Start(With({{"HTTP_MAX_CONNECTIONS", "20"}}))) << server.Output();
  std::vector<std::unique_ptr<Connection>> conns;
  for (int i = 0; i < 20; ++i) {
    conns.push_back(std::make_unique<Connection>(server.port()));
    ASSERT_EQ(conns.back()->Request("GET", "/health").status, 200) << i;
  }
  // The oldest becomes the most recently used; the second oldest is now the idlest.
  EXPECT_EQ(conns[0]->Request("GET", "/health").status, 200);
  Connection extra(server.port());
  EXPECT_EQ(extra.Request("GET", "/health").status, 200);
  EXPECT_TRUE(conns[1]->PeerClosed(5000));
  for (size_t i : {size_t{0}, size_t{2}, size_t{19}}) {
    EXPECT_EQ(conns[i]->Request("GET", "/health").status, 200) << i;
  }
}

TEST(Connections, DescriptorLimitLeavesRoomForDatabaseWork) {
  Server server;
  server.SetFdLimit(256);
  ASSERT_TRUE(server.Start()) << server.Output();
  const Account a = Register(server, "writer");
  // More connections than the server has descriptors.
  std::vector<int> hogs;
  for (int i = 0; i < 400; ++i) {
    const int fd = ConnectLoopback(server.port());
    if (fd >= 0) hogs.push_back(fd);
  }
  // The server has taken in every hog it will (the accept queue is empty).
  ASSERT_TRUE(PollUntil([&] { return AcceptQueueEmpty(server.port()); }));
  // The idlest hogs were closed to make room, so a new client is taken in and its write
  // finds the descriptors it needs.
  Connection writer(server.port());
  timeval tv{10, 0};
  ::setsockopt(writer.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (int i = 0; i < 5; ++i) {
    const Response r = writer.Request(
        "POST", "/api/comments", R"({"post_id":"fd","content":"still writing"})", Bearer(a.token));
    EXPECT_EQ(r.status, 201) << r.body;
  }
  for (int fd : hogs) ::close(fd);
  EXPECT_EQ(server.Stdout().find("| 500 |"), std::string::npos);
  EXPECT_EQ(ToLower(server.Stderr()).find("too many open files"), std::string::npos)
      << server.Output();
}

// Logins come through a trusted proxy (X-Forwarded-For), so the turns must follow the
// request log's client address, not the peer.
TEST(HashingLane, AQueueFromOneAddressDoesNotDelayAnother) {
  Server server;
  ASSERT_TRUE(server.Start(With({{"TRUSTED_PROXIES", "127.0.0.1"}}))) << server.Output();
  Register(server, "victim");
  constexpr int kFlood = 240;
  const std::string guess = R"({"username":"victim","password":"wrong-guess"})";
  std::vector<std::unique_ptr<Connection>> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<Connection>(server.port()));
    ASSERT_TRUE(flood.back()->SendRaw(BuildRequest("POST", "/api/auth/login", guess,
                                                   {{"X-Forwarded-For", "203.0.113.7"}}, true)));
  }
  // The flood is read (queued for hashing) before the other address asks.
  std::vector<int> flood_ports;
  for (auto& c : flood) flood_ports.push_back(LocalPort(c->fd()));
  ASSERT_TRUE(PollUntil([&] { return ServerReadAll(server.port(), flood_ports); }));
  std::atomic<int> flood_answered{0};
  std::vector<int> statuses(kFlood);
  std::thread reader([&] {
    for (int i = 0; i < kFlood; ++i) {
      const auto r = flood[i]->ReadResponse();
      statuses[i] = r ? r->status : 0;
      flood_answered.fetch_add(1);
    }
  });
  const Response mine =
      server.Post("/api/auth/login", R"({"username":"victim","password":"secret123"})",
                  {{"X-Forwarded-For", "198.51.100.1"}});
  const int before_mine = flood_answered.load();
  reader.join();
  EXPECT_EQ(mine.status, 200) << mine.body;
  EXPECT_LT(before_mine, kFlood / 2) << "the login waited behind another address's queue";
  // Nothing of the flood was refused: the bound is far above this.
  for (int st : statuses) EXPECT_EQ(st, 401);
}

TEST(HashingLane, OneAddressHoldsOnlyAFewQueuedPasswordChecks) {
  Server server;
  ASSERT_TRUE(
      server.Start(With({{"TRUSTED_PROXIES", "127.0.0.1"}, {"HTTP_HASH_QUEUE_PER_CLIENT", "4"}})))
      << server.Output();
  Register(server, "victim");
  // The server takes in at once one check per hashing thread (one fewer than the usable
  // CPUs, at least one) plus the 4 queued ones; the flood is twice that and 40 more, so at
  // least half of it is refused however many CPUs the machine has.
  const int hash_threads = static_cast<int>(std::max<size_t>(1, utils::UsableCpus() - 1));
  const int flood_size = 2 * (hash_threads + 4) + 40;
  const std::string guess = R"({"username":"victim","password":"wrong-guess"})";
  // Connected first and then sent in one quick burst: the flood must be queued while the
  // first checks still run, also on a slow, loaded machine with a single hashing thread.
  std::vector<std::unique_ptr<Connection>> flood;
  for (int i = 0; i < flood_size; ++i) flood.push_back(std::make_unique<Connection>(server.port()));
  const std::string request =
      BuildRequest("POST", "/api/auth/login", guess,
                   {{"X-Forwarded-For", "203.0.113.7"}, {"Origin", "http://localhost:3000"}}, true);
  for (auto& c : flood) ASSERT_TRUE(c->SendRaw(request));
  // Another address is not held back by the flood.
  const Response mine =
      server.Post("/api/auth/login", R"({"username":"victim","password":"secret123"})",
                  {{"X-Forwarded-For", "198.51.100.1"}});
  EXPECT_EQ(mine.status, 200) << mine.body;

  int refused = 0, checked = 0;
  for (auto& c : flood) {
    const auto r = c->ReadResponse();
    ASSERT_TRUE(r.has_value());
    if (r->status == 429) {
      ++refused;
      EXPECT_EQ(r->body, R"({"error":"too many requests"})");
      EXPECT_EQ(r->Header("Retry-After").value_or(""), "1");
      EXPECT_EQ(r->Header("Access-Control-Allow-Origin").value_or(""), "http://localhost:3000");
    } else {
      EXPECT_EQ(r->status, 401) << r->body;
      ++checked;
    }
  }
  EXPECT_GE(refused, flood_size / 2);
  EXPECT_GE(checked, 1);
  // Refusals are logged like any answer, with the client's address.
  const std::string log = server.Stdout();
  EXPECT_NE(log.find("| 429 |"), std::string::npos) << log.substr(0, 2000);
  EXPECT_NE(log.find("203.0.113.7"), std::string::npos);
  // Once the queue is gone, the same address is served again.
  const Response later =
      server.Post("/api/auth/login", guess, {{"X-Forwarded-For", "203.0.113.7"}});
  EXPECT_EQ(later.status, 401) << later.body;
}

TEST(GracefulStop, SignalsLetRequestsInFlightFinishThenExitZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    Server server;
    ASSERT_TRUE(server.Start()) << server.Output();
    const Account a = Register(server, "stopper");
    Connection idle(server.port());
    ASSERT_EQ(idle.Request("GET", "/health").status, 200);
    // A comment whose body is still arriving when the signal comes.
    const std::string body = R"({"post_id":"stop","content":"made it"})";
    Connection inflight(server.port());
    ASSERT_TRUE(inflight.SendRaw(
        "POST /api/comments HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + a.token +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10)));
    // The server has read the head and the first bytes: the request is in flight.
    ASSERT_TRUE(
        PollUntil([&] { return ServerReadAll(server.port(), {LocalPort(inflight.fd())}); }));

    std::atomic<int> status{-2};
    std::thread waiter([&] { status = server.StopAndWait(sig); });
    // The idle connection is closed at once and no new one is accepted.
    EXPECT_TRUE(idle.PeerClosed(5000));
    EXPECT_TRUE(PollUntil([&] { return !ListensOn(server.pid(), server.port()); }));
    EXPECT_LT(ConnectLoopback(server.port()), 0);

    EXPECT_TRUE(inflight.SendRaw(body.substr(10)));
    const auto r = inflight.ReadResponse();
    waiter.join();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 201) << r->body;
    EXPECT_EQ(r->Header("Connection").value_or(""), "close");
    EXPECT_EQ(status.load(), 0) << server.Output();
    EXPECT_NE(server.Stderr().find("Server stopped"), std::string::npos) << server.Output();
    EXPECT_EQ(QueryScalar(server.DbPath(), "SELECT content FROM comments"), "made it");
  }
}

TEST(GracefulStop, RequestsThatDoNotFinishAreCutAtTheStopTimeout) {
  Server server;
  ASSERT_TRUE(server.Start(With({{"HTTP_STOP_TIMEOUT_MS", "500"}, {"HTTP_MIN_RATE", "0"}})))
      << server.Output();
  Connection stuck(server.port());
  ASSERT_TRUE(stuck.SendRaw("POST /api/likes HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{"));
  ASSERT_TRUE(PollUntil([&] { return ServerReadAll(server.port(), {LocalPort(stuck.fd())}); }));
  EXPECT_EQ(server.StopAndWait(SIGTERM, 20s), 0) << server.Output();
  EXPECT_TRUE(stuck.PeerClosed(2000));
}

TEST(Protocol, VersionsAtTheEdges) {
  Server server;
  ASSERT_TRUE(server.Start()) << server.Output();
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;  // prefix of the answer
    bool closes;
  };
  const Case cases[] = {
      {"1.0 with a transfer coding",
       "POST /api/likes HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n"
       "11\r\n{\"post_id\":\"te\"}\r\n0\r\n\r\n",
       "HTTP/1.1 400 ", true},
      {"1.0 with an unknown coding", "POST /api/likes HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 400 ", true},
      {"1.2 served as 1.1", "GET /health HTTP/1.2\r\nHost: x\r\n\r\n", "HTTP/1.1 200 ", false},
      {"1.9 served as 1.1", "GET /health HTTP/1.9\r\nHost: x\r\n\r\n", "HTTP/1.1 200 ", false},
      {"1.2 still needs a Host", "GET /health HTTP/1.2\r\n\r\n", "HTTP/1.1 400 ", true},
      {"2.0 is not HTTP/1", "GET /health HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 400 ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(server.port());
    ASSERT_TRUE(conn.SendRaw(c.request));
    const auto r = conn.ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->raw.rfind(c.status_line, 0), 0u) << r->raw.substr(0, 200);
    EXPECT_EQ(conn.PeerClosed(500), c.closes);
  }
  EXPECT_EQ(QueryScalar(server.DbPath(), "SELECT count(*) FROM likes"), "0");
}

// Connects to `port` on another loopback address.
bool ConnectsFrom(const char* address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(ListenAddress, ServerHostBindsOneAddress) {
  {
    Server server;
    ASSERT_TRUE(server.Start(With({{"SERVER_HOST", "127.0.0.1"}}))) << server.Output();
    EXPECT_TRUE(ConnectsFrom("127.0.0.1", server.port()));
    EXPECT_FALSE(ConnectsFrom("127.0.0.2", server.port()));
  }
  {
    Server server;
    ASSERT_TRUE(server.Start()) << server.Output();
    EXPECT_TRUE(ConnectsFrom("127.0.0.2", server.port()));
  }
}

}  // namespace
}  // namespace e2e

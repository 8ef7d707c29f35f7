// The HTTP layer under hostile traffic: endless chunk lines and trailers, slow heads and
// stalled bodies, many bodies in flight, a log reader that goes away, a file-size limit,
// and the smaller protocol rules (empty lines, transfer codings, expectations).

#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>

#include "internal/http/context.h"
#include "internal/http/engine.h"
#include "internal/http/process.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A /proc/<pid>/status field in bytes ("VmRSS", "VmHWM").
size_t StatusBytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1)) << 10;
  }
  return 0;
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Sends `head`, then `filler` over and over (up to `max_bytes`), reading whatever comes back,
// until the server closes, the budget of bytes is sent or `limit` passes. Returns what the
// server sent.
std::string Flood(int port, const std::string& head, char filler, size_t max_bytes,
                  std::chrono::milliseconds limit = 30s) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) throw std::runtime_error("connect failed");
  SendAll(fd, head);
  SetNonBlocking(fd);
  const std::string block(64 << 10, filler);
  std::string got;
  size_t sent = 0;
  const auto end = Clock::now() + limit;
  bool writing = true;
  while (Clock::now() < end) {
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) < 0) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char tmp[4096];
      const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0 && !(n < 0 && errno == EAGAIN)) break;
      if (n > 0) got.append(tmp, static_cast<size_t>(n));
    }
    if (writing && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) writing = false;
      if (n > 0) sent += static_cast<size_t>(n);
      if (sent >= max_bytes) writing = false;
    }
  }
  ::close(fd);
  return got;
}

int StatusOf(const std::string& raw) {
  Response r;
  if (ParseResponse(raw, true, r) == 0) return 0;
  return r.status;
}

// --- against the real server, default options ---

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()) << server_.Output(); }
  void TearDown() override {
    if (HasFailure()) std::cerr << server_.Output();
  }
  Server server_;
};

TEST_F(HostileTest, EndlessChunkLinesAndTrailersAreRefusedWithBoundedMemory) {
  struct Case {
    const char* name;
    std::string head;
    char filler;
    int want;
  };
  const std::string chunked =
      "POST /api/likes HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"chunk extension", chunked + "1;", 'a', 400},
      {"chunk size digits", chunked + "0", '0', 400},
      {"endless trailer", chunked + "0\r\nX-Trailer: ", 'v', 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = StatusBytes(server_.pid(), "VmRSS");
    const std::string got = Flood(server_.port(), c.head, c.filler, size_t{200} << 20);
    const size_t peak = StatusBytes(server_.pid(), "VmHWM");
    EXPECT_EQ(StatusOf(got), c.want) << got.substr(0, 200);
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos);
    EXPECT_LT(peak > before ? peak - before : 0, size_t{8} << 20)
        << "before " << before << " peak " << peak;
  }
  EXPECT_EQ(server_.Get("/health").status, 200);
}

TEST_F(HostileTest, ChunkLineWithAStrayByteAnswers400) {
  const std::string raw =
      "POST /aom/cpmients HTTP/1.1\r\nHost: x\r\nrzation: Becrer @USER@\r\n"
      "Transfer-Encoding: chunked\r\n\r\n0\xff\r\n";
  const std::string out = RawExchange(server_.port(), raw);
  EXPECT_EQ(out.rfind("HTTP/1.1 400 ", 0), 0u) << out;
  EXPECT_EQ(server_.Get("/health").status, 200);
}

TEST_F(HostileTest, ProtocolRules) {
  {
    // Empty lines (CRLF or LF) before a request line are skipped.
    Connection conn(server_.port());
    conn.SendRaw(
        "GET /health HTTP/1.1\r\nHost: x\r\n\r\n\r\n\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    for (int i = 0; i < 2; ++i) {
      auto r = conn.ReadResponse();
      ASSERT_TRUE(r.has_value()) << i;
      EXPECT_EQ(r->status, 200);
    }
    // And after a body.
    conn.SendRaw(
        "POST /api/likes HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n"
        "{\"post_id\":\"crl\"}\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    auto like = conn.ReadResponse();
    ASSERT_TRUE(like.has_value());
    EXPECT_EQ(like->status, 200) << like->body;
    auto health = conn.ReadResponse();
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->status, 200);
  }
  for (const std::string coding : {"gzip, chunked", "gzip", "chunked, gzip", "identity"}) {
    SCOPED_TRACE(coding);
    Connection conn(server_.port());
    conn.SendRaw("POST /api/likes HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding +
                 "\r\n\r\n11\r\n{\"post_id\":\"gz\"}\r\n0\r\n\r\n");
    auto r = conn.ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 501);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->Header("Content-Length").value_or(""), "0");
    EXPECT_TRUE(conn.PeerClosed());
  }
  {
    Connection conn(server_.port());
    Response r = conn.Request("POST", "/api/likes", R"({"post_id":"ex"})", {{"Expect", "200-ok"}});
    EXPECT_EQ(r.status, 417);
    EXPECT_EQ(r.body, "");
    // The body was read, so the connection goes on, and nothing was liked.
    Response status = conn.Request("GET", "/api/likes?post_id=ex");
    EXPECT_EQ(status.status, 200);
    EXPECT_NE(status.body.find("\"like_count\":0"), std::string::npos) << status.body;
    EXPECT_EQ(conn.Request("GET", "/health", {}, {{"Expect", "100-continue, x"}}).status, 417);
  }
}

// --- the real server with its output on a pipe or under a file-size limit ---

struct Spawned {
  pid_t pid = -1;
  int port = 0;
  ~Spawned() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Starts the binary with `stdout_fd` as its standard output; a nonzero `fsize` limits the
// size of every file it writes.
void SpawnServer(Spawned& s, const std::string& dir, int stdout_fd, rlim_t fsize = 0) {
  s.port = FreePort();
  const std::string port = std::to_string(s.port);
  const std::string db = dir + "/data/wrenfold.db";
  const std::string err = dir + "/stderr.log";
  s.pid = ::fork();
  if (s.pid == 0) {
    ::setenv("JWT_SECRET", "e2e-secret", 1);
    ::setenv("SERVER_MODE", "test", 1);
    ::setenv("PORT", port.c_str(), 1);
    ::setenv("DB_PATH", db.c_str(), 1);
    ::unsetenv("ADMIN_PASSWORD");
    ::unsetenv("TRUSTED_PROXIES");
    ::dup2(stdout_fd, 1);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(e, 2);
    if (fsize > 0) {
      rlimit lim{fsize, fsize};
      ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    const std::string bin = BinaryPath();
    ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

bool WaitHealthy(const Spawned& s) {
  for (auto end = Clock::now() + 60s; Clock::now() < end;) {
    if (::waitpid(s.pid, nullptr, WNOHANG) == s.pid) return false;
    const int fd = ConnectLoopback(s.port);
    if (fd >= 0) {
      ::close(fd);
      if (Request(s.port, "GET", "/health").status == 200) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool Alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

// Spawns the server and waits until it answers. A port picked as free can be taken by a
// parallel test before the child binds it: that child exits saying so, and a new one is started
// on another port.
bool StartSpawned(Spawned& s, const std::string& dir, int stdout_fd, rlim_t fsize = 0) {
  const std::string err = dir + "/stderr.log";
  for (int attempt = 0; attempt < 5; ++attempt) {
    const size_t seen = ReadFile(err).size();
    SpawnServer(s, dir, stdout_fd, fsize);
    if (WaitHealthy(s)) return true;
    if (Alive(s.pid)) return false;
    s.pid = -1;  // reaped by WaitHealthy
    if (ReadFile(err).find("address already in use", seen) == std::string::npos) return false;
  }
  return false;
}

TEST(HostileOutput, ServerOutlivesItsLogReader) {
  const std::string dir = MakeTempDir();
  int fds[2];
  // Close-on-exec, so the server does not hold the read end open itself.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Spawned s;
  const bool up = StartSpawned(s, dir, fds[1]);
  ::close(fds[1]);
  ASSERT_TRUE(up) << ReadFile(dir + "/stderr.log");
  // Like `| head -c 3000`: read 3000 bytes of the log, then go away.
  std::thread reader([fd = fds[0]] {
    size_t got = 0;
    char buf[512];
    while (got < 3000) {
      const ssize_t n = ::read(fd, buf, std::min<size_t>(sizeof buf, 3000 - got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  for (int i = 0; i < 60; ++i) {
    const Response r = Request(s.port, "GET", "/health");
    if (r.status != 200) break;
  }
  reader.join();
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(Request(s.port, "GET", "/health").status, 200) << "request " << i;
  }
  EXPECT_TRUE(Alive(s.pid));
  std::filesystem::remove_all(dir);
}

TEST(HostileOutput, FileSizeLimitAnswers500ThenRecovers) {
  const std::string dir = MakeTempDir();
  const int out = ::open((dir + "/stdout.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(out, 0);
  Spawned s;
  const bool up = StartSpawned(s, dir, out);
  ::close(out);
  ASSERT_TRUE(up) << ReadFile(dir + "/stderr.log");
  const int port = s.port;

  auto post = [port](std::string_view target, const std::string& body, const Headers& h = {}) {
    return Request(port, "POST", target, body, h);
  };
  ASSERT_EQ(post("/api/auth/register",
                 R"({"username":"fsize","email":"fsize@example.com","password":"secret123"})")
                .status,
            201);
  const Response login = post("/api/auth/login", R"({"username":"fsize","password":"secret123"})");
  ASSERT_EQ(login.status, 200) << login.body;
  const Headers auth = Bearer(Text(login.body, {"token"}));

  // Every file may now grow only a little past its present size.
  uintmax_t largest = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) largest = std::max(largest, e.file_size());
  }
  rlimit lim{static_cast<rlim_t>(largest + (64 << 10)), static_cast<rlim_t>(RLIM_INFINITY)};
  ASSERT_EQ(::prlimit(s.pid, RLIMIT_FSIZE, &lim, nullptr), 0);

  const std::string comment =
      R"({"post_id":"fsize","content":")" + std::string(1900, 'c') + R"("})";
  Response failed;
  for (int i = 0; i < 300 && failed.status == 0; ++i) {
    const Response r = post("/api/comments", comment, auth);
    ASSERT_TRUE(r.status == 201 || r.status == 500) << r.status << " " << r.body;
    if (r.status == 500) failed = r;
  }
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"failed to create comment"})");
  EXPECT_TRUE(Alive(s.pid));
  EXPECT_EQ(Request(port, "GET", "/health").status, 200);

  lim.rlim_cur = RLIM_INFINITY;
  ASSERT_EQ(::prlimit(s.pid, RLIMIT_FSIZE, &lim, nullptr), 0);
  const Response again = post("/api/comments", comment, auth);
  EXPECT_EQ(again.status, 201) << again.body << ReadFile(dir + "/stderr.log");
  std::filesystem::remove_all(dir);
}

// --- an engine of our own, in a child process, with test-sized timeouts and budget ---

class SmallEngine {
 public:
  explicit SmallEngine(http::EngineOptions opts) {
    const ForkedServer child = ForkServing([&opts](int port) -> std::string {
      opts.io_threads = 2;
      opts.read_threads = 2;
      opts.write_threads = 2;
      opts.hash_threads = 1;
      http::Engine engine(opts);
      engine.Root().GET(
          "/health", [](http::Context& ctx) { ctx.JSON(200, R"({"status":"ok"})"); }, "health",
          false);
      engine.Root().POST(
          "/echo",
          [](http::Context& ctx) {
            ctx.JSON(200, "{\"size\":" + std::to_string(ctx.Body().size()) + "}");
          },
          "echo");
      http::TuneProcess();
      auto served = engine.Serve(std::to_string(port));
      return served ? std::string() : served.error();
    });
    if (child.pid < 0) throw std::runtime_error("the engine did not start listening");
    pid_ = child.pid;
    port_ = child.port;
  }
  ~SmallEngine() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  SmallEngine(const SmallEngine&) = delete;
  SmallEngine& operator=(const SmallEngine&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

http::EngineOptions Timeouts(std::chrono::milliseconds head, std::chrono::milliseconds body) {
  http::EngineOptions o;
  o.head_timeout = head;
  o.body_timeout = body;
  return o;
}

// Milliseconds until the server closes the connection, or -1 after `limit`; `drip` sends one
// byte of `tail` every `every` while waiting.
long MillisUntilClosed(Connection& conn, std::string_view tail, std::chrono::milliseconds every,
                       std::chrono::milliseconds limit = 20s) {
  const auto start = Clock::now();
  size_t next = 0;
  while (Clock::now() - start < limit) {
    if (next < tail.size()) {
      if (!conn.SendRaw(tail.substr(next++, 1))) break;
    }
    if (conn.PeerClosed(static_cast<int>(every.count()))) break;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return took < limit ? took.count() : -1;
}

TEST(SlowClients, SlowHeadAndStalledBodyAreClosed) {
  SmallEngine engine(Timeouts(600ms, 600ms));
  {
    // A head dripping one byte every 100 ms never completes in time.
    Connection conn(engine.port());
    conn.SendRaw("G");
    const long ms = MillisUntilClosed(
        conn, "ET /health HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(500, 'z'), 100ms);
    EXPECT_GE(ms, 400);
    EXPECT_NE(ms, -1);
  }
  {
    // A body that stops.
    Connection conn(engine.port());
    conn.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n0123456789");
    EXPECT_NE(MillisUntilClosed(conn, "", 100ms), -1);
  }
  {
    // A body that keeps moving, however slowly, is read to its end.
    Connection conn(engine.port());
    conn.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n");
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(conn.SendRaw("x"));
    }
    auto r = conn.ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, R"({"size":20})");
  }
  {
    // An idle connection between requests is left open.
    Connection conn(engine.port());
    EXPECT_EQ(conn.Request("GET", "/health").status, 200);
    EXPECT_FALSE(conn.PeerClosed(2000));
    EXPECT_EQ(conn.Request("GET", "/health").status, 200);
  }
}

TEST(SlowClients, StalledBodiesStayWithinTheBudget) {
  http::EngineOptions opts = Timeouts(60s, 3s);
  opts.body_budget_bytes = 4 << 20;
  SmallEngine engine(opts);
  const size_t before = StatusBytes(engine.pid(), "VmRSS");

  // Each sends its head and as much of a 1,000,000-byte body as the server takes in two
  // seconds overall, then stops.
  constexpr int kClients = 24;
  std::vector<int> fds;
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n";
  const std::string body(900000, 'b');
  std::vector<size_t> sent(kClients, 0);
  for (int i = 0; i < kClients; ++i) {
    const int fd = ConnectLoopback(engine.port());
    ASSERT_GE(fd, 0);
    SendAll(fd, head);
    SetNonBlocking(fd);
    fds.push_back(fd);
  }
  for (auto end = Clock::now() + 2s; Clock::now() < end;) {
    bool any = false;
    for (int i = 0; i < kClients; ++i) {
      if (sent[i] == body.size()) continue;
      const ssize_t n = ::send(fds[i], body.data() + sent[i], body.size() - sent[i], MSG_NOSIGNAL);
      if (n > 0) {
        sent[i] += static_cast<size_t>(n);
        any = true;
      }
    }
    if (!any) std::this_thread::sleep_for(10ms);
  }
  size_t total_sent = 0;
  for (size_t n : sent) total_sent += n;
  const size_t during = StatusBytes(engine.pid(), "VmHWM");

  // A client without a body is answered at once; one with a body once stalled ones have
  // been closed and their share of the budget is free. Bodies queue for the budget in order
  // and a wait counts against the body timeout, so the new body is sent once the stalled ones
  // ahead of it have been closed (under load they may need a little longer than the timeout).
  EXPECT_EQ(Request(engine.port(), "GET", "/health").status, 200);
  for (auto end = Clock::now() + 20s; Clock::now() < end;) {
    size_t open = 0;
    for (int fd : fds) {
      char sink[4096];
      const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n != 0 && !(n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++open;
    }
    if (open == 0) break;
    std::this_thread::sleep_for(50ms);
  }
  const Response echo = Request(engine.port(), "POST", "/echo", std::string(300000, 'f'));
  EXPECT_EQ(echo.body, R"({"size":300000})");

  for (int fd : fds) ::close(fd);
  EXPECT_GT(total_sent, size_t{12} << 20) << "the clients offered little more than the budget";
  // The budget, the read buffers and some slack; without the budget the bodies alone
  // would take about 20 MiB.
  EXPECT_LT(during - before, size_t{12} << 20) << "before " << before << " peak " << during;
}

}  // namespace
}  // namespace e2e

// A lane takes in at most its threads plus its queue limit of requests; further connections
// wait with their request until one leaves, none is dropped or answered early, and routes
// that run inline keep answering while the lane is full.

#include <poll.h>
#include <sys/mman.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "internal/http/context.h"
#include "internal/http/engine.h"
#include "internal/http/process.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kMaxRequests = 64;

// What the engine's handlers see, in memory shared with the child process that serves them.
struct Shared {
  std::atomic<bool> lane_open{false};  // /work handlers wait until this is set
  std::atomic<bool> io_open{false};    // /stall waits until this is set
  std::atomic<bool> stalled{false};    // /stall is holding the I/O thread
  std::atomic<int> inside{0};          // /work handlers running now
  std::atomic<int> most_inside{0};
  std::atomic<int> started{0};   // /work handlers started in all
  std::atomic<int> finished{0};  // /work handlers that have returned
  std::atomic<int> read{0};      // requests read off their connections, of every route
  std::atomic<int> seen[kMaxRequests];
  std::atomic<int> gate{0};           // /gated?id=N waits until this is at least N
  std::atomic<int> gated_started{0};  // /gated handlers started in all
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// The answer of /work?id=N: large enough to leave in several segments.
std::string WorkBody(const std::string& id) {
  return "{\"id\":" + id + ",\"pad\":\"" + std::string(48 << 10, 'w') + "\"}";
}

void WaitFor(const std::atomic<bool>& flag) {
  while (!flag.load()) std::this_thread::sleep_for(1ms);
}

// An engine in a child process with one I/O thread and `threads` threads per lane.
class LaneEngine {
 public:
  LaneEngine(size_t threads, size_t limit) {
    void* mem =
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) throw std::runtime_error("mmap failed");
    shared_ = new (mem) Shared();
    const ForkedServer child =
        ForkServing([this, threads, limit](int port) { return serve(port, threads, limit); });
    if (child.pid < 0) {
      ::munmap(shared_, sizeof(Shared));
      throw std::runtime_error("the engine did not start listening");
    }
    pid_ = child.pid;
    port_ = child.port;
  }
  ~LaneEngine() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::munmap(shared_, sizeof(Shared));
  }
  LaneEngine(const LaneEngine&) = delete;
  LaneEngine& operator=(const LaneEngine&) = delete;

  int port() const { return port_; }
  Shared& shared() { return *shared_; }

 private:
  std::string serve(int port, size_t threads, size_t limit) {
    http::EngineOptions opts;
    opts.io_threads = 1;
    opts.read_threads = threads;
    opts.write_threads = threads;
    opts.hash_threads = threads;
    opts.lane_queue_limit = limit;
    Shared* s = shared_;
    // Called on the I/O thread for each request read, just before it goes to its lane.
    opts.client_address = [s](const http::Request& req) {
      s->read.fetch_add(1);
      return req.peer_ip;
    };
    http::Engine engine(opts);
    engine.Root().GET(
        "/health", [](http::Context& ctx) { ctx.JSON(200, R"({"status":"ok"})"); }, "health",
        http::Lane::kInline);
    // Holds the only I/O thread, so no connection can leave the lane or enter it meanwhile.
    engine.Root().GET(
        "/stall",
        [s](http::Context& ctx) {
          s->stalled.store(true);
          WaitFor(s->io_open);
          ctx.JSON(200, R"({"stalled":true})");
        },
        "stall", http::Lane::kInline);
    engine.Root().GET(
        "/work",
        [s](http::Context& ctx) {
          const std::string id = ctx.RawQuery().substr(ctx.RawQuery().find('=') + 1);
          const int now = s->inside.fetch_add(1) + 1;
          for (int most = s->most_inside.load(); now > most;) {
            if (s->most_inside.compare_exchange_weak(most, now)) break;
          }
          s->started.fetch_add(1);
          s->seen[std::stoi(id)].fetch_add(1);
          WaitFor(s->lane_open);
          s->inside.fetch_sub(1);
          ctx.JSON(200, WorkBody(id));
          s->finished.fetch_add(1);
        },
        "work", http::Lane::kRead);
    engine.Root().GET(
        "/gated",
        [s](http::Context& ctx) {
          const int id = std::stoi(ctx.RawQuery().substr(ctx.RawQuery().find('=') + 1));
          s->gated_started.fetch_add(1);
          while (s->gate.load() < id) std::this_thread::sleep_for(1ms);
          ctx.JSON(200, "{\"gated\":" + std::to_string(id) + "}");
        },
        "gated", http::Lane::kRead);
    engine.Root().GET(
        "/quick", [](http::Context& ctx) { ctx.JSON(200, R"({"quick":true})"); }, "quick",
        http::Lane::kRead);
    http::TuneProcess();
    auto served = engine.Serve(std::to_string(port));
    return served ? std::string() : served.error();
  }

  int port_ = 0;
  pid_t pid_ = -1;
  Shared* shared_ = nullptr;
};

// Waits up to 20 s for `done`; true once it holds.
template <typename Pred>
bool Eventually(Pred done) {
  for (auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
    if (done()) return true;
  }
  return done();
}

// A connection whose reads give up after 20 s, so an answer that never comes fails the test.
std::unique_ptr<Connection> Connect(int port) {
  auto conn = std::make_unique<Connection>(port);
  const timeval limit{20, 0};
  ::setsockopt(conn->fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return conn;
}

// Nothing to read yet: no answer and no close.
bool Quiet(const Connection& conn) {
  pollfd p{conn.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

struct Case {
  const char* name;
  size_t threads;
  size_t limit;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LaneBound : public ::testing::TestWithParam<Case> {};

// With every lane thread held, threads + limit requests are taken in and the rest wait on
// their connections. With the I/O thread then held too, no slot can be given back, so
// opening the lane runs exactly the requests it had taken in; after that every request,
// those that waited included, is answered once and in full.
TEST_P(LaneBound, TakesInThreadsPlusLimitAndAnswersEveryRequest) {
  const Case c = GetParam();
  LaneEngine engine(c.threads, c.limit);
  Shared& s = engine.shared();
  const int bound = static_cast<int>(c.threads + c.limit);
  const int requests = bound + 7;
  ASSERT_LE(requests, kMaxRequests);

  std::vector<std::unique_ptr<Connection>> conns;
  for (int i = 0; i < requests; ++i) {
    conns.push_back(Connect(engine.port()));
    ASSERT_TRUE(
        conns.back()->SendRaw(BuildRequest("GET", "/work?id=" + std::to_string(i), "", {}, true)));
  }
  ASSERT_TRUE(Eventually([&] { return s.inside.load() == static_cast<int>(c.threads); }))
      << s.inside.load() << " of " << c.threads << " lane threads busy";
  ASSERT_TRUE(Eventually([&] { return s.read.load() >= requests; }))
      << s.read.load() << " of " << requests << " requests read";

  // Inline routes answer while the lane is full. The one I/O thread answers this only after
  // every request read before it was taken into the lane or set waiting.
  const Response health = Request(engine.port(), "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  EXPECT_EQ(s.started.load(), static_cast<int>(c.threads));
  for (int i = 0; i < requests; ++i) EXPECT_TRUE(Quiet(*conns[i])) << "connection " << i;

  const auto stall = Connect(engine.port());
  ASSERT_TRUE(stall->SendRaw(BuildRequest("GET", "/stall", "", {}, true)));
  ASSERT_TRUE(Eventually([&] { return s.stalled.load(); }));
  s.lane_open.store(true);
  // With the I/O thread held nothing can enter the lane: it runs what it had taken in, and
  // is done once every handler that started has returned.
  EXPECT_TRUE(Eventually([&] {
    return s.started.load() >= bound && s.finished.load() == s.started.load();
  })) << s.started.load()
      << " started, " << bound << " expected";
  EXPECT_EQ(s.started.load(), bound) << "more requests in the lane than threads + limit";
  s.io_open.store(true);

  for (int i = 0; i < requests; ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    const auto r = conns[i]->ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, WorkBody(std::to_string(i)));
  }
  const auto stalled = stall->ReadResponse();
  ASSERT_TRUE(stalled.has_value());
  EXPECT_EQ(stalled->status, 200);
  for (int i = 0; i < requests; ++i) EXPECT_EQ(s.seen[i].load(), 1) << "request " << i;
  EXPECT_EQ(s.most_inside.load(), static_cast<int>(c.threads));
  EXPECT_EQ(s.inside.load(), 0);

  // Every slot was given back: a second round on the same connections goes through whole.
  for (int i = 0; i < requests; ++i) {
    ASSERT_TRUE(
        conns[i]->SendRaw(BuildRequest("GET", "/work?id=" + std::to_string(i), "", {}, true)));
  }
  for (int i = 0; i < requests; ++i) {
    SCOPED_TRACE("second round, request " + std::to_string(i));
    const auto r = conns[i]->ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, WorkBody(std::to_string(i)));
  }
  for (int i = 0; i < requests; ++i) EXPECT_EQ(s.seen[i].load(), 2) << "request " << i;
}

INSTANTIATE_TEST_SUITE_P(Lanes, LaneBound,
                         ::testing::Values(Case{"OneThreadLimitFour", 1, 4},
                                           Case{"ThreeThreadsLimitTwo", 3, 2},
                                           Case{"TwoThreadsLimitOne", 2, 1}),
                         [](const auto& p) { return std::string(p.param.name); });

// An answer made on a lane goes back to its connection when its handler ends, not when the
// requests queued behind it in the lane have run: with one lane thread, a quick request
// queued between two held ones is answered while the second still holds the thread.
TEST(LaneAnswers, LeaveWithoutWaitingForTheLaneQueue) {
  LaneEngine engine(1, 8);
  Shared& s = engine.shared();
  auto first = Connect(engine.port());
  ASSERT_TRUE(first->SendRaw(BuildRequest("GET", "/gated?id=1", "", {}, true)));
  ASSERT_TRUE(Eventually([&] { return s.gated_started.load() == 1; }));
  // The one I/O thread serves connections in the order they became readable, so an inline
  // answer that comes back means the request sent before it has been queued in the lane.
  auto quick = Connect(engine.port());
  ASSERT_TRUE(quick->SendRaw(BuildRequest("GET", "/quick", "", {}, true)));
  ASSERT_EQ(Request(engine.port(), "GET", "/health").status, 200);
  auto second = Connect(engine.port());
  ASSERT_TRUE(second->SendRaw(BuildRequest("GET", "/gated?id=2", "", {}, true)));
  ASSERT_EQ(Request(engine.port(), "GET", "/health").status, 200);

  s.gate.store(1);  // the first ends; the quick one runs, then the second holds the thread
  const auto answer = quick->ReadResponse();
  ASSERT_TRUE(answer.has_value()) << "the quick answer waited for the lane's queue";
  EXPECT_EQ(answer->body, R"({"quick":true})");
  EXPECT_TRUE(Quiet(*second));
  s.gate.store(2);
  const auto last = second->ReadResponse();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->body, R"({"gated":2})");
  ASSERT_TRUE(first->ReadResponse().has_value());
}

}  // namespace
}  // namespace e2e

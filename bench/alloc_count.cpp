// Counts the heap allocations (operator new) of the whole process per GET /health, served
// by the engine with the global middleware of the server over a keep-alive connection on
// 127.0.0.1. The client side allocates nothing while it counts.
//   alloc_count [REQUESTS]  ->  "allocations per /health request: N"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "internal/http/engine.h"
#include "internal/http/process.h"
#include "internal/middleware/cors.h"
#include "internal/middleware/recovery.h"
#include "internal/middleware/request_log.h"

namespace {
// Replaces the process-wide operator new so that allocations on any thread raise one counter, then
// runs the server and a single keep-alive client in the same process. main diverts standard
// output, registers middleware and route, starts the serving thread, connects, warms up, and only
// then reads the counter around the measured loop. Each measured round is one exchange() on a
// stack buffer, so the difference between the two readings belongs to the serving side.
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory here, so a zero-size request
  // asks for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the scalar form, which does the counting, so an array allocation counts once.
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
// The replaced operator new hands out malloc memory, so every replaced delete form has to release
// it with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Refusal is expected while the serving thread is still starting; main retries on -1, with a new
  // socket each time.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One request and its whole answer (head, then Content-Length bytes of body).
bool exchange(int fd) {
  static constexpr char kRequest[] = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, kRequest, sizeof kRequest - 1, 0) != static_cast<ssize_t>(sizeof kRequest - 1))
    return false;
  char buf[4096];
  size_t have = 0;
  for (;;) {
    // One byte stays reserved for the terminator that strstr needs. A full buffer makes the
    // requested length zero, recv then returns 0, and the exchange fails instead of overrunning.
    const ssize_t got = ::recv(fd, buf + have, sizeof buf - have - 1, 0);
    if (got <= 0) return false;
    have += static_cast<size_t>(got);
    buf[have] = '\0';
    const char* end = std::strstr(buf, "\r\n\r\n");
    const char* len = strcasestr(buf, "Content-Length: ");
    if (end == nullptr || len == nullptr) continue;
    // 16 is the length of "Content-Length: ", so parsing starts at the first digit.
    const size_t body = std::strtoul(len + 16, nullptr, 10);
    // With the blank line at offset 150 and a 51-byte body, the answer is complete at 150 + 4 + 51
    // = 205 bytes. Stopping earlier would leave bytes for the next exchange to misread.
    if (have >= static_cast<size_t>(end + 4 - buf) + body) return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long requests = argc > 1 ? std::atol(argv[1]) : 20000;
  // The request log goes nowhere; it is still formatted and written.
  const int devnull = ::open("/dev/null", O_WRONLY);
  const int saved_stdout = ::dup(STDOUT_FILENO);
  ::dup2(devnull, STDOUT_FILENO);

  http::EngineOptions options;
  options.io_threads = 1;
  static http::Engine engine(options);
  engine.Use(middleware::RequestLogger());
  engine.Use(middleware::Recovery(false));
  engine.Use(middleware::CORS({"http://localhost:3000"}));
  engine.Root().GET(
      "/health",
      [](http::Context& ctx) {
        ctx.JSON(200, R"({"message":"Wrenfold API is running","status":"ok"})");
      },
      "health", http::Lane::kInline);

  // Process 45678 gets port 25678; the range is 20000 to 39999.
  const int port = 20000 + static_cast<int>(::getpid() % 20000);
  http::TuneProcess();
  std::thread([port] { engine.Serve(std::to_string(port)); }).detach();
  int fd = -1;
  for (int i = 0; i < 200 && fd < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fd = connectTo(port);
  }
  if (fd < 0) {
    std::fprintf(stderr, "could not connect to port %d\n", port);
    return 1;
  }
  for (int i = 0; i < 1000; ++i) exchange(fd);  // warm: buffers, caches, date
  const long before = g_allocations.load();
  for (long i = 0; i < requests; ++i) {
    if (!exchange(fd)) {
      std::fprintf(stderr, "request %ld failed\n", i);
      return 1;
    }
  }
  const long after = g_allocations.load();
  ::dup2(saved_stdout, STDOUT_FILENO);
  std::printf("allocations per /health request: %.2f\n",
              static_cast<double>(after - before) / static_cast<double>(requests));
  // _Exit does not flush stdio buffers, so the result could be lost without this. It also skips
  // static destructors, which would otherwise destroy the engine under the detached serving
  // thread.
  std::fflush(stdout);
  std::_Exit(0);
}

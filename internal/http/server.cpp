// The listener: the port and addresses to listen on, the accept loop, and Engine::Serve, which
// sizes the threads and lanes, runs the I/O contexts and carries out a stop.

// g++ 12 misreads the coroutine frame allocator of Asio's awaitables as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <dirent.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <expected>
#include <memory>
#include <thread>

#include "internal/http/budget_impl.h"
#include "internal/http/engine.h"
#include "internal/http/engine_impl.h"
#include "internal/http/lanes_impl.h"
#include "internal/http/net_impl.h"
#include "internal/http/registry_impl.h"
#include "internal/http/session_impl.h"
#include "internal/utils/cpus.h"
#include "internal/utils/logging.h"

namespace http::detail {
namespace {

constexpr size_t kMaxClosingBeforeAccept = 8;
constexpr auto kMinAcceptBackoff = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptBackoff = std::chrono::seconds(1);
// The default connection cap keeps descriptors free for the database: two per lane thread
// (its connection and a journal) and some for the engine itself; never below this floor.
constexpr size_t kReservedDescriptors = 64;
constexpr size_t kMinConnections = 64;
constexpr auto kDrainPoll = std::chrono::milliseconds(20);

// Connections are spread over the I/O contexts round-robin; each context is run by one
// thread, so a connection's reads, writes and timers never overlap and need no strand.
asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, ServerState& st, std::string label,
                                 std::vector<std::unique_ptr<asio::io_context>>& contexts) {
  auto backoff = std::chrono::milliseconds(0);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  size_t next = 0;
  for (;;) {
    // Connections the cap closes free their descriptors on their own threads a moment later;
    // accepting faster than that would spend the descriptors kept in reserve for the database.
    for (int waited = 0; st.registry.Closing() >= kMaxClosingBeforeAccept && waited < 100;
         ++waited) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(kTuple);
    }
    asio::io_context& target = *contexts[next++ % contexts.size()];
    auto [ec, socket] = co_await acceptor.async_accept(target, kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted && !acceptor.is_open()) co_return;
      // Running out of descriptors or a connection aborted before accept: wait and retry.
      backoff = backoff.count() == 0
                    ? std::chrono::milliseconds(kMinAcceptBackoff)
                    : std::min<std::chrono::milliseconds>(backoff * 2, kMaxAcceptBackoff);
      utils::LogStderr(fmt::format("Accept error: accept tcp {}: {}; retrying in {}ms", label,
                                   ec.message(), backoff.count()));
      timer.expires_after(backoff);
      co_await timer.async_wait(kTuple);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    auto executor = socket.get_executor();
    auto conn = std::make_shared<Conn>(executor);
    st.registry.Add(conn);
    asio::co_spawn(executor, sessionGuarded(std::move(socket), st, std::move(conn)),
                   asio::detached);
  }
}

// The port text as given: decimal digits (optionally signed with '+') or a service name.
std::expected<uint16_t, std::string> parsePort(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const bool numeric = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
  if (text.empty()) return 0;
  if (numeric) {
    uint32_t value = 0;
    for (char c : digits) {
      value = value * 10 + static_cast<uint32_t>(c - '0');
      if (value > 65535) {
        return std::unexpected(fmt::format("listen tcp: address {}: invalid port", text));
      }
    }
    return static_cast<uint16_t>(value);
  }
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(text.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 && found) {
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
  return std::unexpected(fmt::format("listen tcp: lookup tcp/{}: unknown port", text));
}

// Asks for as many descriptors as the hard limit allows; every connection holds one.
// The endpoints to try for `host` ("" for every local address) at `port`.
std::expected<std::vector<tcp::endpoint>, std::string> listenEndpoints(const std::string& host,
                                                                       uint16_t port) {
  if (host.empty()) {
    return std::vector<tcp::endpoint>{tcp::endpoint(asio::ip::address_v6::any(), port),
                                      tcp::endpoint(asio::ip::address_v4::any(), port)};
  }
  std::string_view name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  error_code ec;
  const asio::ip::address literal = asio::ip::make_address(name, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  asio::io_context resolving;
  tcp::resolver resolver(resolving);
  const auto results = resolver.resolve(name, std::to_string(port), ec);
  if (ec || results.empty()) {
    return std::unexpected(fmt::format("listen tcp: lookup {}: {}", host,
                                       utils::LowerFirst(ec ? ec.message() : "no such host")));
  }
  std::vector<tcp::endpoint> out;
  for (const auto& r : results) out.push_back(r.endpoint());
  return out;
}

std::expected<void, std::string> openListener(tcp::acceptor& acceptor, const std::string& host,
                                              uint16_t port, const std::string& port_text) {
  const std::string where = fmt::format("listen tcp {}:{}", host, port_text);
  const auto endpoints = listenEndpoints(host, port);
  if (!endpoints) return std::unexpected(endpoints.error());
  std::string failure;
  for (const tcp::endpoint& ep : *endpoints) {
    error_code ec;
    if (acceptor.is_open()) acceptor.close(ec);
    acceptor.open(ep.protocol(), ec);
    if (ec) {
      failure = fmt::format("{}: socket: {}", where, utils::LowerFirst(ec.message()));
      continue;
    }
    // Every address: one IPv6 socket that takes IPv4 too.
    if (host.empty() && ep.protocol() == tcp::v6())
      acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(ep, ec);
    if (ec) {
      failure = fmt::format("{}: bind: {}", where, utils::LowerFirst(ec.message()));
      // A port in use stays in use on the next address; other faults may not.
      if (ec == asio::error::address_in_use) break;
      continue;
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      return std::unexpected(fmt::format("{}: listen: {}", where, utils::LowerFirst(ec.message())));
    return {};
  }
  return std::unexpected(failure);
}

// Descriptors this process has open now.
size_t openDescriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// The connection cap when none is set: what the descriptor limit leaves after the
// descriptors open now and a reserve for the lanes' database work.
size_t defaultConnectionCap(size_t lane_threads) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  const size_t limit = static_cast<size_t>(lim.rlim_cur);
  const size_t reserved = openDescriptors() + 2 * lane_threads + kReservedDescriptors;
  return std::max(kMinConnections, limit > reserved ? limit - reserved : 0);
}

// The CPUs this process may use (affinity mask and cgroup quota), not those of the machine.
size_t cores() { return utils::UsableCpus(); }

// The threads of each kind when the options leave them at 0. One I/O thread per CPU (up to
// 16): with the blocking work on the lanes they only parse, route and write, and more of them
// cut the wait of a ready connection. Reads are CPU work, one thread per CPU; password hashes
// leave one CPU to everything else; writes mostly wait for the writer lock, so their lane has
// room for many waiting at once without taking threads from the reads.
struct ThreadCounts {
  size_t io;
  size_t read;
  size_t write;
  size_t hash;
};
ThreadCounts threadCounts(const EngineOptions& opts) {
  const size_t cpus = cores();
  return {
      .io = opts.io_threads ? opts.io_threads : std::clamp<size_t>(cpus, 1, 16),
      .read = opts.read_threads ? opts.read_threads : std::max<size_t>(2, cpus),
      .write = opts.write_threads ? opts.write_threads : std::max<size_t>(32, 2 * cpus),
      .hash = opts.hash_threads ? opts.hash_threads : std::max<size_t>(1, cpus - 1),
  };
}

// One context per I/O thread, so the threads never contend for one scheduler lock and
// reactor.
std::vector<std::unique_ptr<asio::io_context>> ioContexts(size_t count) {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (size_t i = 0; i < count; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    // Creates the context's reactor now (its descriptors open once, at start-up) rather than
    // with its first connection.
    tcp::socket warm(*contexts.back());
  }
  return contexts;
}

// The write budget is checked continuously, not only when a new answer stalls: readers that
// stop reading together are closed as surely as one at a time. Without stalled writers a
// check is one look under the registry's lock.
void spawnWriteBudgetChecks(asio::io_context& io, Registry& registry) {
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer tick(io);
        for (;;) {
          const bool writing = registry.HasStalledWriters();
          if (writing) registry.Enforce();
          tick.expires_after(kWriteBudgetTick);
          if (std::get<0>(co_await tick.async_wait(kTuple))) co_return;
        }
      },
      asio::detached);
}

// Waits on `io` until every connection has ended or `deadline` has passed, then calls `done`.
template <typename Done>
void spawnDrain(asio::io_context& io, Registry& registry, Clock::time_point deadline, Done& done) {
  asio::co_spawn(
      io,
      [&io, &registry, deadline]() -> asio::awaitable<void> {
        asio::steady_timer poll(io);
        while (registry.Size() > 0 && Clock::now() < deadline) {
          poll.expires_after(kDrainPoll);
          co_await poll.async_wait(kTuple);
        }
      },
      [&done](const std::exception_ptr&) { done(); });
}

// Runs every context, the first on this thread, until all have stopped.
void runContexts(std::vector<std::unique_ptr<asio::io_context>>& contexts) {
  std::vector<std::thread> threads;
  threads.reserve(contexts.size() - 1);
  for (size_t i = 1; i < contexts.size(); ++i) {
    threads.emplace_back([ctx = contexts[i].get()] { ctx->run(); });
  }
  contexts.front()->run();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace http::detail

namespace http {

std::expected<void, std::string> Engine::Serve(const std::string& port) {
  using namespace detail;  // NOLINT(google-build-using-namespace): the network side's pieces
  const EngineOptions& opts = impl_->options;
  if (opts.debug) {
    utils::WriteStdout(
        fmt::format("{}Listening and serving HTTP on {}:{}\n", kDebugTag, opts.host, port));
  }
  auto fail = [&](std::string err) -> std::expected<void, std::string> {
    if (opts.debug) utils::WriteStderr(fmt::format("{}[ERROR] {}\n", kDebugTag, err));
    return std::unexpected(std::move(err));
  };

  const auto port_number = parsePort(port);
  if (!port_number) return fail(port_number.error());
  const ThreadCounts threads = threadCounts(opts);

  // Outlive the contexts and the lanes: connection frames destroyed with them at the end
  // still give back what they hold.
  BodyBudget budget(opts.body_budget_bytes);
  FairGate hash_gate(threads.hash, opts.hash_lane_per_client);
  std::unique_ptr<Registry> registry;

  std::vector<std::unique_ptr<asio::io_context>> contexts = ioContexts(threads.io);
  asio::io_context& io = *contexts.front();
  tcp::acceptor acceptor(io);
  if (auto ok = openListener(acceptor, opts.host, *port_number, port); !ok) {
    return fail(ok.error());
  }
  // The read and write lanes keep the I/O threads' priority: a lowered thread can be
  // preempted while it holds a lock (an allocator's, the writer queue) that an I/O thread or
  // another lane waits for. Hashing holds none while it computes, so it runs lowered.
  std::unique_ptr<Lanes> lanes(new Lanes{
      WorkLane(threads.read, opts.lane_queue_limit), WorkLane(threads.write, opts.lane_queue_limit),
      WorkLane(threads.hash, opts.lane_queue_limit, LanePriority::kBackground)});
  const size_t cap = opts.max_connections
                         ? opts.max_connections
                         : defaultConnectionCap(threads.read + threads.write + threads.hash);
  registry = std::make_unique<Registry>(cap, opts.write_budget_bytes, opts.write_timeout);
  ServerState state{*impl_, *lanes, budget, *registry, hash_gate};
  const std::string label = opts.host.empty() ? fmt::format("[::]:{}", *port_number)
                                              : fmt::format("{}:{}", opts.host, *port_number);
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<Guard> guards;
  guards.reserve(contexts.size());
  for (auto& c : contexts) guards.push_back(asio::make_work_guard(*c));
  auto stopAll = [&] {
    guards.clear();
    for (auto& c : contexts) c->stop();
  };
  asio::co_spawn(io, acceptLoop(acceptor, state, label, contexts), [&](const std::exception_ptr&) {
    if (!state.stopping.load()) stopAll();
  });
  spawnWriteBudgetChecks(io, *registry);

  // A stop closes the listener and the idle connections at once, then waits (on `io`) until
  // the connections in flight have ended or the stop timeout has passed.
  auto beginStop = [&] {
    if (state.stopping.exchange(true)) return;
    error_code ignored;
    acceptor.close(ignored);
    registry->CloseIdle();
    spawnDrain(io, *registry, Clock::now() + opts.stop_timeout, stopAll);
  };
  {
    const utils::MutexLock lock(impl_->stop_mu);
    if (impl_->stop_requested) return {};
    impl_->stop_hook = [&] { asio::post(io, beginStop); };
  }

  runContexts(contexts);
  {
    const utils::MutexLock lock(impl_->stop_mu);
    impl_->stop_hook = nullptr;
  }
  // Requests still running on a lane finish before their threads are joined.
  lanes.reset();
  if (state.stopping.load()) return {};
  return fail(fmt::format("accept tcp {}: serving stopped", label));
}

}  // namespace http

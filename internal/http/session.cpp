// One connection's life: reading requests under their deadlines and the body budget, running
// them where their route says, writing the answers.

// g++ 12 misreads the coroutine frame allocator of Asio's awaitables as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <boost/beast/core.hpp>
#include <optional>

#include "internal/http/deadline_impl.h"
#include "internal/http/serialise_impl.h"
#include "internal/http/session_impl.h"
#include "internal/utils/logging.h"

namespace http::detail {
namespace {

namespace beast = boost::beast;

constexpr size_t kReadChunkBytes = 16 << 10;
// After an error answer the rest of the request is read and dropped for a while, so the
// client sees the answer instead of a reset.
constexpr size_t kMaxDrainBytes = 8 << 20;
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr size_t kIdleBufferBytes = 64 << 10;
// Bodies up to this size are copied behind the head; larger ones are written from their own
// buffer, so a large answer is not held twice.
constexpr size_t kCopiedBodyBytes = 64 << 10;
constexpr size_t kTrimAfterBytes = 4 << 20;
constexpr auto kMinBudgetWait = std::chrono::milliseconds(5);
constexpr auto kMaxBudgetWait = std::chrono::milliseconds(200);

// Runs the chain where its route says: inline for handlers that never block, else on its lane.
asio::awaitable<Engine::Response> dispatch(ServerState& st, Resolved resolved, Request req) {
  WorkLane* lane =
      resolved.kind == Resolved::Kind::kMatched ? st.lanes.of(resolved.route->lane) : nullptr;
  if (lane == nullptr) co_return st.impl.run(std::move(resolved), std::move(req));
  const EngineOptions& opts = st.impl.options;
  if (resolved.route->lane != Lane::kHash || opts.hash_lane_per_client == 0) {
    co_return co_await lane->run(st.impl, std::move(resolved), std::move(req));
  }
  const std::string who = req.client_ip;
  auto waiter = std::make_shared<FairGate::Waiter>(co_await asio::this_coro::executor);
  const FairGate::Entry entry = st.hash_gate.Enter(who, waiter);
  if (entry == FairGate::Entry::kRefused) co_return st.impl.runRefused(std::move(req));
  // Gives the turn back however this frame ends, also destroyed unresumed at shutdown.
  struct Turn {
    FairGate& gate;
    const std::string& who;
    const std::shared_ptr<FairGate::Waiter>& waiter;
    bool running;
    // A lock that cannot be taken here ends the process, as it would anywhere else.
    ~Turn() {  // NOLINT(bugprone-exception-escape)
      if (running) {
        gate.Leave();
      } else {
        gate.Abandon(who, waiter);
      }
    }
  } turn{st.hash_gate, who, waiter, entry == FairGate::Entry::kGranted};
  while (!turn.running) {
    co_await waiter->timer.async_wait(kTuple);
    turn.running = st.hash_gate.Granted(*waiter);
  }
  co_return co_await lane->run(st.impl, std::move(resolved), std::move(req));
}

asio::awaitable<void> closeAfterError(tcp::socket& socket, Framer::Failure failure) {
  std::string wire = serialize(errorAnswer(failure), {.version = 11});
  auto [wec, n] = co_await asio::async_write(socket, asio::buffer(wire), kTuple);
  (void)n;
  if (wec) co_return;
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);

  // The session's context is run by one thread, so this handler never runs beside the reads
  // below; the flag keeps a late handler away from a socket that is gone.
  auto waiting = std::make_shared<bool>(true);
  asio::steady_timer timer(co_await asio::this_coro::executor, kDrainTime);
  timer.async_wait([&socket, waiting](const error_code& e) {
    if (!e && *waiting) {
      error_code ig;
      socket.cancel(ig);
    }
  });
  std::array<char, 16384> sink;
  size_t drained = 0;
  while (drained < kMaxDrainBytes) {
    auto [rec, got] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
    if (rec) break;
    drained += got;
  }
  *waiting = false;
  timer.cancel();
}

void fillPeer(const tcp::socket& socket, Request& proto) {
  error_code ec;
  const tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return;
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  proto.peer_ip = addr.to_string();
  proto.peer_port = ep.port();
}

enum class ReadOutcome { kRequest, kFailed, kClosed };

bool killedOrGone(const Conn& conn, const tcp::socket& socket) {
  return conn.killed || !socket.is_open();
}

// The latest moment at which a phase that began at `start` and has received `bytes` is still
// above the minimum rate; time spent waiting for the body budget (`paused`) is left out.
Clock::time_point rateDeadline(const EngineOptions& opts, Clock::time_point start,
                               Clock::duration paused, size_t bytes) {
  if (opts.min_rate_bytes_per_second == 0) return Clock::time_point::max();
  const auto earned = std::chrono::nanoseconds(static_cast<int64_t>(
      static_cast<double>(bytes) * 1e9 / static_cast<double>(opts.min_rate_bytes_per_second)));
  return start + paused +
         std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(earned),
                                   opts.min_rate_grace);
}

// The moments and byte counts of one request's read that its deadlines are set from.
struct ReadTimes {
  Clock::time_point idle_start;
  std::optional<Clock::time_point> head_start;
  Clock::time_point body_start{};
  Clock::time_point last_progress{};
  Clock::duration paused{};  // waiting for the body budget
  size_t head_bytes = 0;
  size_t body_bytes = 0;
};

// When the next read must have completed: the idle timeout between requests, then the head
// deadline, then the body's, each also bounded by the minimum rate.
Clock::time_point readDeadline(const EngineOptions& opts, Framer::State state, const ReadTimes& t) {
  if (!t.head_start) return t.idle_start + opts.idle_timeout;
  if (state == Framer::State::kHead) {
    return std::min(*t.head_start + opts.head_timeout,
                    rateDeadline(opts, *t.head_start, {}, t.head_bytes));
  }
  return std::min(t.last_progress + opts.body_timeout,
                  rateDeadline(opts, t.body_start, t.paused, t.body_bytes));
}

// Reads one request into `framer`, with the idle, head and body deadlines, the minimum rate
// and the body budget. kClosed covers the peer going away, a deadline passing and a stop
// while no request has begun: no answer.
asio::awaitable<ReadOutcome> readRequest(tcp::socket& socket, beast::flat_buffer& buffer,
                                         Framer& framer, BodyGrant& grant, ServerState& st,
                                         Conn& conn) {
  const EngineOptions& opts = st.impl.options;
  SocketDeadline deadline(co_await asio::this_coro::executor, socket);
  ReadTimes t{.idle_start = Clock::now(), .head_start = std::nullopt, .head_bytes = buffer.size()};
  auto budget_wait = kMinBudgetWait;
  asio::steady_timer wait_timer(co_await asio::this_coro::executor);
  for (;;) {
    if (buffer.size() > 0) {
      if (!t.head_start) {
        t.head_start = Clock::now();
        conn.idle.store(false);
      }
      const bool in_head = framer.state() == Framer::State::kHead;
      const auto data = buffer.data();
      const size_t used = framer.Feed(
          std::string_view(static_cast<const char*>(data.data()), data.size()), grant.room());
      buffer.consume(used);
      if (framer.state() == Framer::State::kFailed) co_return ReadOutcome::kFailed;
      if (in_head && framer.state() != Framer::State::kHead) {
        t.last_progress = t.body_start = Clock::now();
        if (framer.state() == Framer::State::kBody && framer.request().version >= 11 &&
            detail::EqualsIgnoreCase(framer.Expect(), "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [cec, cn] = co_await asio::async_write(socket, asio::buffer(kContinue), kTuple);
          (void)cn;
          if (cec) co_return ReadOutcome::kClosed;
        }
      }
      if (framer.state() == Framer::State::kDone) co_return ReadOutcome::kRequest;
      if (framer.RoomWanted() > 0) {
        if (grant.GrowTo(framer.RoomWanted())) {
          budget_wait = kMinBudgetWait;
          continue;
        }
        // Other bodies hold the budget: leave this connection unread (TCP pushes back on the
        // client) and look again shortly. The wait does not count against the client's rate,
        // but it is no progress either: bodies that all wait for one another are closed after
        // the body timeout, which frees the budget for the others.
        if (Clock::now() >= t.last_progress + opts.body_timeout || killedOrGone(conn, socket)) {
          co_return ReadOutcome::kClosed;
        }
        const auto before = Clock::now();
        wait_timer.expires_after(budget_wait);
        co_await wait_timer.async_wait(kTuple);
        t.paused += Clock::now() - before;
        budget_wait = std::min<std::chrono::milliseconds>(budget_wait * 2, kMaxBudgetWait);
        continue;
      }
      if (used > 0 && framer.state() != Framer::State::kHead) t.last_progress = Clock::now();
    }

    const size_t room = buffer.max_size() - buffer.size();
    if (room == 0) co_return ReadOutcome::kFailed;  // the framer decides well before this
    // Between requests: a stop closes the connection, and so does a long silence.
    if (!t.head_start && st.stopping.load()) co_return ReadOutcome::kClosed;
    deadline.Arm(readDeadline(opts, framer.state(), t));
    auto [rec, got] =
        co_await socket.async_read_some(buffer.prepare(std::min(room, kReadChunkBytes)), kTuple);
    deadline.Disarm();
    if (rec) co_return ReadOutcome::kClosed;
    buffer.commit(got);
    conn.last_activity.store(nowNanos(), std::memory_order_relaxed);
    if (framer.state() == Framer::State::kHead) {
      t.head_bytes += got;
    } else {
      t.body_bytes += got;
    }
  }
}

// Writes the head and then the body (one vectored write while the socket takes it all),
// closing the connection when a write makes no progress for the write timeout. An answer
// the reader does not take at once is counted in the write budget.
asio::awaitable<bool> writeAnswer(tcp::socket& socket, std::string_view head, std::string_view body,
                                  ServerState& st, const std::shared_ptr<Conn>& conn) {
  const size_t total = head.size() + body.size();
  auto rest = [&](size_t done) {
    std::array<asio::const_buffer, 2> bufs{
        asio::buffer(head.substr(std::min(done, head.size()))),
        asio::buffer(body.substr(done > head.size() ? done - head.size() : 0))};
    return bufs;
  };
  // Most answers fit in the socket's buffer: one non-blocking write, no timer.
  error_code ec;
  size_t done = socket.write_some(rest(0), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
  if (done == total) co_return true;

  conn->written.store(done, std::memory_order_relaxed);
  conn->acked.store(0, std::memory_order_relaxed);
  conn->write_started.store(nowNanos(), std::memory_order_relaxed);
  st.registry.BeginStalledWrite(conn, total);
  struct Stalled {
    Registry& registry;
    Conn& conn;
    ~Stalled() { registry.EndStalledWrite(conn); }
  } stalled{st.registry, *conn};
  SocketDeadline deadline(co_await asio::this_coro::executor, socket);
  while (done < total) {
    deadline.Arm(Clock::now() + st.impl.options.write_timeout);
    auto [wec, n] = co_await socket.async_write_some(rest(done), kTuple);
    deadline.Disarm();
    if (wec) co_return false;
    done += n;
    conn->written.store(done, std::memory_order_relaxed);
    conn->last_activity.store(nowNanos(), std::memory_order_relaxed);
  }
  co_return true;
}

// Sets the options every connection's socket gets and reads the peer's address into `peer`.
void setUpSocket(tcp::socket& socket, Request& peer) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.non_blocking(true, ec);
  fillPeer(socket, peer);
}

// HTTP/1.1 requires exactly one Host header; 1.0 clients may leave it out. Also parses the
// target into the path and query.
bool wellFormed(Request& req) {
  const auto hosts = std::count_if(req.headers.begin(), req.headers.end(), [](const auto& h) {
    return detail::EqualsIgnoreCase(h.first, "Host");
  });
  return !(hosts > 1 || (hosts == 0 && req.version == 11) || !detail::ParseTarget(req));
}

// Frees a written answer. Building a large answer leaves free memory scattered in the heap;
// give it back, so a burst of large pages does not keep the resident size up after it
// (glibc's allocator; with jemalloc a no-op, its dirty pages go back after a second by its
// own decay).
void release(Engine::Response resp) {
  const bool large = resp.body.size() >= kTrimAfterBytes;
  resp = Engine::Response();
  if (large) malloc_trim(0);
}

asio::awaitable<void> session(tcp::socket socket, ServerState& st, std::shared_ptr<Conn> conn) {
  // Registered by the accept loop; leaves the registry however the session ends.
  struct Registered {
    Registry& registry;
    Conn& conn;
    ~Registered() {
      conn.socket = nullptr;
      registry.Remove(conn);
    }
  } registered{st.registry, *conn};
  if (conn->killed) co_return;
  conn->socket = &socket;

  error_code ec;
  Request peer;
  setUpSocket(socket, peer);

  const size_t max_pending =
      Framer(st.impl.options.max_header_bytes, st.impl.options.max_body_bytes).MaxPendingBytes();
  beast::flat_buffer buffer(max_pending + kReadChunkBytes);
  for (;;) {
    Framer framer(st.impl.options.max_header_bytes, st.impl.options.max_body_bytes);
    BodyGrant grant(st.budget);
    conn->idle.store(buffer.size() == 0);
    const ReadOutcome outcome = co_await readRequest(socket, buffer, framer, grant, st, *conn);
    if (outcome == ReadOutcome::kFailed) {
      co_await closeAfterError(socket, framer.failure());
      break;
    }
    if (outcome == ReadOutcome::kClosed) break;

    Request req = std::move(framer.request());
    const unsigned version = req.version;
    req.peer_ip = peer.peer_ip;
    req.peer_port = peer.peer_port;
    if (!wellFormed(req)) {
      co_await closeAfterError(socket, Framer::Failure::kBadRequest);
      break;
    }
    const bool head_request = req.method == "HEAD";

    st.impl.resolveClient(req);
    Resolved resolved = st.impl.resolve(req);
    Engine::Response resp;
    if (!framer.Expect().empty() && !detail::EqualsIgnoreCase(framer.Expect(), "100-continue")) {
      // An expectation this server cannot meet; the body was read, so the connection stays.
      resp.status = 417;
    } else {
      conn->busy.store(true);
      resp = co_await dispatch(st, std::move(resolved), std::move(req));
      conn->busy.store(false);
    }

    // During a stop every answer is the connection's last.
    const bool keep_alive = framer.KeepAlive() && !st.stopping.load();
    // A large body is written from where the handler left it rather than copied.
    const bool body_apart = resp.body.size() > kCopiedBodyBytes;
    const std::string head = serialize(resp, {.version = version,
                                              .keep_alive = keep_alive,
                                              .head_request = head_request,
                                              .body_apart = body_apart});
    std::string_view body;
    if (body_apart && !head_request && bodyAllowed(resp.status)) body = resp.body;
    const bool written = co_await writeAnswer(socket, head, body, st, conn);
    release(std::move(resp));
    if (!written || !keep_alive) break;
    // An idle keep-alive connection should not hold on to the space of a large request.
    if (buffer.size() == 0 && buffer.capacity() > kIdleBufferBytes) buffer.shrink_to_fit();
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

}  // namespace

asio::awaitable<void> sessionGuarded(tcp::socket socket, ServerState& st,
                                     std::shared_ptr<Conn> conn) {
  try {
    co_await session(std::move(socket), st, std::move(conn));
  } catch (const std::exception& e) {
    utils::LogStderr(fmt::format("connection error: {}", e.what()));
  } catch (...) {
    utils::LogStderr("connection error: unknown exception");
  }
}

}  // namespace http::detail

// The network side of the engine: listener, connections, parsing and writing answers.

// g++ 12 misreads the coroutine frame allocator of Asio's awaitables as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <malloc.h>
#include <netdb.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#include "internal/http/engine.h"
#include "internal/http/engine_impl.h"
#include "internal/http/framing.h"
#include "internal/json/writer.h"
#include "internal/utils/cpus.h"
#include "internal/utils/logging.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// After an error answer the rest of the request is read and dropped for a while, so the
// client sees the answer instead of a reset.
constexpr size_t kMaxDrainBytes = 8 << 20;
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr size_t kIdleBufferBytes = 64 << 10;
constexpr auto kMinAcceptBackoff = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptBackoff = std::chrono::seconds(1);
constexpr size_t kReadChunkBytes = 16 << 10;
constexpr auto kMinBudgetWait = std::chrono::milliseconds(5);
constexpr auto kMaxBudgetWait = std::chrono::milliseconds(200);
using Clock = std::chrono::steady_clock;
using Framer = detail::RequestFramer;

// Memory of the request bodies being read, shared by every connection.
class BodyBudget {
 public:
  explicit BodyBudget(size_t limit) : limit_(limit) {}
  // Always grants when nothing is held, so one body larger than the budget still goes through.
  bool TryTake(size_t n) {
    size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (used != 0 && (used > limit_ || n > limit_ - used)) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// What one request holds of the budget; returned when the request is done.
class BodyGrant {
 public:
  explicit BodyGrant(BodyBudget& budget) : budget_(budget) {}
  ~BodyGrant() { budget_.Give(held_); }
  BodyGrant(const BodyGrant&) = delete;
  BodyGrant& operator=(const BodyGrant&) = delete;
  size_t held() const { return held_; }
  bool GrowTo(size_t total) {
    if (total <= held_) return true;
    if (!budget_.TryTake(total - held_)) return false;
    held_ = total;
    return true;
  }

 private:
  BodyBudget& budget_;
  size_t held_ = 0;
};

// Cancels the socket's pending read when a deadline passes. Each arming gets a number, so a
// timer that fired just as its read completed cannot cancel a later read.
class ReadDeadline {
 public:
  ReadDeadline(const asio::any_io_executor& executor, tcp::socket& socket)
      : timer_(executor), socket_(socket) {}
  ~ReadDeadline() { ++*generation_; }
  ReadDeadline(const ReadDeadline&) = delete;
  ReadDeadline& operator=(const ReadDeadline&) = delete;

  void Arm(Clock::time_point when) {
    const uint64_t mine = ++*generation_;
    timer_.expires_at(when);
    timer_.async_wait([this, generation = generation_, mine](const error_code& ec) {
      if (ec || *generation != mine) return;
      error_code ignored;
      socket_.cancel(ignored);
    });
  }
  void Disarm() {
    ++*generation_;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  tcp::socket& socket_;
  std::shared_ptr<uint64_t> generation_ = std::make_shared<uint64_t>(0);
};

// The threads and queue of one lane. A connection has at most one request in a lane; when
// every thread is busy and `limit` requests are already waiting, further connections hold
// back until one leaves.
class WorkLane {
 public:
  WorkLane(size_t threads, size_t limit)
      : ctx_(static_cast<int>(threads)),
        guard_(asio::make_work_guard(ctx_)),
        capacity_(threads + limit) {
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  WorkLane(const WorkLane&) = delete;
  WorkLane& operator=(const WorkLane&) = delete;
  ~WorkLane() {
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }

  // Runs the chain on this lane; the coroutine resumes on the connection's executor afterwards.
  asio::awaitable<Engine::Response> run(const Engine::Impl& impl, Resolved resolved, Request req) {
    if (!tryEnter()) {
      asio::steady_timer wait(co_await asio::this_coro::executor);
      do {
        wait.expires_after(std::chrono::milliseconds(1));
        co_await wait.async_wait(kTuple);
      } while (!tryEnter());
    }
    // Shared, so a connection's frame destroyed after the lane (at shutdown) still counts.
    struct Leave {
      std::shared_ptr<std::atomic<size_t>> n;
      ~Leave() { n->fetch_sub(1, std::memory_order_relaxed); }
    } leave{pending_};
    co_return co_await asio::co_spawn(
        ctx_,
        [&]() -> asio::awaitable<Engine::Response> {
          co_return impl.run(std::move(resolved), std::move(req));
        },
        asio::use_awaitable);
  }

 private:
  bool tryEnter() {
    if (pending_->fetch_add(1, std::memory_order_relaxed) < capacity_) return true;
    pending_->fetch_sub(1, std::memory_order_relaxed);
    return false;
  }

  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  // Requests running or waiting in the lane.
  std::shared_ptr<std::atomic<size_t>> pending_ = std::make_shared<std::atomic<size_t>>(0);
  const size_t capacity_;
};

struct Lanes {
  WorkLane read;
  WorkLane write;
  WorkLane hash;

  WorkLane* of(Lane lane) {
    switch (lane) {
      case Lane::kRead:
        return &read;
      case Lane::kWrite:
        return &write;
      case Lane::kHash:
        return &hash;
      case Lane::kInline:
        break;
    }
    return nullptr;
  }
};

struct ServerState {
  const Engine::Impl& impl;
  Lanes& lanes;
  BodyBudget& budget;
};

// Runs the chain where its route says: inline for handlers that never block, else on its lane.
asio::awaitable<Engine::Response> dispatch(ServerState& st, Resolved resolved, Request req) {
  WorkLane* lane =
      resolved.kind == Resolved::Kind::kMatched ? st.lanes.of(resolved.route->lane) : nullptr;
  if (lane == nullptr) co_return st.impl.run(std::move(resolved), std::move(req));
  co_return co_await lane->run(st.impl, std::move(resolved), std::move(req));
}

// "Sun, 06 Nov 1994 08:49:37 GMT", formatted once per second per thread.
const std::string& httpDate() {
  thread_local std::time_t cached_second = 0;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second || cached.empty()) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    const size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cached_second = now;
  }
  return cached;
}

bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

bool safeHeaderValue(std::string_view v) {
  return v.find_first_of("\r\n") == std::string_view::npos;
}

// Head and body in one buffer, so the answer leaves in one write.
std::string serialize(const Engine::Response& resp, unsigned version, bool keep_alive,
                      bool head_request) {
  std::string reason(bhttp::obsolete_reason(static_cast<bhttp::status>(resp.status)));
  if (reason == "<unknown-status>") reason.clear();
  const bool with_body = bodyAllowed(resp.status);

  std::string out;
  out.reserve(160 + resp.body.size() + resp.headers.size() * 48);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += fmt::format("{:03d} ", resp.status);
  out += reason;
  out += "\r\n";
  for (const auto& [name, value] : resp.headers) {
    if (detail::EqualsIgnoreCase(name, "Content-Length") ||
        detail::EqualsIgnoreCase(name, "Connection") ||
        detail::EqualsIgnoreCase(name, "Transfer-Encoding") || !safeHeaderValue(value) ||
        !safeHeaderValue(name)) {
      continue;
    }
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (with_body) {
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", resp.body.size());
  }
  out += "Date: ";
  out += httpDate();
  out += "\r\n";
  if (!keep_alive && version != 10) out += "Connection: close\r\n";
  if (keep_alive && version == 10) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  if (with_body && !head_request) out += resp.body;
  return out;
}

Engine::Response errorAnswer(Framer::Failure failure) {
  Engine::Response resp;
  switch (failure) {
    case Framer::Failure::kBodyTooLarge: {
      resp.status = 413;
      std::string body = "{\"error\":";
      json::AppendString(body, "request body too large");
      body += '}';
      resp.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
      resp.body = std::move(body);
      break;
    }
    case Framer::Failure::kHeadTooLarge:
      resp.status = 431;
      resp.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      resp.body = "431 Request Header Fields Too Large";
      break;
    case Framer::Failure::kNotImplemented:
      resp.status = 501;
      break;
    case Framer::Failure::kNone:
    case Framer::Failure::kBadRequest:
      resp.status = 400;
      resp.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      resp.body = "400 Bad Request";
      break;
  }
  return resp;
}

asio::awaitable<void> closeAfterError(tcp::socket& socket, Framer::Failure failure) {
  std::string wire = serialize(errorAnswer(failure), 11, false, false);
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

// Reads one request into `framer`, with the head deadline, the body's progress deadline and
// the body budget. kClosed covers the peer going away and a deadline passing: no answer.
asio::awaitable<ReadOutcome> readRequest(tcp::socket& socket, beast::flat_buffer& buffer,
                                         Framer& framer, BodyGrant& grant, ServerState& st) {
  const EngineOptions& opts = st.impl.options;
  ReadDeadline deadline(co_await asio::this_coro::executor, socket);
  std::optional<Clock::time_point> head_start;
  Clock::time_point last_progress{};
  auto budget_wait = kMinBudgetWait;
  asio::steady_timer wait_timer(co_await asio::this_coro::executor);
  for (;;) {
    if (buffer.size() > 0) {
      if (!head_start) head_start = Clock::now();
      const bool in_head = framer.state() == Framer::State::kHead;
      const auto data = buffer.data();
      const size_t used = framer.Feed(
          std::string_view(static_cast<const char*>(data.data()), data.size()), grant.held());
      buffer.consume(used);
      if (framer.state() == Framer::State::kFailed) co_return ReadOutcome::kFailed;
      if (in_head && framer.state() != Framer::State::kHead) {
        last_progress = Clock::now();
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
        // client) and look again shortly. The wait is ours, not the client's stall.
        wait_timer.expires_after(budget_wait);
        co_await wait_timer.async_wait(kTuple);
        budget_wait = std::min<std::chrono::milliseconds>(budget_wait * 2, kMaxBudgetWait);
        last_progress = Clock::now();
        continue;
      }
      if (used > 0 && framer.state() != Framer::State::kHead) last_progress = Clock::now();
    }

    const size_t room = buffer.max_size() - buffer.size();
    if (room == 0) co_return ReadOutcome::kFailed;  // the framer decides well before this
    if (framer.state() == Framer::State::kHead) {
      if (head_start) deadline.Arm(*head_start + opts.head_timeout);
    } else {
      deadline.Arm(last_progress + opts.body_timeout);
    }
    auto [rec, got] =
        co_await socket.async_read_some(buffer.prepare(std::min(room, kReadChunkBytes)), kTuple);
    deadline.Disarm();
    if (rec) co_return ReadOutcome::kClosed;
    buffer.commit(got);
  }
}

asio::awaitable<void> session(tcp::socket socket, ServerState& st) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  Request peer;
  fillPeer(socket, peer);

  const size_t max_pending =
      Framer(st.impl.options.max_header_bytes, st.impl.options.max_body_bytes).MaxPendingBytes();
  beast::flat_buffer buffer(max_pending + kReadChunkBytes);
  for (;;) {
    Framer framer(st.impl.options.max_header_bytes, st.impl.options.max_body_bytes);
    BodyGrant grant(st.budget);
    const ReadOutcome outcome = co_await readRequest(socket, buffer, framer, grant, st);
    if (outcome == ReadOutcome::kFailed) {
      co_await closeAfterError(socket, framer.failure());
      break;
    }
    if (outcome == ReadOutcome::kClosed) break;

    const bool keep_alive = framer.KeepAlive();
    Request req = std::move(framer.request());
    const unsigned version = req.version;
    req.peer_ip = peer.peer_ip;
    req.peer_port = peer.peer_port;
    // HTTP/1.1 requires exactly one Host header; 1.0 clients may leave it out.
    const auto hosts = std::count_if(req.headers.begin(), req.headers.end(), [](const auto& h) {
      return detail::EqualsIgnoreCase(h.first, "Host");
    });
    if (hosts > 1 || (hosts == 0 && version == 11) || !detail::ParseTarget(req)) {
      co_await closeAfterError(socket, Framer::Failure::kBadRequest);
      break;
    }
    const bool head_request = req.method == "HEAD";

    Resolved resolved = st.impl.resolve(req);
    Engine::Response resp;
    if (!framer.Expect().empty() && !detail::EqualsIgnoreCase(framer.Expect(), "100-continue")) {
      // An expectation this server cannot meet; the body was read, so the connection stays.
      resp.status = 417;
    } else {
      resp = co_await dispatch(st, std::move(resolved), std::move(req));
    }

    const std::string wire = serialize(resp, version, keep_alive, head_request);
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(wire), kTuple);
    (void)wn;
    if (wec || !keep_alive) break;
    // An idle keep-alive connection should not hold on to the space of a large request.
    if (buffer.size() == 0 && buffer.capacity() > kIdleBufferBytes) buffer.shrink_to_fit();
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

asio::awaitable<void> sessionGuarded(tcp::socket socket, ServerState& st) {
  try {
    co_await session(std::move(socket), st);
  } catch (const std::exception& e) {
    utils::LogStderr(fmt::format("connection error: {}", e.what()));
  } catch (...) {
    utils::LogStderr("connection error: unknown exception");
  }
}

// Connections are spread over the I/O contexts round-robin; each context is run by one
// thread, so a connection's reads, writes and timers never overlap and need no strand.
asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, ServerState& st, std::string label,
                                 std::vector<std::unique_ptr<asio::io_context>>& contexts) {
  auto backoff = std::chrono::milliseconds(0);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  size_t next = 0;
  for (;;) {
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
    asio::co_spawn(executor, sessionGuarded(std::move(socket), st), asio::detached);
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
void raiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

std::expected<void, std::string> openListener(tcp::acceptor& acceptor, uint16_t port,
                                              const std::string& port_text) {
  const std::string where = fmt::format("listen tcp :{}", port_text);
  error_code ec;
  bool v6 = true;
  acceptor.open(tcp::v6(), ec);
  if (ec) {
    v6 = false;
    acceptor.open(tcp::v4(), ec);
  }
  if (ec)
    return std::unexpected(fmt::format("{}: socket: {}", where, utils::LowerFirst(ec.message())));
  if (v6) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  const tcp::endpoint ep = v6 ? tcp::endpoint(asio::ip::address_v6::any(), port)
                              : tcp::endpoint(asio::ip::address_v4::any(), port);
  acceptor.bind(ep, ec);
  if (ec)
    return std::unexpected(fmt::format("{}: bind: {}", where, utils::LowerFirst(ec.message())));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return std::unexpected(fmt::format("{}: listen: {}", where, utils::LowerFirst(ec.message())));
  return {};
}

// The CPUs this process may use (affinity mask and cgroup quota), not those of the machine.
size_t cores() { return utils::UsableCpus(); }

}  // namespace

std::string Engine::Serve(const std::string& port) {
  const EngineOptions& opts = impl_->options;
  if (opts.debug) {
    utils::WriteStdout(fmt::format("{}Listening and serving HTTP on :{}\n", kDebugTag, port));
  }
  auto fail = [&](std::string err) {
    if (opts.debug) utils::WriteStderr(fmt::format("{}[ERROR] {}\n", kDebugTag, err));
    return err;
  };

  const auto port_number = parsePort(port);
  if (!port_number) return fail(port_number.error());

  // One I/O thread per CPU (up to 16): with the blocking work on the lanes they only parse,
  // route and write, and more of them cut the wait of a ready connection. Reads and password
  // hashes are CPU work, one thread per CPU each; writes mostly wait for the writer lock, so
  // their lane has room for many waiting at once without taking threads from the reads.
  const size_t cpus = cores();
  const size_t io_threads = opts.io_threads ? opts.io_threads : std::clamp<size_t>(cpus, 1, 16);
  const size_t read_threads = opts.read_threads ? opts.read_threads : std::max<size_t>(2, cpus);
  const size_t write_threads =
      opts.write_threads ? opts.write_threads : std::max<size_t>(32, 2 * cpus);
  const size_t hash_threads = opts.hash_threads ? opts.hash_threads : cpus;

  // One context per I/O thread, so the threads never contend for one scheduler lock and
  // reactor.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (size_t i = 0; i < io_threads; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    // Creates the context's reactor now (its descriptors open once, at start-up) rather than
    // with its first connection.
    tcp::socket warm(*contexts.back());
  }
  asio::io_context& io = *contexts.front();
  tcp::acceptor acceptor(io);
  if (auto ok = openListener(acceptor, *port_number, port); !ok) return fail(ok.error());
  raiseFileLimit();

  // Every thread that allocates would otherwise get a malloc arena of its own; with dozens
  // of workers the freed memory held in those arenas keeps the resident size climbing.
  mallopt(M_ARENA_MAX, static_cast<int>(std::clamp<size_t>(cpus / 4, 2, 4)));
  // The lanes' threads keep the I/O threads' priority: a lowered thread can be preempted
  // while it holds a malloc arena lock that an I/O thread is waiting for.
  Lanes lanes{WorkLane(read_threads, opts.lane_queue_limit),
              WorkLane(write_threads, opts.lane_queue_limit),
              WorkLane(hash_threads, opts.lane_queue_limit)};
  BodyBudget budget(opts.body_budget_bytes);
  ServerState state{*impl_, lanes, budget};
  const std::string label = fmt::format("[::]:{}", *port_number);
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<Guard> guards;
  for (auto& c : contexts) guards.push_back(asio::make_work_guard(*c));
  asio::co_spawn(io, acceptLoop(acceptor, state, label, contexts), [&](std::exception_ptr) {
    guards.clear();
    for (auto& c : contexts) c->stop();
  });

  std::vector<std::thread> threads;
  threads.reserve(io_threads - 1);
  for (size_t i = 1; i < io_threads; ++i) {
    threads.emplace_back([ctx = contexts[i].get()] { ctx->run(); });
  }
  io.run();
  for (auto& t : threads) t.join();
  return fail(fmt::format("accept tcp {}: serving stopped", label));
}

}  // namespace http

#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/context.h"
#include "internal/http/lane.h"

namespace http {

struct EngineOptions {
  bool debug = false;  // debug-mode lines on standard output
  // Thread counts; 0 sizes them from the CPUs the process may use.
  size_t io_threads = 0;
  size_t read_threads = 0;
  size_t write_threads = 0;
  size_t hash_threads = 0;
  size_t lane_queue_limit = 1024;      // requests waiting in one lane before connections hold back
  size_t max_body_bytes = 1 << 20;     // larger bodies answer 413
  size_t max_header_bytes = 64 << 10;  // larger heads answer 431
  // A head still incomplete this long after its first byte, or a body that makes no progress
  // for this long, closes the connection. An idle connection between requests has no limit.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
  // Request bodies being read, all connections together, counted by the memory they hold
  // (the first 16 KiB of each body are not counted). A connection that would go past it waits
  // in turn; one that waits longer than `body_timeout` is closed.
  size_t body_budget_bytes = size_t{256} << 20;

  // A keep-alive connection that starts no request this long (also after connecting) closes.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};
  // Heads and bodies must arrive at this average rate, counted from their first byte, once
  // `min_rate_grace` has passed (time spent waiting for the body budget is left out); slower
  // senders are closed. 0 turns the rule off.
  size_t min_rate_bytes_per_second = 240;
  std::chrono::milliseconds min_rate_grace{std::chrono::seconds(20)};
  // A write of an answer that makes no progress for this long closes the connection.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  // Answers that slow readers have not taken yet, all connections together. Going past it
  // never refuses an answer: the stalled writers that made the least progress are closed.
  size_t write_budget_bytes = size_t{256} << 20;
  // Open connections; a new one beyond this closes the idlest. 0: the descriptor limit less
  // a reserve for the database and the engine's own descriptors.
  size_t max_connections = 0;
  // After `Stop`: how long requests in flight may take before the engine stops anyway.
  std::chrono::milliseconds stop_timeout{std::chrono::seconds(10)};
  // The hashing lane takes its requests in turn between client addresses, so one client with
  // thousands of queued password checks delays another by one check per address at most.
  // One address may have this many requests waiting; more answer 429 at once. 0: no bound.
  size_t hash_lane_per_client = 256;
  // The client address of a request, resolved once per request before its route runs and
  // kept in Request::client_ip (for that bound, the request log and anything else that
  // tells clients apart); unset: the connection's peer address. Called from every I/O
  // thread at once, so it must be safe to share.
  std::function<std::string(const Request&)> client_address;
  // Address to listen on (an IP address or a name); empty: every local address.
  std::string host;
};

class Engine;

// A set of routes sharing a path prefix and middleware.
class RouterGroup {
 public:
  RouterGroup Group(std::string_view relative_path, std::vector<HandlerFunc> middleware = {});
  void Use(HandlerFunc middleware);
  void Handle(std::string_view method, std::string_view relative_path, HandlerFunc handler,
              std::string name, Lane lane = Lane::kRead);
  // `blocking` false runs the handler on the I/O thread (only for handlers that never block).
  void Handle(std::string_view method, std::string_view relative_path, HandlerFunc handler,
              std::string name, bool blocking) {
    Handle(method, relative_path, std::move(handler), std::move(name),
           blocking ? Lane::kRead : Lane::kInline);
  }
  void GET(std::string_view path, HandlerFunc h, std::string name, bool blocking) {
    Handle("GET", path, std::move(h), std::move(name), blocking);
  }
  void GET(std::string_view path, HandlerFunc h, std::string name, Lane lane = Lane::kRead) {
    Handle("GET", path, std::move(h), std::move(name), lane);
  }
  void POST(std::string_view path, HandlerFunc h, std::string name, Lane lane = Lane::kWrite) {
    Handle("POST", path, std::move(h), std::move(name), lane);
  }
  void PUT(std::string_view path, HandlerFunc h, std::string name, Lane lane = Lane::kWrite) {
    Handle("PUT", path, std::move(h), std::move(name), lane);
  }
  void DELETE(std::string_view path, HandlerFunc h, std::string name, Lane lane = Lane::kWrite) {
    Handle("DELETE", path, std::move(h), std::move(name), lane);
  }

 private:
  friend class Engine;
  RouterGroup(Engine* engine, std::string prefix, std::vector<HandlerFunc> middleware)
      : engine_(engine), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}

  Engine* engine_;
  std::string prefix_;
  std::vector<HandlerFunc> middleware_;
};

class Engine {
 public:
  explicit Engine(const EngineOptions& options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Global middleware: runs for every matched and unmatched request, in order.
  void Use(HandlerFunc middleware);
  RouterGroup Group(std::string_view path, std::vector<HandlerFunc> middleware = {});
  RouterGroup& Root();

  // Listens on `host` (every local address when empty) at `port` (text, unchecked) and
  // serves until the listener fails or `Stop` is called. Returns normally after a stop, once
  // the requests in flight have finished (or `stop_timeout` has passed) and every engine
  // thread has ended; otherwise the error text that ended serving.
  [[nodiscard]] std::expected<void, std::string> Serve(const std::string& port);
  // Stops serving: no new connections, idle ones closed, requests in flight finish and their
  // connections close. Safe from any thread, also before `Serve` (which then returns at once).
  void Stop();

  // Handles one request without a network (tests, fuzzing), as a connection would after
  // reading it: the status, headers and body of its answer (400 for a target that does not
  // parse).
  struct Response {
    int status = 0;
    HeaderList headers;
    std::string body;
  };
  Response HandleForTest(Request request);

  struct Impl;

 private:
  friend class RouterGroup;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http

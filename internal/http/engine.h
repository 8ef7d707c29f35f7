#pragma once

#include <chrono>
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
  // Request bodies being read, all connections together; a connection that would go past it
  // is not read until others finish.
  size_t body_budget_bytes = size_t{256} << 20;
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
  explicit Engine(EngineOptions options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Global middleware: runs for every matched and unmatched request, in order.
  void Use(HandlerFunc middleware);
  RouterGroup Group(std::string_view path, std::vector<HandlerFunc> middleware = {});
  RouterGroup& Root();

  // Listens on every local address at `port` (text, unchecked) and serves until the
  // listener fails. Returns the error text that ended serving.
  std::string Serve(const std::string& port);

  // Handles one parsed request without a network (tests, fuzzing). Returns the
  // context after the chain ran, or the redirect.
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

#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/http/engine.h"
#include "internal/http/router.h"
#include "internal/utils/thread_annotations.h"

namespace http {

// What routing decided for one request.
struct Resolved {
  enum class Kind { kMatched, kRedirect, kUnmatched };
  Kind kind = Kind::kUnmatched;
  const detail::Route* route = nullptr;
  detail::Params params;
  Engine::Response redirect;
};

struct Engine::Impl {
  explicit Impl(EngineOptions opts) : options(std::move(opts)) {}

  void addRoute(std::string_view method, std::string path, std::vector<HandlerFunc> group_chain,
                HandlerFunc handler, std::string name, Lane lane);
  // Routing only; cheap enough for the I/O thread.
  Resolved resolve(const Request& req) const;
  // Sets `req.client_ip` by `options.client_address`.
  void resolveClient(Request& req) const {
    req.client_ip = options.client_address ? options.client_address(req) : req.peer_ip;
  }
  // Runs the chain of a matched or unmatched request (or returns the redirect).
  Engine::Response run(Resolved resolved, Request req) const;

  // The global steps and a final answer of 429 "too many requests" (a full lane for this
  // client), so the refusal is logged and carries the CORS headers like any answer.
  Engine::Response runRefused(Request req) const;

  EngineOptions options;
  std::vector<HandlerFunc> global;
  std::shared_ptr<const std::vector<HandlerFunc>> unmatched_chain =
      std::make_shared<const std::vector<HandlerFunc>>();
  std::vector<std::unique_ptr<detail::Route>> routes;
  std::map<std::string, detail::RouteTree, std::less<>> trees;
  std::unique_ptr<RouterGroup> root;

  // Stop requests reach a running server through `stop_hook`.
  utils::Mutex stop_mu;
  bool stop_requested WF_GUARDED_BY(stop_mu) = false;
  std::function<void()> stop_hook WF_GUARDED_BY(stop_mu);  // set while serving
};

// Both answer lines of debug mode share this tag.
inline constexpr std::string_view kDebugTag = "[WREN-debug] ";

}  // namespace http

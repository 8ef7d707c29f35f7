#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/http/engine.h"
#include "internal/http/router.h"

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
  explicit Impl(EngineOptions opts) : options(opts) {}

  void addRoute(std::string_view method, std::string path, std::vector<HandlerFunc> group_chain,
                HandlerFunc handler, std::string name, Lane lane);
  // Routing only; cheap enough for the I/O thread.
  Resolved resolve(const Request& req) const;
  // Runs the chain of a matched or unmatched request (or returns the redirect).
  Engine::Response run(Resolved resolved, Request req) const;

  EngineOptions options;
  std::vector<HandlerFunc> global;
  std::shared_ptr<const std::vector<HandlerFunc>> unmatched_chain =
      std::make_shared<const std::vector<HandlerFunc>>();
  std::vector<std::unique_ptr<detail::Route>> routes;
  std::map<std::string, detail::RouteTree, std::less<>> trees;
  std::unique_ptr<RouterGroup> root;
};

// Both answer lines of debug mode share this tag.
inline constexpr std::string_view kDebugTag = "[WREN-debug] ";

}  // namespace http

/*
 * Registers routes with their middleware and turns a parsed request into a response. addRoute
 * builds the full chain of a route once, engine middleware first, then group middleware, then the
 * handler, and files the route in the tree of its method. Serving takes two steps: resolve picks a
 * route, a redirect or nothing without running any handler, and run drives the chosen chain
 * through a Context and collects the answer. runRefused skips the routes and answers 429 behind
 * the engine middleware. Middleware must be added before the routes it should cover, as later
 * additions do not reach chains already built.
 */
#include "internal/http/engine.h"

#include <fmt/format.h>

#include "internal/http/engine_impl.h"
#include "internal/utils/logging.h"

namespace http {
namespace {

// Relative Location values resolve against the request's directory; the result is cleaned
// (keeping a trailing slash) so it can never start with "//".
std::string redirectLocation(const std::string& new_path, const std::string& old_path,
                             const std::string& raw_query) {
  std::string path = detail::EscapePath(new_path);
  // A prefix sent without a leading slash makes the path relative: "api" on a request for "/posts"
  // arrives as "api//posts/", is put after "/" and is cleaned to "/api/posts/".
  if (path.empty() || path.front() != '/') {
    const size_t dir_end = old_path.rfind('/');
    path =
        (dir_end == std::string::npos ? std::string("/") : old_path.substr(0, dir_end + 1)) + path;
  }
  // Noted before cleaning, which may drop the final slash that the redirect is about.
  const bool trailing = path.back() == '/';
  path = detail::CleanPath(path);
  if (trailing && path.back() != '/') path += '/';
  if (!raw_query.empty()) {
    path += '?';
    path += raw_query;
  }
  return path;
}

// Gives the other spelling of a path: "/a/" becomes "/a" and "/a" becomes "/a/". A lone "/" would
// become "//", but resolve returns before asking for that.
std::string toggleTrailingSlash(std::string p) {
  if (p.size() > 1 && p.back() == '/') {
    p.pop_back();
  } else {
    p += '/';
  }
  return p;
}

bool keptInPrefix(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '-';
}

}  // namespace

void Engine::Impl::addRoute(std::string_view method, std::string path,
                            std::vector<HandlerFunc> group_chain, HandlerFunc handler,
                            std::string name, Lane lane) {
  auto chain = std::make_shared<std::vector<HandlerFunc>>(global);
  chain->insert(chain->end(), group_chain.begin(), group_chain.end());
  chain->push_back(std::move(handler));

  auto route = std::make_unique<detail::Route>();
  route->method = std::string(method);
  route->path = std::move(path);
  route->name = std::move(name);
  route->lane = lane;
  route->chain = std::move(chain);

  if (options.debug) {
    utils::WriteStdout(fmt::format("{}{:<6} {:<25} --> {} ({} handlers)\n", kDebugTag,
                                   route->method, route->path, route->name, route->chain->size()));
  }
  auto it = trees.find(method);
  if (it == trees.end()) it = trees.emplace(std::string(method), detail::RouteTree()).first;
  // The tree keeps a plain pointer. The routes vector owns the object through a unique_ptr, so its
  // address holds while the vector grows.
  it->second.Insert(route->path, route.get());
  routes.push_back(std::move(route));
}

Resolved Engine::Impl::resolve(const Request& req) const {
  Resolved out;
  const auto tree = trees.find(req.method);
  if (tree == trees.end()) return out;
  if (const detail::Route* r = tree->second.Match(req.path, out.params)) {
    out.kind = Resolved::Kind::kMatched;
    out.route = r;
    return out;
  }
  out.params.clear();
  if (req.method == "CONNECT" || req.path == "/") return out;

  detail::Params ignored;
  // Redirects only when the other spelling matches for the same method. The parameters found here
  // are dropped, since the client's next request is matched afresh.
  if (!tree->second.Match(toggleTrailingSlash(req.path), ignored)) return out;

  std::string p = req.path;
  const std::string prefix_header(
      detail::FindHeader(req.headers, "X-Forwarded-Prefix").value_or(""));
  if (std::string prefix = detail::CleanPath(prefix_header); prefix != ".") {
    std::string safe;
    for (char c : prefix) {
      // Keeps only letters, digits, "/" and "-" and collapses repeated slashes, as the header's
      // text ends up in Location: "/api_v1.2" becomes "/apiv12".
      if (!keptInPrefix(c) || (c == '/' && !safe.empty() && safe.back() == '/')) continue;
      safe += c;
    }
    p = safe + "/" + req.path;
  }
  const std::string new_path = toggleTrailingSlash(std::move(p));
  // 307 makes the client repeat the same method and body, which a 301 does not guarantee for a
  // POST.
  const int status = req.method == "GET" ? 301 : 307;
  std::string location = redirectLocation(new_path, req.path, req.raw_query);
  if (options.debug) {
    utils::WriteStdout(fmt::format("{}redirecting request {}: {} --> {}\n", kDebugTag, status,
                                   req.path, location));
  }
  out.kind = Resolved::Kind::kRedirect;
  out.redirect.status = status;
  out.redirect.headers.emplace_back("Location", std::move(location));
  return out;
}

Engine::Response Engine::Impl::run(Resolved resolved, Request req) const {
  if (resolved.kind == Resolved::Kind::kRedirect) return std::move(resolved.redirect);

  const bool matched = resolved.kind == Resolved::Kind::kMatched;
  Context ctx(std::move(req), matched ? resolved.route->chain : unmatched_chain,
              std::move(resolved.params));
  // Set before the chain runs, so middleware already sees 404; a step that writes an answer
  // replaces it.
  if (!matched) ctx.Status(404);
  try {
    ctx.Next();
  } catch (...) {
    // Only reached when no panic guard is installed in the chain.
    ctx.DiscardAnswer();
    ctx.AbortWithStatus(500);
  }
  if (!matched && !ctx.Written() && ctx.StatusCode() == 404) {
    // Data keeps a Content-Type that is already there, so one left by middleware has to be
    // replaced first.
    ctx.SetHeader("Content-Type", "text/plain");
    ctx.Data(404, "text/plain", "404 page not found");
  }

  Engine::Response resp;
  resp.status = ctx.StatusCode();
  resp.headers = ctx.TakeResponseHeaders();
  if (ctx.Written()) resp.body = ctx.TakeResponseBody();
  return resp;
}

Engine::Response Engine::Impl::runRefused(Request req) const {
  auto chain = std::make_shared<std::vector<HandlerFunc>>(global);
  chain->push_back([](Context& ctx) {
    ctx.SetHeader("Retry-After", "1");
    ctx.Error(429, "too many requests");
  });
  Context ctx(std::move(req), std::move(chain), {});
  try {
    ctx.Next();
  } catch (...) {
    // AbortWithStatus does not touch a written answer, so a partial one must go first for the 500
    // to take effect.
    ctx.DiscardAnswer();
    ctx.AbortWithStatus(500);
  }
  Engine::Response resp;
  resp.status = ctx.StatusCode();
  resp.headers = ctx.TakeResponseHeaders();
  if (ctx.Written()) resp.body = ctx.TakeResponseBody();
  return resp;
}

RouterGroup RouterGroup::Group(std::string_view relative_path,
                               std::vector<HandlerFunc> middleware) {
  // The child starts from a copy, so a later Use on the parent does not reach it, nor the other
  // way round.
  std::vector<HandlerFunc> combined = middleware_;
  combined.insert(combined.end(), std::make_move_iterator(middleware.begin()),
                  std::make_move_iterator(middleware.end()));
  return RouterGroup(engine_, detail::JoinPaths(prefix_, relative_path), std::move(combined));
}

void RouterGroup::Use(HandlerFunc middleware) { middleware_.push_back(std::move(middleware)); }

void RouterGroup::Handle(std::string_view method, std::string_view relative_path,
                         HandlerFunc handler, std::string name, Lane lane) {
  engine_->impl_->addRoute(method, detail::JoinPaths(prefix_, relative_path), middleware_,
                           std::move(handler), std::move(name), lane);
}

Engine::Engine(const EngineOptions& options) : impl_(std::make_unique<Impl>(options)) {
  impl_->root.reset(new RouterGroup(this, "/", {}));
  if (options.debug) {
    utils::WriteStdout(fmt::format(
        "{}[WARNING] Debug mode is on: it prints extra diagnostics and should not be used in "
        "production.\n",
        kDebugTag));
  }
}

Engine::~Engine() = default;

void Engine::Stop() {
  const utils::MutexLock lock(impl_->stop_mu);
  // While no hook is installed, the stop request is kept only in this flag.
  impl_->stop_requested = true;
  if (impl_->stop_hook) impl_->stop_hook();
}

void Engine::Use(HandlerFunc middleware) {
  impl_->global.push_back(std::move(middleware));
  // Builds a new vector instead of changing the shared one, so a context still running the old
  // chain is undisturbed.
  impl_->unmatched_chain = std::make_shared<const std::vector<HandlerFunc>>(impl_->global);
}

RouterGroup Engine::Group(std::string_view path, std::vector<HandlerFunc> middleware) {
  return impl_->root->Group(path, std::move(middleware));
}

RouterGroup& Engine::Root() { return *impl_->root; }

Engine::Response Engine::HandleForTest(Request request) {
  if (request.path.empty() && !request.target.empty() && !detail::ParseTarget(request)) {
    return Response{400, {{"Content-Type", "text/plain; charset=utf-8"}}, "400 Bad Request"};
  }
  if (request.target.empty()) {
    request.target = request.raw_path.empty() ? request.path : request.raw_path;
    if (!request.raw_query.empty()) request.target += "?" + request.raw_query;
  }
  // This call and resolve need the whole request, so both come before it is moved into run.
  impl_->resolveClient(request);
  Resolved resolved = impl_->resolve(request);
  return impl_->run(std::move(resolved), std::move(request));
}

}  // namespace http

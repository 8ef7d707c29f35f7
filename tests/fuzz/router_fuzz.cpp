// Routing, redirects and the unmatched path on arbitrary methods and targets. Handlers are
// stand-ins that echo the route they were reached by, so that no database is needed.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "internal/http/engine.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Built on the first call and kept for all later inputs, so a run pays for route registration
// once. Fixed paths such as /micros/stats sit beside /micros/:id on purpose, since the two compete
// for the same segment.
http::Engine& Router() {
  static const std::unique_ptr<http::Engine> engine = [] {
    auto e = std::make_unique<http::Engine>(http::EngineOptions{});
    auto echo = [](std::string name) {
      return [name](http::Context& ctx) {
        ctx.Data(200, "text/plain", name + "|" + std::string(ctx.Param("id")));
      };
    };
    e->Root().GET("/health", echo("health"), "health");
    http::RouterGroup api = e->Group("/api");
    for (const char* p : {"/auth/register", "/auth/login", "/likes"}) api.POST(p, echo(p), p);
    for (const char* p : {"/auth/me", "/comments", "/likes", "/micros", "/micros/stats",
                          "/micros/heatmap", "/micros/:id", "/auth/profile"})
      api.GET(p, echo(p), p);
    api.PUT("/auth/profile", echo("PUT /auth/profile"), "p");
    api.POST("/comments", echo("POST /comments"), "c");
    api.DELETE("/comments/:id", echo("DELETE /comments/:id"), "dc");
    api.POST("/micros", echo("POST /micros"), "m");
    api.PUT("/micros/:id", echo("PUT /micros/:id"), "um");
    api.DELETE("/micros/:id", echo("DELETE /micros/:id"), "dm");
    api.POST("/micros/:id/like", echo("POST /micros/:id/like"), "lm");
    (void)e->Group("/api/admin");
    return e;
  }();
  return *engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* kMethods[] = {"GET",   "POST", "PUT",     "DELETE", "OPTIONS",
                                   "PATCH", "HEAD", "CONNECT", "get",    ""};
  http::Request req;
  // The first byte modulo 10 picks the method: 12 gives index 2, "PUT". The lower-case "get" and
  // the empty string cover methods that match no registered one.
  req.method = kMethods[data[0] % (sizeof kMethods / sizeof *kMethods)];
  req.target.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The target always starts with a slash, so a one-byte input asks for "/".
  if (req.target.empty() || req.target[0] != '/') req.target.insert(0, "/");
  req.peer_ip = "127.0.0.1";
  // The low bit of the first target byte also decides on the prefix header. A slash is 47, an odd
  // number, so input of three bytes or more whose target already starts with one carries the
  // header.
  if (size > 2 && data[1] & 1) req.headers.emplace_back("X-Forwarded-Prefix", req.target);

  const http::Engine::Response r = Router().HandleForTest(req);
  Check(r.status == 200 || r.status == 301 || r.status == 307 || r.status == 400 ||
        r.status == 404);
  if (r.status == 301 || r.status == 307) {
    // A redirect names a path, and GET alone is moved permanently.
    bool has_location = false;
    for (const auto& [k, v] : r.headers)
      if (k == "Location") has_location = !v.empty();
    Check(has_location);
    // The comparison works both ways: a GET must get 301 and any other method, "get" included,
    // must get 307.
    Check((r.status == 301) == (req.method == "GET"));
  }
  if (r.status == 404) Check(r.body == "404 page not found");
  return 0;
}

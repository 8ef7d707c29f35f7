// Whole raw HTTP requests, parsed with the server's own limits and run through the full
// middleware chain and handlers on a temporary database, all in memory. Several requests
// may follow each other in one input. The text @USER@ or @ADMIN@ in an input stands for a
// valid bearer token of a registered user or of the administrator.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/database/database.h"
#include "internal/http/framing.h"
#include "internal/server/server.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct World {
  std::unique_ptr<database::Handle> db;  // before the assembly, which refers to it
  std::unique_ptr<server::Assembly> app;
  std::string user_token;
  std::string admin_token;
};

World& TheWorld() {
  static World world = [] {
    World w;
    char tmpl[] = "/tmp/wrenfold-fuzz-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    ::setenv("JWT_SECRET", "fuzz-secret", 1);
    ::setenv("DB_PATH", (dir + "/fuzz.db").c_str(), 1);
    ::setenv("ADMIN_PASSWORD", "fuzz-admin-1", 1);
    // The request and statement logs would drown the fuzzer's own output.
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    auto cfg = config::Load();
    Check(cfg.has_value());
    auto db = database::Initialize(*cfg);
    Check(db.has_value());
    w.db = std::move(*db);
    w.app = server::Assemble(*cfg, *w.db);
    http::Request reg;
    reg.method = "POST";
    reg.target = "/api/auth/register";
    reg.body = R"({"username":"fuzzer","email":"fuzzer@example.com","password":"secret123"})";
    reg.peer_ip = "127.0.0.1";
    (void)w.app->engine->HandleForTest(reg);
    w.user_token = *w.app->jwt.GenerateToken(2, "fuzzer", "user");
    w.admin_token = *w.app->jwt.GenerateToken(1, "admin", "admin");
    return w;
  }();
  return world;
}

void ReplaceAll(std::string& s, std::string_view from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)TheWorld();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  std::string input(reinterpret_cast<const char*>(data), size);
  ReplaceAll(input, "@USER@", w.user_token);
  ReplaceAll(input, "@ADMIN@", w.admin_token);

  std::string_view rest = input;
  const http::EngineOptions limits;
  for (int n = 0; n < 8 && !rest.empty(); ++n) {
    // The server's own framing; a failure is answered there and the connection closed.
    http::detail::RequestFramer framer(limits.max_header_bytes, limits.max_body_bytes);
    const size_t used = framer.Feed(rest, SIZE_MAX);
    if (framer.state() != http::detail::RequestFramer::State::kDone) return 0;
    Check(used <= rest.size());
    rest.remove_prefix(used);

    http::Request req = std::move(framer.request());
    req.peer_ip = "127.0.0.1";
    req.peer_port = 40000;

    const http::Engine::Response r = w.app->engine->HandleForTest(std::move(req));
    Check(r.status >= 200 && r.status <= 599);
    // An empty 500 is the panic guard's answer: some step failed unexpectedly.
    Check(!(r.status == 500 && r.body.empty()));
  }
  return 0;
}

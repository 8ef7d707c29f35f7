#include <fmt/format.h>
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/config/config.h"
#include "internal/database/database.h"
#include "internal/http/engine.h"
#include "internal/http/process.h"
#include "internal/server/server.h"
#include "internal/utils/logging.h"

namespace {

// SIGTERM and SIGINT, blocked in every thread and taken by one waiting thread instead.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

int main() {
  // A log reader that went away or a file-size limit must fail the write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // Blocked before any thread starts, so every thread inherits the mask and a stop signal
  // waits for the stop thread below instead of ending the process mid-request.
  const sigset_t stop_signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  utils::LoadTimeZone();
  auto cfg = config::Load();
  if (!cfg) {
    utils::LogStderr(cfg.error().message);
    return 1;
  }

  const std::optional<config::Mode> mode = config::ParseMode(cfg->Server.Mode);
  if (!mode) {
    utils::WriteStderr(
        fmt::format("{} unknown server mode \"{}\": use one of debug, release, test\n",
                    utils::LocalDateTime(), cfg->Server.Mode));
    return 2;
  }

  http::TuneProcess();

  auto initialized = database::Initialize(*cfg);
  if (!initialized) {
    utils::LogStderr(fmt::format("Failed to initialize database: {}", initialized.error()));
    return 1;
  }
  // The process's one handle, owned here and given to the assembly. Declared before the
  // assembly, it is destroyed after it on every way out: once the engine's threads have
  // ended and the notifier's channel workers have stopped, nothing uses it any more.
  const std::unique_ptr<database::Handle> handle = std::move(*initialized);
  database::Handle& db = *handle;

  const std::unique_ptr<server::Assembly> app = server::Assemble(*cfg, db);

  const std::string& port = cfg->Process.ListenPort;
  utils::LogStderr(fmt::format("Server starting on port {}...", port));
  // Settings that work but are unsafe on a public server.
  if (cfg->JWT.Secret.size() < 32) {
    utils::LogStderr(
        "Warning: JWT_SECRET is shorter than 32 bytes; tokens signed with it can be forged by "
        "guessing it (use e.g. openssl rand -hex 32)");
  }
  if (cfg->Like.IPHashSalt == config::kDefaultIPHashSalt) {
    utils::LogStderr(
        "Warning: IP_HASH_SALT is left at its default; set your own random value so that "
        "visitors' hashed addresses cannot be reversed");
  }
  if (*mode == config::Mode::Release && !cfg->RateLimit.Enabled) {
    utils::LogStderr(
        "Warning: RATE_LIMIT is off; one client can guess passwords, register and write as fast "
        "as the server answers (set RATE_LIMIT=on)");
  }

  if (cfg->Comments.Guests && cfg->Comments.Mode == config::Moderation::Off) {
    utils::LogStderr(
        "Warning: GUEST_COMMENTS is on while COMMENT_MODERATION is off; anyone can publish a "
        "comment without an account (set COMMENT_MODERATION=first or all)");
  }

  // The first SIGTERM or SIGINT stops the engine: no new connections, requests in flight
  // finish (within HTTP_STOP_TIMEOUT_MS), then Serve returns.
  http::Engine& engine = *app->engine;
  std::thread stopper([&engine, stop_signals] {
    int sig = 0;
    if (sigwait(&stop_signals, &sig) != 0) return;
    utils::LogStderr(fmt::format("Received {}: finishing requests in flight, accepting no more",
                                 sig == SIGINT ? "SIGINT" : "SIGTERM"));
    engine.Stop();
  });

  const auto served = engine.Serve(port);
  if (!served) {
    utils::LogStderr(fmt::format("Failed to start server: {}", served.error()));
    stopper.detach();
    (void)database::Close(db);
    return 1;
  }
  stopper.join();
  // The engine has stopped and its threads have ended. Queued notifications go out before the
  // database closes, within NOTIFY_DRAIN_MS.
  if (app->notifier) {
    (void)app->notifier->Drain(std::chrono::steady_clock::now() +
                               std::chrono::milliseconds(cfg->Notify.DrainMS));
  }
  if (auto closed = database::Close(db); !closed) {
    utils::LogStderr(fmt::format("Failed to close database: {}", closed.error()));
    return 1;
  }
  utils::LogStderr("Server stopped");
  return 0;
}

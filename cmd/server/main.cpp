#include <csignal>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/database/database.h"
#include "internal/handlers/auth.h"
#include "internal/handlers/comment.h"
#include "internal/handlers/like.h"
#include "internal/handlers/micro.h"
#include "internal/http/engine.h"
#include "internal/json/writer.h"
#include "internal/middleware/auth.h"
#include "internal/middleware/client_ip.h"
#include "internal/middleware/cors.h"
#include "internal/middleware/recovery.h"
#include "internal/middleware/request_log.h"
#include "internal/utils/jwt.h"
#include "internal/utils/logging.h"

namespace {

void health(http::Context& ctx) {
  ctx.JSON(200, R"({"message":"Wrenfold API is running","status":"ok"})");
}

}  // namespace

int main() {
  // A log reader that went away or a file-size limit must fail the write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  auto cfg = config::Load();
  if (!cfg) {
    utils::LogStderr(cfg.error());
    return 1;
  }

  const std::string& mode = cfg->Server.Mode;
  if (mode != "debug" && mode != "release" && mode != "test") {
    utils::WriteStderr(fmt::format("{} unknown server mode \"{}\": use one of debug, release, test\n", utils::LocalDateTime(), mode));
    return 2;
  }
  const bool debug = mode == "debug";

  if (auto ok = database::Initialize(*cfg); !ok) {
    utils::LogStderr(fmt::format("Failed to initialize database: {}", ok.error()));
    return 1;
  }

  const utils::JWTManager jwtManager = utils::NewJWTManager(cfg->JWT.Secret, cfg->JWT.ExpireTime);
  const handlers::AuthHandler authHandler = handlers::NewAuthHandler(jwtManager);
  const handlers::CommentHandler commentHandler;
  const handlers::LikeHandler likeHandler(config::getEnv("IP_HASH_SALT", "quartz-pepper"));
  const handlers::MicroHandler microHandler(jwtManager);

  for (const std::string& entry :
       middleware::ConfigureTrustedProxies(config::getEnv("TRUSTED_PROXIES", ""))) {
    utils::LogStderr(fmt::format("Ignoring malformed TRUSTED_PROXIES entry \"{}\"", entry));
  }

  http::EngineOptions options;
  options.debug = debug;
  http::Engine engine(options);
  engine.Use(middleware::RequestLogger());
  engine.Use(middleware::Recovery(debug));
  engine.Use(middleware::CORS(cfg->CORS.AllowOrigins));

  auto bind = [](auto& handler, auto method) {
    return [&handler, method](http::Context& ctx) { (handler.*method)(ctx); };
  };
  using handlers::AuthHandler;
  using handlers::CommentHandler;
  using handlers::LikeHandler;
  using handlers::MicroHandler;

  // Routes in matching order.
  engine.Root().GET("/health", health, "health", http::Lane::kInline);

  http::RouterGroup api = engine.Group("/api");
  api.POST("/auth/register", bind(authHandler, &AuthHandler::Register), "AuthHandler::Register", http::Lane::kHash);
  api.POST("/auth/login", bind(authHandler, &AuthHandler::Login), "AuthHandler::Login", http::Lane::kHash);
  api.GET("/auth/me", bind(authHandler, &AuthHandler::GetCurrentUser), "AuthHandler::GetCurrentUser");
  api.GET("/comments", bind(commentHandler, &CommentHandler::GetComments), "CommentHandler::GetComments");
  api.GET("/likes", bind(likeHandler, &LikeHandler::GetLikeStatus), "LikeHandler::GetLikeStatus");
  api.POST("/likes", bind(likeHandler, &LikeHandler::ToggleLike), "LikeHandler::ToggleLike");
  api.GET("/micros", bind(microHandler, &MicroHandler::GetMicros), "MicroHandler::GetMicros");
  api.GET("/micros/stats", bind(microHandler, &MicroHandler::GetStats), "MicroHandler::GetStats");
  api.GET("/micros/heatmap", bind(microHandler, &MicroHandler::GetHeatmap), "MicroHandler::GetHeatmap");
  api.GET("/micros/:id", bind(microHandler, &MicroHandler::GetMicro), "MicroHandler::GetMicro");

  http::RouterGroup authed = engine.Group("/api", {middleware::AuthMiddleware(jwtManager)});
  authed.GET("/auth/profile", bind(authHandler, &AuthHandler::GetProfile), "AuthHandler::GetProfile");
  authed.PUT("/auth/profile", bind(authHandler, &AuthHandler::UpdateProfile), "AuthHandler::UpdateProfile");
  authed.POST("/comments", bind(commentHandler, &CommentHandler::CreateComment), "CommentHandler::CreateComment");
  authed.DELETE("/comments/:id", bind(commentHandler, &CommentHandler::DeleteComment), "CommentHandler::DeleteComment");
  authed.POST("/micros", bind(microHandler, &MicroHandler::CreateMicro), "MicroHandler::CreateMicro");
  authed.PUT("/micros/:id", bind(microHandler, &MicroHandler::UpdateMicro), "MicroHandler::UpdateMicro");
  authed.DELETE("/micros/:id", bind(microHandler, &MicroHandler::DeleteMicro), "MicroHandler::DeleteMicro");
  authed.POST("/micros/:id/like", bind(microHandler, &MicroHandler::ToggleLike), "MicroHandler::ToggleLike");

  // The administrator group holds no routes yet; its requests are unmatched.
  http::RouterGroup admin = engine.Group(
      "/api/admin", {middleware::AuthMiddleware(jwtManager), middleware::AdminMiddleware()});
  (void)admin;

  const char* env_port = std::getenv("PORT");
  const std::string port = (env_port && *env_port) ? env_port : cfg->Server.Port;
  utils::LogStderr(fmt::format("Server starting on port {}...", port));
  // Settings that work but are unsafe on a public server.
  if (cfg->JWT.Secret.size() < 32) {
    utils::LogStderr(
        "Warning: JWT_SECRET is shorter than 32 bytes; tokens signed with it can be forged by "
        "guessing it (use e.g. openssl rand -hex 32)");
  }
  if (config::getEnv("IP_HASH_SALT", "quartz-pepper") == "quartz-pepper") {
    utils::LogStderr(
        "Warning: IP_HASH_SALT is left at its default; set your own random value so that "
        "visitors' hashed addresses cannot be reversed");
  }

  const std::string err = engine.Serve(port);
  utils::LogStderr(fmt::format("Failed to start server: {}", err));
  (void)database::Close();
  return 1;
}

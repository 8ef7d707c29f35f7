#include "internal/server/server.h"

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "internal/middleware/auth.h"
#include "internal/middleware/client_ip.h"
#include "internal/middleware/cors.h"
#include "internal/middleware/recovery.h"
#include "internal/middleware/request_log.h"
#include "internal/utils/logging.h"

namespace server {
namespace {

void health(http::Context& ctx) {
  ctx.JSON(200, R"({"message":"Wrenfold API is running","status":"ok"})");
}

}  // namespace

Assembly::Assembly(const config::Config& cfg)
    : jwt(utils::NewJWTManager(cfg.JWT.Secret, cfg.JWT.ExpireTime)),
      auth(handlers::NewAuthHandler(jwt)),
      comment(),
      like(cfg.Like.IPHashSalt),
      micro(jwt) {}

std::unique_ptr<Assembly> Assemble(const config::Config& cfg) {
  std::unique_ptr<Assembly> app(new Assembly(cfg));

  for (const std::string& entry : middleware::ConfigureTrustedProxies(cfg.Proxy.TrustedProxies)) {
    utils::LogStderr(fmt::format("Ignoring malformed TRUSTED_PROXIES entry \"{}\"", entry));
  }

  const bool debug = cfg.Server.Mode == "debug";
  http::EngineOptions options;
  options.debug = debug;
  {
    // The engine's address and limits; its turns and bound on queued password checks per
    // client use the request log's client address.
    using std::chrono::milliseconds;
    const config::HTTPConfig& h = cfg.HTTP;
    options.host = h.Host;
    options.idle_timeout = milliseconds(h.IdleTimeoutMs);
    options.head_timeout = milliseconds(h.HeadTimeoutMs);
    options.body_timeout = milliseconds(h.BodyTimeoutMs);
    options.write_timeout = milliseconds(h.WriteTimeoutMs);
    options.min_rate_bytes_per_second = static_cast<size_t>(h.MinRate);
    options.min_rate_grace = milliseconds(h.MinRateGraceMs);
    options.body_budget_bytes = static_cast<size_t>(h.BodyBudgetBytes);
    options.write_budget_bytes = static_cast<size_t>(h.WriteBudgetBytes);
    options.max_connections = static_cast<size_t>(h.MaxConnections);
    options.stop_timeout = milliseconds(h.StopTimeoutMs);
    options.hash_lane_per_client = static_cast<size_t>(h.HashQueuePerClient);
    options.client_address = [](const http::Request& req) { return middleware::ClientIP(req); };
  }
  app->engine = std::make_unique<http::Engine>(options);
  http::Engine& engine = *app->engine;
  engine.Use(middleware::RequestLogger());
  engine.Use(middleware::Recovery(debug));
  engine.Use(middleware::CORS(cfg.CORS.AllowOrigins));

  auto bind = [](const auto& handler, auto method) {
    return [&handler, method](http::Context& ctx) { (handler.*method)(ctx); };
  };
  using handlers::AuthHandler;
  using handlers::CommentHandler;
  using handlers::LikeHandler;
  using handlers::MicroHandler;
  const AuthHandler& auth = app->auth;
  const CommentHandler& comment = app->comment;
  const LikeHandler& like = app->like;
  const MicroHandler& micro = app->micro;

  // Routes in matching order.
  engine.Root().GET("/health", health, "health", http::Lane::kInline);

  http::RouterGroup api = engine.Group("/api");
  api.POST("/auth/register", bind(auth, &AuthHandler::Register), "AuthHandler::Register",
           http::Lane::kHash);
  api.POST("/auth/login", bind(auth, &AuthHandler::Login), "AuthHandler::Login", http::Lane::kHash);
  api.GET("/auth/me", bind(auth, &AuthHandler::GetCurrentUser), "AuthHandler::GetCurrentUser");
  api.GET("/comments", bind(comment, &CommentHandler::GetComments), "CommentHandler::GetComments");
  api.GET("/likes", bind(like, &LikeHandler::GetLikeStatus), "LikeHandler::GetLikeStatus");
  api.POST("/likes", bind(like, &LikeHandler::ToggleLike), "LikeHandler::ToggleLike");
  api.GET("/micros", bind(micro, &MicroHandler::GetMicros), "MicroHandler::GetMicros");
  api.GET("/micros/stats", bind(micro, &MicroHandler::GetStats), "MicroHandler::GetStats");
  api.GET("/micros/heatmap", bind(micro, &MicroHandler::GetHeatmap), "MicroHandler::GetHeatmap");
  api.GET("/micros/:id", bind(micro, &MicroHandler::GetMicro), "MicroHandler::GetMicro");

  http::RouterGroup authed = engine.Group("/api", {middleware::AuthMiddleware(app->jwt)});
  authed.GET("/auth/profile", bind(auth, &AuthHandler::GetProfile), "AuthHandler::GetProfile");
  authed.PUT("/auth/profile", bind(auth, &AuthHandler::UpdateProfile),
             "AuthHandler::UpdateProfile");
  authed.POST("/comments", bind(comment, &CommentHandler::CreateComment),
              "CommentHandler::CreateComment");
  authed.DELETE("/comments/:id", bind(comment, &CommentHandler::DeleteComment),
                "CommentHandler::DeleteComment");
  authed.POST("/micros", bind(micro, &MicroHandler::CreateMicro), "MicroHandler::CreateMicro");
  authed.PUT("/micros/:id", bind(micro, &MicroHandler::UpdateMicro), "MicroHandler::UpdateMicro");
  authed.DELETE("/micros/:id", bind(micro, &MicroHandler::DeleteMicro),
                "MicroHandler::DeleteMicro");
  authed.POST("/micros/:id/like", bind(micro, &MicroHandler::ToggleLike),
              "MicroHandler::ToggleLike");

  // The administrator group holds no routes yet; its requests are unmatched.
  (void)engine.Group("/api/admin",
                     {middleware::AuthMiddleware(app->jwt), middleware::AdminMiddleware()});
  return app;
}

}  // namespace server

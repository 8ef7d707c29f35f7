/*
 * Builds a complete HTTP engine in one object, so that requests can be handed to it without a
 * socket. The constructor creates the token manager and the handlers from the configuration and a
 * few environment settings, installs the shared middleware, and then registers the routes. Each
 * API route is a small closure that calls a method on a handler stored in the same object. The
 * routes therefore depend on the handlers' addresses, and the object must outlive any request it
 * serves.
 */
#pragma once

// The server's engine as the entry point assembles it, for feeding requests in memory.
// Keep the route table in step with cmd/server/main.cpp.

#include <cstdlib>
#include <memory>
#include <string>

#include "internal/config/config.h"
#include "internal/handlers/auth.h"
#include "internal/handlers/comment.h"
#include "internal/handlers/like.h"
#include "internal/handlers/micro.h"
#include "internal/http/engine.h"
#include "internal/middleware/auth.h"
#include "internal/middleware/client_ip.h"
#include "internal/middleware/cors.h"
#include "internal/middleware/recovery.h"
#include "internal/middleware/request_log.h"
#include "internal/utils/jwt.h"

namespace fuzzing {

// Must stay where it was constructed: a copied or moved engine would keep routes that refer to the
// handlers of the old object.
struct Assembly {
  explicit Assembly(const config::Config& cfg)
      : jwt(utils::NewJWTManager(cfg.JWT.Secret, cfg.JWT.ExpireTime)),
        auth(handlers::NewAuthHandler(jwt)),
        like(config::getEnv("IP_HASH_SALT", "quartz-pepper")),
        micro(jwt),
        engine(http::EngineOptions{}) {
    // Comes from the environment, not from cfg, and the call names no engine, so the setting is
    // not tied to this object.
    middleware::ConfigureTrustedProxies(config::getEnv("TRUSTED_PROXIES", ""));
    engine.Use(middleware::RequestLogger());
    engine.Use(middleware::Recovery(false));
    engine.Use(middleware::CORS(cfg.CORS.AllowOrigins));

    // Captures the handler by reference and the method pointer by value; passing a temporary
    // handler would leave a dangling reference in the route.
    auto bind = [](auto& handler, auto method) {
      return [&handler, method](http::Context& ctx) { (handler.*method)(ctx); };
    };
    using handlers::AuthHandler;
    using handlers::CommentHandler;
    using handlers::LikeHandler;
    using handlers::MicroHandler;
    engine.Root().GET(
        "/health",
        [](http::Context& ctx) {
          ctx.JSON(200, R"({"message":"Wrenfold API is running","status":"ok"})");
        },
        "health", false);
    http::RouterGroup api = engine.Group("/api");
    api.POST("/auth/register", bind(auth, &AuthHandler::Register), "Register");
    api.POST("/auth/login", bind(auth, &AuthHandler::Login), "Login");
    api.GET("/auth/me", bind(auth, &AuthHandler::GetCurrentUser), "GetCurrentUser");
    api.GET("/comments", bind(comment, &CommentHandler::GetComments), "GetComments");
    api.GET("/likes", bind(like, &LikeHandler::GetLikeStatus), "GetLikeStatus");
    api.POST("/likes", bind(like, &LikeHandler::ToggleLike), "ToggleLike");
    api.GET("/micros", bind(micro, &MicroHandler::GetMicros), "GetMicros");
    api.GET("/micros/stats", bind(micro, &MicroHandler::GetStats), "GetStats");
    api.GET("/micros/heatmap", bind(micro, &MicroHandler::GetHeatmap), "GetHeatmap");
    api.GET("/micros/:id", bind(micro, &MicroHandler::GetMicro), "GetMicro");
    // Has the same prefix as api but adds AuthMiddleware. GET /api/micros is registered on api and
    // skips that step, while POST /api/micros goes through it, so the group chosen for a new route
    // decides whether a login is demanded.
    http::RouterGroup authed = engine.Group("/api", {middleware::AuthMiddleware(jwt)});
    authed.GET("/auth/profile", bind(auth, &AuthHandler::GetProfile), "GetProfile");
    authed.PUT("/auth/profile", bind(auth, &AuthHandler::UpdateProfile), "UpdateProfile");
    authed.POST("/comments", bind(comment, &CommentHandler::CreateComment), "CreateComment");
    authed.DELETE("/comments/:id", bind(comment, &CommentHandler::DeleteComment), "DeleteComment");
    authed.POST("/micros", bind(micro, &MicroHandler::CreateMicro), "CreateMicro");
    authed.PUT("/micros/:id", bind(micro, &MicroHandler::UpdateMicro), "UpdateMicro");
    authed.DELETE("/micros/:id", bind(micro, &MicroHandler::DeleteMicro), "DeleteMicro");
    authed.POST("/micros/:id/like", bind(micro, &MicroHandler::ToggleLike), "ToggleMicroLike");
    (void)engine.Group("/api/admin",
                       {middleware::AuthMiddleware(jwt), middleware::AdminMiddleware()});
  }

  // Members are initialised in this order, so jwt must stay ahead of auth and micro, which are
  // built from it. With engine last, it is destroyed first, before the handlers its routes refer
  // to.
  utils::JWTManager jwt;
  handlers::AuthHandler auth;
  handlers::CommentHandler comment;
  handlers::LikeHandler like;
  handlers::MicroHandler micro;
  http::Engine engine;
};

}  // namespace fuzzing

#include "internal/server/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/config/public_url.h"
#include "internal/database/blocks.h"
#include "internal/database/tokens.h"
#include "internal/handlers/settings.h"
#include "internal/middleware/auth.h"
#include "internal/middleware/client_ip.h"
#include "internal/middleware/cors.h"
#include "internal/middleware/recovery.h"
#include "internal/middleware/request_log.h"
#include "internal/utils/log_escape.h"
#include "internal/utils/logging.h"

namespace server {
namespace {

// The answer is fixed text and asks nothing of the database, so it tells only that the process
// serves requests.
void health(http::Context& ctx) {
  ctx.JSON(200, R"({"message":"Wrenfold API is running","status":"ok"})");
}

// PUBLIC_URL as http(s)://host[:port][/path] without its trailing slashes; "" (and a start-up
// line saying what is wrong) when it is anything else.
std::string checkPublicURL(const std::string& url) {
  if (url.empty()) return "";
  auto checked = config::CheckPublicURL(url);
  if (checked) return *checked;
  utils::LogStderr(fmt::format("Ignoring PUBLIC_URL \"{}\": {}; use http(s)://host[:port][/path]",
                               utils::EscapeControl(url), checked.error()));
  return "";
}

// Confirmation and sign-in e-mails one client address may cause, whatever RATE_LIMIT says: a
// client must not turn the blog into a mailer.
notify::ClientMailGate clientMailGate(const config::Config& cfg) {
  auto buckets = std::make_shared<middleware::TokenBuckets>(
      std::max<int64_t>(cfg.Notify.ClientMailsPerMinute, 1),
      static_cast<size_t>(std::max<int64_t>(cfg.RateLimit.MaxAddresses, 1)));
  // Keyed as the rate limits key a client: every spelling of an address, and an IPv6 client's
  // whole prefix, is one client.
  const auto prefix = static_cast<unsigned>(cfg.RateLimit.IPv6Prefix);
  return [buckets, prefix](std::string_view client) {
    return !buckets->Take(middleware::AddressKey(client, prefix)).has_value();
  };
}

std::unique_ptr<notify::Notifier> makeNotifier(const config::Config& cfg, database::Handle& db,
                                               const std::string& public_url) {
  std::vector<std::string> problems;
  notify::Settings settings = notify::CheckSettings(cfg, public_url, problems);
  for (const std::string& p : problems) utils::LogStderr(utils::EscapeControl(p));
  if (!settings.Any()) return nullptr;
  if (settings.confirmed_only || settings.email_login) {
    settings.client_mail_gate = clientMailGate(cfg);
  }
  return std::make_unique<notify::Notifier>(db, std::move(settings));
}

// The account look-up of the auth steps: the stored role and token epoch, one statement;
// with USER_BLOCKING, whether the account is blocked too.
middleware::AccountLookup accountsOf(database::Handle& db, bool blocking) {
  return [&db, blocking](
             uint64_t id,
             std::source_location loc) -> utils::Result<std::optional<middleware::AccountState>> {
    database::Session session(db);
    auto found = blocking ? database::FindLiveAccountWithBlock(session, id, loc)
                          : database::FindLiveAccount(session, id, loc);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::nullopt;
    return middleware::AccountState{std::move((*found)->Role), (*found)->TokensNotBefore,
                                    (*found)->Blocked};
  };
}

}  // namespace

Assembly::Assembly(const config::Config& cfg, database::Handle& db)
    : jwt(utils::NewJWTManager(cfg.JWT.Secret, cfg.JWT.ExpireTime)),
      auth(handlers::NewAuthHandler(db, jwt, cfg.Images)),
      public_url(checkPublicURL(cfg.Public.URL)),
      notifier(makeNotifier(cfg, db, public_url)),
      comment(db, cfg.Comments, notifier.get(), &jwt, cfg.Links.Page),
      like(db, cfg.Like.IPHashSalt),
      micro(db, jwt, cfg.Micros, cfg.Images),
      client_address(cfg.Proxy.TrustedProxies),
      limits(cfg.RateLimit),
      unsubscribe(db, notifier ? notifier->settings().unsubscribe_key : "", cfg.Links.SiteName),
      email_link(db, jwt, notifier.get()),
      feed(db, public_url, cfg.Links, cfg.Sitewide.Recent, cfg.Comments.Blocking,
           cfg.Comments.Markdown),
      sitewide(db, cfg.Comments.Blocking, cfg.Links.Page) {}

std::unique_ptr<Assembly> Assemble(const config::Config& cfg, database::Handle& db) {
  std::unique_ptr<Assembly> app(new Assembly(cfg, db));

  for (const std::string& entry : app->client_address.Malformed()) {
    utils::LogStderr(fmt::format("Ignoring malformed TRUSTED_PROXIES entry \"{}\"", entry));
  }

  const bool debug = config::ParseMode(cfg.Server.Mode) == config::Mode::Debug;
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
    options.client_address = [&rule = app->client_address](const http::Request& req) {
      return rule.Of(req);
    };
  }
  app->engine = std::make_unique<http::Engine>(options);
  http::Engine& engine = *app->engine;
  engine.Use(middleware::RequestLogger(cfg.Process.DumbTerminal));
  engine.Use(middleware::Recovery(debug));
  // CORS_ORIGINS adds to the built-in origins; its malformed entries are named in one line.
  std::vector<std::string> origins = cfg.CORS.AllowOrigins;
  const middleware::OriginList extra = middleware::ParseOrigins(cfg.CORS.ExtraOrigins);
  origins.insert(origins.end(), extra.origins.begin(), extra.origins.end());
  if (!extra.malformed.empty()) {
    std::string names;
    for (const std::string& entry : extra.malformed) {
      names += fmt::format("{}\"{}\"", names.empty() ? "" : ", ", utils::EscapeControl(entry));
    }
    utils::LogStderr(fmt::format(
        "Ignoring malformed CORS_ORIGINS entries (not scheme://host[:port]): {}", names));
  }
  // A guest's votes are read back through the X-Guest-Key header.
  const bool votes = cfg.Comments.Voting != config::CommentConfig::Votes::Off;
  engine.Use(middleware::CORS(origins, votes ? "X-Guest-Key" : ""));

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
  // Password checks, new posts and likes first take a token of the client address's bucket.
  http::RouterGroup api_passwords = engine.Group("/api", app->limits.Passwords());
  http::RouterGroup api_likes = engine.Group("/api", app->limits.Likes());
  api_passwords.POST("/auth/register", bind(auth, &AuthHandler::Register), "AuthHandler::Register",
                     http::Lane::kHash);
  api_passwords.POST("/auth/login", bind(auth, &AuthHandler::Login), "AuthHandler::Login",
                     http::Lane::kHash);
  api.GET("/auth/me", bind(auth, &AuthHandler::GetCurrentUser), "AuthHandler::GetCurrentUser");
  api.GET("/comments", bind(comment, &CommentHandler::GetComments), "CommentHandler::GetComments");
  api.GET("/likes", bind(like, &LikeHandler::GetLikeStatus), "LikeHandler::GetLikeStatus");
  api_likes.POST("/likes", bind(like, &LikeHandler::ToggleLike), "LikeHandler::ToggleLike");
  api.GET("/micros", bind(micro, &MicroHandler::GetMicros), "MicroHandler::GetMicros");
  api.GET("/micros/stats", bind(micro, &MicroHandler::GetStats), "MicroHandler::GetStats");
  api.GET("/micros/heatmap", bind(micro, &MicroHandler::GetHeatmap), "MicroHandler::GetHeatmap");
  api.GET("/micros/:id", bind(micro, &MicroHandler::GetMicro), "MicroHandler::GetMicro");

  // The reply e-mail opt-out and the feeds exist only when switched on.
  if (app->notifier && app->notifier->settings().replies) {
    using handlers::NotifyHandler;
    const NotifyHandler& unsubscribe = app->unsubscribe;
    // A person's link (GET) shows a page; its form and a mail client's one-click request
    // (POST) write.
    api.GET("/notify/unsubscribe", bind(unsubscribe, &NotifyHandler::Unsubscribe),
            "NotifyHandler::Unsubscribe");
    api.POST("/notify/unsubscribe", bind(unsubscribe, &NotifyHandler::Unsubscribe),
             "NotifyHandler::Unsubscribe");
    api.GET("/notify/resubscribe", bind(unsubscribe, &NotifyHandler::Resubscribe),
            "NotifyHandler::Resubscribe");
    api.POST("/notify/resubscribe", bind(unsubscribe, &NotifyHandler::Resubscribe),
             "NotifyHandler::Resubscribe");
    api.GET("/notify/confirm", bind(unsubscribe, &NotifyHandler::ConfirmAddress),
            "NotifyHandler::ConfirmAddress");
    api.POST("/notify/confirm", bind(unsubscribe, &NotifyHandler::ConfirmAddress),
             "NotifyHandler::ConfirmAddress");
  }
  if (app->notifier && app->notifier->settings().email_login) {
    using handlers::EmailLinkHandler;
    const EmailLinkHandler& email_link = app->email_link;
    // The request checks no password, but it is the sign-in family: the same bucket, and it
    // makes the server send mail: the mail limit of its client too.
    std::vector<http::HandlerFunc> link_steps = app->limits.Passwords();
    for (http::HandlerFunc& step : app->limits.Mails()) link_steps.push_back(std::move(step));
    http::RouterGroup api_links = engine.Group("/api", std::move(link_steps));
    api_links.POST("/auth/email-link", bind(email_link, &EmailLinkHandler::Request),
                   "EmailLinkHandler::Request");
    api.GET("/auth/email-link", bind(email_link, &EmailLinkHandler::Page),
            "EmailLinkHandler::Page");
    api_passwords.POST("/auth/email-link/redeem", bind(email_link, &EmailLinkHandler::Redeem),
                       "EmailLinkHandler::Redeem");
  }
  if (cfg.Feeds.Enabled && app->public_url.empty()) {
    utils::LogStderr("FEEDS=on needs PUBLIC_URL for the feeds' links: no feeds");
  } else if (cfg.Feeds.Enabled) {
    using handlers::FeedHandler;
    const FeedHandler& feed = app->feed;
    api.GET("/feed/micros.atom", bind(feed, &FeedHandler::GetMicrosFeed),
            "FeedHandler::GetMicrosFeed");
    api.GET("/feed/comments.atom", bind(feed, &FeedHandler::GetCommentsFeed),
            "FeedHandler::GetCommentsFeed");
  }

  // Writes and administrator actions re-read the caller's account (its existence, role and
  // token epoch); reads behind a token trust the token.
  const middleware::AccountLookup accounts = accountsOf(db, cfg.Comments.Blocking);
  http::RouterGroup authed = engine.Group("/api", {middleware::AuthMiddleware(app->jwt, accounts)});
  auto authedThen = [&](std::vector<http::HandlerFunc> steps) {
    steps.insert(steps.begin(), middleware::AuthMiddleware(app->jwt, accounts));
    return steps;
  };
  http::RouterGroup authed_posts = engine.Group("/api", authedThen(app->limits.Posts()));
  http::RouterGroup authed_likes = engine.Group("/api", authedThen(app->limits.Likes()));
  authed.GET("/auth/profile", bind(auth, &AuthHandler::GetProfile), "AuthHandler::GetProfile");
  authed.PUT("/auth/profile", bind(auth, &AuthHandler::UpdateProfile),
             "AuthHandler::UpdateProfile");
  authed_posts.POST("/comments", bind(comment, &CommentHandler::CreateComment),
                    "CommentHandler::CreateComment");
  authed.DELETE("/comments/:id", bind(comment, &CommentHandler::DeleteComment),
                "CommentHandler::DeleteComment");
  authed_posts.POST("/micros", bind(micro, &MicroHandler::CreateMicro),
                    "MicroHandler::CreateMicro");
  authed.PUT("/micros/:id", bind(micro, &MicroHandler::UpdateMicro), "MicroHandler::UpdateMicro");
  authed.DELETE("/micros/:id", bind(micro, &MicroHandler::DeleteMicro),
                "MicroHandler::DeleteMicro");
  authed_likes.POST("/micros/:id/like", bind(micro, &MicroHandler::ToggleLike),
                    "MicroHandler::ToggleLike");
  // Tag and text search, the tag list and pinning exist only with MICRO_FIND=on.
  if (cfg.Micros.Find) {
    api.GET("/micros/search", bind(micro, &MicroHandler::SearchMicros),
            "MicroHandler::SearchMicros");
    api.GET("/micros/tags", bind(micro, &MicroHandler::GetTags), "MicroHandler::GetTags");
    authed.PUT("/micros/:id/pin", bind(micro, &MicroHandler::SetPin), "MicroHandler::SetPin");
  }

  http::RouterGroup admin = engine.Group(
      "/api/admin",
      {middleware::AuthMiddleware(app->jwt, accounts), middleware::AdminMiddleware(accounts)});
  // The moderation routes exist once a comment can be held.
  if (cfg.Comments.Moderated()) {
    admin.GET("/comments", bind(comment, &CommentHandler::ListComments),
              "CommentHandler::ListComments");
    admin.PUT("/comments/:id/status", bind(comment, &CommentHandler::SetCommentStatus),
              "CommentHandler::SetCommentStatus");
  }

  // Comment features that exist only when their setting is on.
  if (cfg.Comments.Guests) {
    http::RouterGroup api_guests = engine.Group("/api", app->limits.GuestComments());
    api_guests.POST("/comments/guest", bind(comment, &CommentHandler::CreateGuestComment),
                    "CommentHandler::CreateGuestComment");
  }
  if (cfg.Comments.EditMinutes > 0) {
    authed.PUT("/comments/:id", bind(comment, &CommentHandler::UpdateComment),
               "CommentHandler::UpdateComment");
  }

  // What the widget may read of the switches above; the route exists once one is on.
  std::string switches =
      handlers::SettingsAnswer(cfg, {.feeds = cfg.Feeds.Enabled && !app->public_url.empty()});
  if (!switches.empty()) {
    api.GET(
        "/settings", [switches](http::Context& ctx) { ctx.JSON(200, switches); }, "SettingsAnswer",
        http::Lane::kInline);
  }
  // Reads across articles and the blocking of accounts, each with its own setting.
  {
    using handlers::SitewideHandler;
    const SitewideHandler& sitewide = app->sitewide;
    if (cfg.Sitewide.Summary) {
      api.GET("/posts/summary", bind(sitewide, &SitewideHandler::GetPostSummary),
              "SitewideHandler::GetPostSummary");
    }
    if (cfg.Sitewide.Recent) {
      api.GET("/comments/recent", bind(sitewide, &SitewideHandler::GetRecentComments),
              "SitewideHandler::GetRecentComments");
    }
    if (cfg.Comments.Blocking) {
      admin.PUT("/users/:id/block", bind(sitewide, &SitewideHandler::SetUserBlock),
                "SitewideHandler::SetUserBlock");
    }
  }
  if (cfg.Comments.Voting != config::CommentConfig::Votes::Off) {
    // An account votes with its token, a guest with its key: the token is checked when sent.
    http::HandlerFunc token_if_sent =
        [step = middleware::AuthMiddleware(app->jwt, accounts)](http::Context& ctx) {
          if (ctx.Header("Authorization")) return step(ctx);
          ctx.Next();
        };
    std::vector<http::HandlerFunc> vote_steps{token_if_sent};
    for (http::HandlerFunc& step : app->limits.Likes()) vote_steps.push_back(std::move(step));
    http::RouterGroup api_votes = engine.Group("/api", std::move(vote_steps));
    api_votes.POST("/comments/:id/vote", bind(comment, &CommentHandler::VoteComment),
                   "CommentHandler::VoteComment");
  }
  if (cfg.Comments.Pins) {
    admin.PUT("/comments/:id/pin", bind(comment, &CommentHandler::PinComment),
              "CommentHandler::PinComment");
  }
  return app;
}

}  // namespace server

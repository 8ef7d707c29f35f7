#pragma once

#include <memory>

#include "internal/config/config.h"
#include "internal/database/db.h"
#include "internal/handlers/auth.h"
#include "internal/handlers/comment.h"
#include "internal/handlers/email_link.h"
#include "internal/handlers/feed.h"
#include "internal/handlers/like.h"
#include "internal/handlers/micro.h"
#include "internal/handlers/notify.h"
#include "internal/handlers/sitewide.h"
#include "internal/http/engine.h"
#include "internal/middleware/client_ip.h"
#include "internal/middleware/rate_limit.h"
#include "internal/notify/notifier.h"
#include "internal/utils/jwt.h"

namespace server {

// The server as it runs: the token service, the handler objects, and the engine with the global
// steps and the route table. The routes refer to the handlers and the token service, so an
// Assembly stays where it was built; the engine goes first when it is destroyed.
class Assembly {
 public:
  Assembly(const Assembly&) = delete;
  Assembly& operator=(const Assembly&) = delete;

  const utils::JWTManager jwt;
  const handlers::AuthHandler auth;
  // Notifications and feeds, off without their settings. The worker comes before the comment
  // handler that is given it, and is stopped by main (Drain) before the database is closed.
  const std::string public_url;                // checked PUBLIC_URL; "" when unset or malformed
  std::unique_ptr<notify::Notifier> notifier;  // null when nothing is to be notified
  const handlers::CommentHandler comment;
  const handlers::LikeHandler like;
  const handlers::MicroHandler micro;
  // The client-address rule of TRUSTED_PROXIES; the engine resolves every request with it.
  const middleware::ClientAddress client_address;
  // The per-address limits; routes take their steps (none when RATE_LIMIT is off).
  const middleware::RateLimits limits;
  const handlers::NotifyHandler unsubscribe;
  // The sign-in link by e-mail; its routes exist only with EMAIL_LOGIN=on and e-mail working.
  const handlers::EmailLinkHandler email_link;
  const handlers::FeedHandler feed;
  // Summaries, recent comments and blocking; each route only with its setting.
  const handlers::SitewideHandler sitewide;
  // Serve() for the network, HandleForTest() for requests in memory.
  std::unique_ptr<http::Engine> engine;

 private:
  friend std::unique_ptr<Assembly> Assemble(const config::Config& cfg, database::Handle& db);
  Assembly(const config::Config& cfg, database::Handle& db);
};

// Builds the handlers and the client-address rule (logging each malformed TRUSTED_PROXIES
// entry on standard error), then creates the engine in the configured mode and registers the
// global steps and every route in matching order. The handlers and the notifier refer to `db`,
// which the caller owns and must keep until the Assembly is gone and its request threads have
// ended.
std::unique_ptr<Assembly> Assemble(const config::Config& cfg, database::Handle& db);

}  // namespace server

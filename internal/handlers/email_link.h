#pragma once

#include "internal/database/session.h"
#include "internal/http/context.h"
#include "internal/notify/notifier.h"
#include "internal/utils/jwt.h"

namespace handlers {

// Signing in through a one-time link mailed to an account's address (EMAIL_LOGIN=on): how an
// account without a password, an imported commenter's say, proves it owns the mailbox. Refers
// to the database handle, the token service and the notifier, which must outlive it; holds no
// state of its own, so one object serves every request thread.
class EmailLinkHandler {
 public:
  EmailLinkHandler(database::Handle& db, const utils::JWTManager& jwt, notify::Notifier* notifier)
      : db_(db), jwt_(jwt), notifier_(notifier) {}

  // POST /api/auth/email-link {"email"}: one answer, as quick, whether or not an account has
  // the address (the work is queued on the notifier's worker); when one has it (letter case
  // ignored; the oldest such account), a link is mailed to it, at most kLinksPerAddress per
  // kLinkWindowMs and as the client's mail allowance lets it.
  void Request(http::Context& ctx) const;
  // GET /api/auth/email-link: the page the mailed link opens (the token after '#', never sent
  // to a server); its button posts the token to Redeem, so a mail scanner that opens the link
  // does not use it up.
  void Page(http::Context& ctx) const;
  // POST /api/auth/email-link/redeem {"token"}: the login answer for a link that is neither
  // used nor expired, once; 401 "invalid or expired link" otherwise.
  void Redeem(http::Context& ctx) const;

  static constexpr int64_t kLinksPerAddress = 3;
  static constexpr int64_t kLinkWindowMs = 3'600'000;

 private:
  database::Handle& db_;
  const utils::JWTManager& jwt_;
  notify::Notifier* notifier_;
};

}  // namespace handlers

#include "internal/handlers/email_link.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>

#include "internal/binding/requests.h"
#include "internal/database/mail_links.h"
#include "internal/database/users.h"
#include "internal/json/writer.h"
#include "internal/middleware/client_ip.h"
#include "internal/models/models.h"
#include "internal/models/time.h"
#include "internal/notify/message.h"
#include "internal/utils/logging.h"

namespace handlers {
namespace {

constexpr std::string_view kSent =
    "if an account has this address, a sign-in link has been sent to it";
constexpr std::string_view kRefused = "invalid or expired link";
constexpr std::string_view kPagePath = "/api/auth/email-link";

int64_t nowMs() {
  const models::Time t = models::Now();
  return t.unix_seconds * 1000 + t.nanos / 1'000'000;
}

// The page keeps the token out of every request line: it is read from the fragment and sent
// in a POST body only when the person presses the button. The token it gets is stored where
// the example widget keeps its own, which serves a widget on the same origin.
constexpr std::string_view kPage = R"page(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width"><title>Sign in</title></head>
<body><p id="say">Sign in with the link from your e-mail?</p><button id="go" type="button">Sign in</button>
<script>
const token = new URLSearchParams(location.hash.slice(1)).get('token') || '';
const say = document.getElementById('say');
const go = document.getElementById('go');
go.onclick = async () => {
  go.disabled = true;
  const res = await fetch('email-link/redeem', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify({token})});
  const body = await res.json().catch(() => ({}));
  if (res.ok && body.token) {
    localStorage.setItem('wrenfold.token', body.token);
    say.textContent = 'Signed in as ' + body.user.username + '. You can close this page.';
    history.replaceState(null, '', location.pathname);
  } else {
    say.textContent = 'This link is not valid or has expired. Ask for a new one.';
  }
  go.remove();
};
</script></body></html>
)page";

}  // namespace

void EmailLinkHandler::Request(http::Context& ctx) const {
  auto bound = binding::Bind<binding::EmailLinkRequest>(ctx.Body());
  if (!bound) {
    ctx.Error(400, bound.error().message);
    return;
  }
  const std::string& address = bound->Email;
  database::Session session(db_);
  if (notify::IsPlainAddress(address)) {
    auto accounts = database::FindAccountsByContactAddress(session, address, 1);
    if (!accounts) {
      ctx.Error(500, "database error");
      return;
    }
    const notify::Settings& s = notifier_->settings();
    // The same answer either way; a link that cannot be made now is only a line on stderr.
    if (!accounts->empty() &&
        (!s.client_mail_gate || s.client_mail_gate(middleware::ClientIP(ctx)))) {
      const uint64_t user_id = accounts->front();
      const std::string token = notify::NewLinkToken();
      const int64_t now = nowMs();
      auto started = token.empty() ? utils::Result<bool>(std::unexpected(utils::Error{
                                         utils::Error::Code::Other, "no random bytes for a token"}))
                                   : database::StartEmailLink(
                                         session, user_id, notify::FoldAddress(address),
                                         notify::LinkTokenHash(token), now, now - kLinkWindowMs,
                                         kLinksPerAddress, now + s.email_link_lifetime.count());
      if (!started) {
        utils::LogStderr(fmt::format("sign-in e-mail for user {} not sent: {}", user_id,
                                     started.error().message));
      } else if (*started) {
        const std::string url = s.public_url + std::string(kPagePath) + "#token=" + token;
        const int64_t minutes =
            std::chrono::duration_cast<std::chrono::minutes>(s.email_link_lifetime).count();
        (void)notifier_->SendEmail(  // a full queue is logged there
            notify::EmailLinkEmail(s.from, address, s.public_url, url, minutes),
            fmt::format("sign-in e-mail for user {}", user_id));
      }
    }
  }
  ctx.JSON(200, json::MessageEnvelope(kSent));
}

void EmailLinkHandler::Page(http::Context& ctx) const {
  ctx.Data(200, "text/html; charset=utf-8", std::string(kPage));
}

void EmailLinkHandler::Redeem(http::Context& ctx) const {
  auto bound = binding::Bind<binding::EmailLinkRedeemRequest>(ctx.Body());
  if (!bound) {
    ctx.Error(400, bound.error().message);
    return;
  }
  database::Session session(db_);
  auto user_id = database::RedeemEmailLink(session, notify::LinkTokenHash(bound->Token), nowMs());
  if (!user_id) {
    ctx.Error(500, "database error");
    return;
  }
  if (!*user_id) {
    ctx.Error(401, kRefused);
    return;
  }
  auto user = database::FindUser(session, **user_id);
  if (!user) {
    if (user.error().IsNotFound()) {
      ctx.Error(401, kRefused);
    } else {
      ctx.Error(500, "database error");
    }
    return;
  }
  auto token = jwt_.GenerateToken(user->ID, user->Username, user->Role);
  if (!token) {
    ctx.Error(500, "failed to generate token");
    return;
  }
  json::Writer w;
  w.BeginObject().Key("token").String(*token).Key("user");
  user->WriteJSON(w);
  w.EndObject();
  ctx.JSON(200, w.Take());
}

}  // namespace handlers

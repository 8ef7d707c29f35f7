#include "internal/handlers/email_link.h"

#include <chrono>
#include <string>
#include <string_view>

#include "internal/binding/requests.h"
#include "internal/database/guests.h"
#include "internal/database/mail_links.h"
#include "internal/database/users.h"
#include "internal/json/writer.h"
#include "internal/middleware/client_ip.h"
#include "internal/models/models.h"
#include "internal/models/time.h"
#include "internal/notify/message.h"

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
    localStorage.setItem('wrenfold.token:' + location.origin, body.token);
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

// The look-up, the stored link and the e-mail happen on the notifier's worker: the answer is
// the same, and as quick, whether or not an account has the address.
void EmailLinkHandler::Request(http::Context& ctx) const {
  auto bound = binding::Bind<binding::EmailLinkRequest>(ctx.Body());
  if (!bound) {
    ctx.Error(400, bound.error().message);
    return;
  }
  if (notify::IsPlainAddress(bound->Email)) {
    const notify::Settings& s = notifier_->settings();
    auto make = [address = std::move(bound->Email), client = middleware::ClientIP(ctx),
                 gate = s.client_mail_gate, from = s.from, public_url = s.public_url,
                 lifetime = s.email_link_lifetime, site = s.links.SiteName](
                    database::Session& session) -> utils::Result<std::optional<notify::Email>> {
      auto accounts = database::FindAccountsByContactAddress(session, address, 1);
      if (!accounts) return std::unexpected(accounts.error());
      if (accounts->empty() || (gate && !gate(client))) return std::nullopt;
      const std::string token = notify::NewLinkToken();
      if (token.empty()) {
        return std::unexpected(
            utils::Error{utils::Error::Code::Other, "no random bytes for a token"});
      }
      const int64_t now = nowMs();
      auto started = database::StartEmailLink(
          session, accounts->front(), notify::FoldAddress(address), notify::LinkTokenHash(token),
          now, now - kLinkWindowMs, kLinksPerAddress, now + lifetime.count());
      if (!started) return std::unexpected(started.error());
      if (!*started) return std::nullopt;
      const std::string url = public_url + std::string(kPagePath) + "#token=" + token;
      const int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(lifetime).count();
      return notify::EmailLinkEmail(from, address, site.empty() ? public_url : site, url, minutes,
                                    site);
    };
    (void)notifier_->SendLater(std::move(make), "sign-in e-mail");  // a drop is logged there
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
  // The address it gave, not the placeholder of a guest or imported commenter.
  std::vector<models::User*> one{&*user};
  database::LoadGuestContacts(session, one);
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

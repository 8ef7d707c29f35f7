#include "internal/handlers/notify.h"

#include <cctype>
#include <string_view>

#include "internal/binding/params.h"
#include "internal/database/mail_links.h"
#include "internal/database/notify.h"
#include "internal/json/writer.h"
#include "internal/models/time.h"
#include "internal/notify/message.h"

namespace handlers {
namespace {

constexpr std::string_view kHTMLType = "text/html; charset=utf-8";

std::string page(std::string_view title, std::string_view text) {
  return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta "
         "name=\"viewport\" content=\"width=device-width\"><title>" +
         std::string(title) + "</title></head>\n<body><p>" + std::string(text) +
         "</p></body></html>\n";
}

// A token as NewLinkToken makes them: base64url, nothing to escape in a page or a URL.
bool isLinkToken(std::string_view token) {
  if (token.empty() || token.size() > 100) return false;
  for (unsigned char c : token) {
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

bool fromForm(const http::Context& ctx) {
  const auto type = ctx.Header("Content-Type");
  return type && type->starts_with("application/x-www-form-urlencoded");
}

}  // namespace

void NotifyHandler::ConfirmAddress(http::Context& ctx) const {
  const binding::QueryValues query(ctx.RawQuery());
  const std::string token = query.Query("token");
  const bool person = ctx.Method() == "GET" || fromForm(ctx);
  if (!isLinkToken(token)) {
    if (person) {
      ctx.Data(400, kHTMLType, page("Not confirmed", "This confirmation link is not valid."));
    } else {
      ctx.Error(400, "invalid token");
    }
    return;
  }
  if (ctx.Method() == "GET") {
    ctx.Data(200, kHTMLType,
             "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta "
             "name=\"viewport\" content=\"width=device-width\"><title>Confirm your "
             "address</title></head>\n<body><p>Get an e-mail when someone replies to your "
             "comments?</p><form method=\"post\" action=\"confirm?token=" +
                 token +
                 "\"><button type=\"submit\">Confirm my address</button></form></body></html>\n");
    return;
  }
  database::Session session(db_);
  const models::Time now = models::Now();
  const int64_t now_ms = now.unix_seconds * 1000 + now.nanos / 1'000'000;
  auto confirmed =
      database::RedeemAddressConfirmation(session, notify::LinkTokenHash(token), now_ms);
  if (!confirmed) {
    if (person) {
      ctx.Data(500, kHTMLType, page("Not confirmed", "Something went wrong; try again later."));
    } else {
      ctx.Error(500, "database error");
    }
    return;
  }
  if (!*confirmed) {
    if (person) {
      ctx.Data(400, kHTMLType,
               page("Not confirmed", "This confirmation link is not valid or has expired."));
    } else {
      ctx.Error(400, "invalid token");
    }
    return;
  }
  if (person) {
    ctx.Data(
        200, kHTMLType,
        page("Address confirmed", "You will get an e-mail when someone replies to your comments."));
  } else {
    ctx.JSON(200, json::MessageEnvelope("address confirmed"));
  }
}

void NotifyHandler::Unsubscribe(http::Context& ctx) const {
  database::Session session(db_);
  const bool person = ctx.Method() == "GET";
  const binding::QueryValues query(ctx.RawQuery());
  const auto user_id = notify::VerifyUnsubscribeToken(key_, query.Query("token"));
  if (!user_id) {
    if (person) {
      ctx.Data(400, kHTMLType, page("Not unsubscribed", "This unsubscribe link is not valid."));
    } else {
      ctx.Error(400, "invalid token");
    }
    return;
  }
  if (!database::Unsubscribe(session, *user_id)) {
    if (person) {
      ctx.Data(500, kHTMLType, page("Not unsubscribed", "Something went wrong; try again later."));
    } else {
      ctx.Error(500, "database error");
    }
    return;
  }
  if (person) {
    ctx.Data(200, kHTMLType,
             page("Unsubscribed", "You will get no more e-mails about replies to your comments."));
  } else {
    ctx.JSON(200, json::MessageEnvelope("unsubscribed"));
  }
}

}  // namespace handlers

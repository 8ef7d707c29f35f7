/*
 * Answers an unsubscribe request by verifying its token with the held key, taking the user id from
 * it and recording the opt-out for that user. Each outcome has two forms with the same status
 * code: an HTML page for a GET, JSON for other methods.
 */
#include "internal/handlers/notify.h"

#include <string_view>

#include "internal/binding/params.h"
#include "internal/database/notify.h"
#include "internal/json/writer.h"
#include "internal/notify/message.h"

namespace handlers {
namespace {

constexpr std::string_view kHTMLType = "text/html; charset=utf-8";

// Puts both texts into the markup unescaped, so they must hold no HTML characters; the callers
// here pass only literals.
std::string page(std::string_view title, std::string_view text) {
  return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta "
         "name=\"viewport\" content=\"width=device-width\"><title>" +
         std::string(title) + "</title></head>\n<body><p>" + std::string(text) +
         "</p></body></html>\n";
}

}  // namespace

void NotifyHandler::Unsubscribe(http::Context& ctx) const {
  database::Session session(db_);
  const bool person = ctx.Method() == "GET";
  const binding::QueryValues query(ctx.RawQuery());
  // Comes before the write, because the token is the only source of the user id.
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

/*
 * Answers the links sent in e-mails: confirming an address, stopping the reply e-mails and
 * starting them again. Each handler checks the token from the query first; a GET then only shows a
 * page with a button, and the database is opened and changed only by a request with another
 * method. A confirmation token is looked up in the database by its hash, while the other two kinds
 * are verified with key_ and yield the user id themselves. Results go out as an HTML page to a
 * person at a browser and as JSON otherwise. The success pages of unsubscribing and resubscribing
 * each offer a fresh link to the other.
 */
#include "internal/handlers/notify.h"

#include <cctype>
#include <string_view>

#include "internal/binding/params.h"
#include "internal/database/mail_links.h"
#include "internal/database/notify.h"
#include "internal/handlers/notify_page.h"
#include "internal/json/writer.h"
#include "internal/models/time.h"
#include "internal/notify/message.h"

namespace handlers {
namespace {

constexpr std::string_view kHTMLType = "text/html; charset=utf-8";

// A refused link or a failed write: the page for a person at a browser, the JSON error for a
// mail client's one-click POST.
void answerFailure(http::Context& ctx, bool person, int status, const NotifyPage& page,
                   std::string_view error) {
  if (person) {
    AnswerPage(ctx, status, page);
  } else {
    ctx.Error(status, std::string(error));
  }
}

// Title and text go into the HTML unescaped, so pass fixed texts only, as the callers here do;
// anything from a request or a setting would need escaping first.
std::string page(std::string_view title, std::string_view text) {
  return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta "
         "name=\"viewport\" content=\"width=device-width\"><title>" +
         std::string(title) + "</title></head>\n<body><p>" + std::string(text) +
         "</p></body></html>\n";
}

// A token as NewLinkToken makes them: base64url, nothing to escape in a page or a URL.
bool isLinkToken(std::string_view token) {
  if (token.empty() || token.size() > 100) return false;
  // Read as unsigned char because std::isalnum is undefined for negative values, which plain char
  // can give for bytes above 127.
  for (unsigned char c : token) {
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// Compares the start only, so a charset parameter after the type does no harm. A request without
// the header is not a form.
bool fromForm(const http::Context& ctx) {
  const auto type = ctx.Header("Content-Type");
  return type && type->starts_with("application/x-www-form-urlencoded");
}

}  // namespace

void NotifyHandler::ConfirmAddress(http::Context& ctx) const {
  const binding::QueryValues query(ctx.RawQuery());
  const std::string token = query.Query("token");
  const bool person = ctx.Method() == "GET" || fromForm(ctx);
  // Must stay ahead of the GET page, which puts the token into the form's action without escaping.
  // It checks the shape alone; whether the token is known is decided by the redemption below.
  if (!isLinkToken(token)) {
    if (person) {
      ctx.Data(400, kHTMLType, page("Not confirmed", "This confirmation link is not valid."));
    } else {
      ctx.Error(400, "invalid token");
    }
    return;
  }
  // Opening the link confirms nothing, so a mail program that fetches links ahead of the reader
  // does not use up the token. The form's action is relative and replaces the last path segment,
  // so it works under whatever prefix the route has.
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
  // Whole milliseconds, the rest cut off: 1 second and 500,000,000 nanos give 1000 + 500 = 1500.
  const int64_t now_ms = now.unix_seconds * 1000 + now.nanos / 1'000'000;
  auto confirmed =
      database::RedeemAddressConfirmation(session, notify::LinkTokenHash(token), now_ms);
  // Two levels of result: the outer one is a failed database call and answers 500, the inner false
  // is a token that was not accepted and answers 400.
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
  const binding::QueryValues query(ctx.RawQuery());
  const std::string token = query.Query("token");
  // The form type alone does not show a person here, since a mail client's one-click POST is
  // form-encoded too. The body must also carry a "page" field; a body of just
  // List-Unsubscribe=One-Click has none and gets JSON.
  const bool from_page = ctx.Method() == "POST" && fromForm(ctx) &&
                         binding::QueryValues(ctx.Body()).Get("page").has_value();
  const bool person = ctx.Method() == "GET" || from_page;
  // The user comes from the token, so no login is needed, and a bad token is refused before a
  // database session is opened.
  const auto user_id = notify::VerifyUnsubscribeToken(key_, token);
  if (!user_id) {
    answerFailure(ctx, person, 400,
                  {site_name_, "Not unsubscribed", "This unsubscribe link is not valid."},
                  "invalid token");
    return;
  }
  const std::string blog = site_name_.empty() ? "this blog" : site_name_;
  if (ctx.Method() == "GET") {
    const std::string text = "Stop the e-mails you get when someone replies to your comments on " +
                             blog + "? Nothing changes until you press the button.";
    AnswerPage(ctx, 200,
               {site_name_, "Unsubscribe from reply e-mails", text, "unsubscribe?token=" + token,
                "Unsubscribe"});
    return;
  }
  database::Session session(db_);
  if (!database::Unsubscribe(session, *user_id)) {
    answerFailure(ctx, person, 500,
                  {site_name_, "Not unsubscribed", "Something went wrong; try again later."},
                  "database error");
    return;
  }
  if (person) {
    AnswerPage(
        ctx, 200,
        {site_name_, "Unsubscribed",
         "You will get no more e-mails about replies to your comments on " + blog +
             ". Changed your mind?",
         "resubscribe?token=" + notify::ResubscribeToken(key_, *user_id), "Subscribe again"});
  } else {
    ctx.JSON(200, json::MessageEnvelope("unsubscribed"));
  }
}

void NotifyHandler::Resubscribe(http::Context& ctx) const {
  const binding::QueryValues query(ctx.RawQuery());
  const std::string token = query.Query("token");
  // Unlike in Unsubscribe, the form type is enough to count as a person; no "page" field is looked
  // for.
  const bool person = ctx.Method() == "GET" || fromForm(ctx);
  const auto user_id = notify::VerifyResubscribeToken(key_, token);
  if (!user_id) {
    answerFailure(ctx, person, 400, {site_name_, "Not subscribed", "This link is not valid."},
                  "invalid token");
    return;
  }
  const std::string blog = site_name_.empty() ? "this blog" : site_name_;
  // Asks first, as the other two links do, so that merely opening this one does not turn the
  // e-mails on again.
  if (ctx.Method() == "GET") {
    AnswerPage(ctx, 200,
               {site_name_, "Subscribe again",
                "Get an e-mail again when someone replies to your comments on " + blog + "?",
                "resubscribe?token=" + token, "Subscribe again"});
    return;
  }
  database::Session session(db_);
  if (!database::Resubscribe(session, *user_id)) {
    answerFailure(ctx, person, 500,
                  {site_name_, "Not subscribed", "Something went wrong; try again later."},
                  "database error");
    return;
  }
  if (person) {
    AnswerPage(
        ctx, 200,
        {site_name_, "Subscribed again",
         "You will get an e-mail again when someone replies to your comments on " + blog + ".",
         "unsubscribe?token=" + notify::UnsubscribeToken(key_, *user_id), "Unsubscribe"});
  } else {
    ctx.JSON(200, json::MessageEnvelope("subscribed"));
  }
}

}  // namespace handlers

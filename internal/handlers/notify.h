#pragma once

#include <string>

#include "internal/database/session.h"
#include "internal/http/context.h"

namespace handlers {

// The one-click opt-out of reply e-mails and the confirmation of an address for them. Holds the key
// of the unsubscribe tokens and refers to the database handle, which must outlive it.
class NotifyHandler {
 public:
  // `site_name` names the blog on the pages.
  NotifyHandler(database::Handle& db, std::string unsubscribe_key, std::string site_name = {})
      : db_(db), key_(std::move(unsubscribe_key)), site_name_(std::move(site_name)) {}

  // ?token=. GET (a person, or a mail scanner that opens every link) changes nothing: it shows
  // a page whose button POSTs back. POST opts out: the page's form is answered with a page that
  // offers to subscribe again (a link of its own), a mail client's one-click request
  // ("List-Unsubscribe=One-Click") and any other with JSON. 400 for a token that is not ours.
  void Unsubscribe(http::Context& ctx) const;
  // The "subscribe again" link, ?token=, the same way round: GET shows a page, POST takes the
  // opt-out back.
  void Resubscribe(http::Context& ctx) const;

  // The link of a confirmation e-mail, ?token=. GET (a person, or a mail scanner that opens
  // every link) changes nothing: it shows a page whose button POSTs back. POST confirms the
  // address; a form's POST is answered with a page, any other with JSON. 400 for a token that
  // is unknown, used or expired.
  void ConfirmAddress(http::Context& ctx) const;

 private:
  database::Handle& db_;
  const std::string key_;
  const std::string site_name_;
};

}  // namespace handlers

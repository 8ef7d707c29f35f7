#pragma once

#include <string>

#include "internal/database/session.h"
#include "internal/http/context.h"

namespace handlers {

// The one-click opt-out of reply e-mails and the confirmation of an address for them. Holds the key
// of the unsubscribe tokens and refers to the database handle, which must outlive it.
class NotifyHandler {
 public:
  NotifyHandler(database::Handle& db, std::string unsubscribe_key)
      : db_(db), key_(std::move(unsubscribe_key)) {}

  // GET (a person following the link: a short HTML page) and POST (a mail client's one-click
  // request: JSON) with ?token=; 400 for a token that is not ours.
  void Unsubscribe(http::Context& ctx) const;

  // The link of a confirmation e-mail, ?token=. GET (a person, or a mail scanner that opens
  // every link) changes nothing: it shows a page whose button POSTs back. POST confirms the
  // address; a form's POST is answered with a page, any other with JSON. 400 for a token that
  // is unknown, used or expired.
  void ConfirmAddress(http::Context& ctx) const;

 private:
  database::Handle& db_;
  const std::string key_;
};

}  // namespace handlers

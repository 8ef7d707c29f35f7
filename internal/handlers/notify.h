#pragma once

#include <string>

#include "internal/http/context.h"

namespace handlers {

// The one-click opt-out of reply e-mails. Holds the key of the unsubscribe tokens.
class NotifyHandler {
 public:
  explicit NotifyHandler(std::string unsubscribe_key) : key_(std::move(unsubscribe_key)) {}

  // GET (a person following the link: a short HTML page) and POST (a mail client's one-click
  // request: JSON) with ?token=; 400 for a token that is not ours.
  void Unsubscribe(http::Context& ctx) const;

 private:
  const std::string key_;
};

}  // namespace handlers

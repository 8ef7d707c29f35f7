#pragma once

// The small HTML pages of the reply e-mail opt-out: escaped text, one form, an inline style
// that the Content-Security-Policy names by its hash, and nothing loaded from anywhere.

#include <string>
#include <string_view>

#include "internal/http/context.h"

namespace handlers {

struct NotifyPage {
  std::string_view site_name;  // SITE_NAME, "" for none
  std::string_view title;
  std::string_view text;
  // A form that POSTs to `action` (relative to the page) with one button; "" for none.
  std::string_view action = {};
  std::string_view button = {};
};

// Writes the page with its security headers: a policy that allows only its own style and a
// form sent to this origin, no referrer to other sites (the address holds a token), no caching.
void AnswerPage(http::Context& ctx, int status, const NotifyPage& page);

}  // namespace handlers

#pragma once

#include "internal/http/context.h"

namespace middleware {

// Turns an exception escaping a later step into 500 with an empty body, after one entry on
// standard error; in debug mode the entry carries the request line and headers.
http::HandlerFunc Recovery(bool debug);

}  // namespace middleware

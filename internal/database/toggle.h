#pragma once

#include "internal/database/session.h"

namespace database {

// Which change a failed toggle (a like of an article or of a micro-post) was making, and why
// it failed.
struct ToggleFailure {
  bool unliking = false;
  DbError error;
};

}  // namespace database

#pragma once

#include <cstdint>
#include <expected>
#include <source_location>

#include "internal/database/session.h"

// The opt-outs of reply e-mails, in a table of their own beside the record tables.
// Each function runs its statements on the Session it is given (see session.h) and keeps no
// state of its own: any thread may call it with the session it is using.
namespace database {

// Creates the opt-out table when it is missing; run at start-up only when reply e-mails are
// on, so that without them the file holds exactly the record tables.
utils::Result<void> migrateNotifyTables(Session& session,
                                        std::source_location loc = std::source_location::current());

// The same table inside a transaction: the admin tool's import of an export that holds
// opt-outs.
utils::Result<void> EnsureNotifyTables(Tx& tx,
                                       std::source_location loc = std::source_location::current());

// Records that the user wants no reply e-mails; a second call changes nothing.
utils::Result<void> Unsubscribe(Session& session, uint64_t user_id,
                                std::source_location loc = std::source_location::current());
// Takes the opt-out back; without one it changes nothing.
utils::Result<void> Resubscribe(Session& session, uint64_t user_id,
                                std::source_location loc = std::source_location::current());
utils::Result<bool> IsUnsubscribed(Session& session, uint64_t user_id,
                                   std::source_location loc = std::source_location::current());

}  // namespace database

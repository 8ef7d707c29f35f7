#pragma once

#include <expected>
#include <memory>
#include <string>

#include "internal/config/config.h"
#include "internal/database/session.h"

namespace database {

// Creates the directory, opens the file, migrates the schema and seeds the default
// administrator; returns the handle, which the caller owns. The error text names the failing
// step (and the statement log has an entry for a file that cannot be opened).
[[nodiscard]] std::expected<std::unique_ptr<Handle>, std::string> Initialize(
    const config::Config& cfg);
// Closes the handle's connections; later statements on it fail with "database is closed".
[[nodiscard]] std::expected<void, std::string> Close(Handle& handle);

// Inner step of Initialize; exposed for tests.
[[nodiscard]] std::expected<void, std::string> createDefaultAdmin(Session& session,
                                                                  const config::Config& cfg);

}  // namespace database

#pragma once

#include <expected>
#include <string>

#include "internal/config/config.h"
#include "internal/database/db.h"

namespace database {

// Creates the directory, opens the file, migrates the schema and seeds the default
// administrator. The error text names the failing step.
std::expected<void, std::string> Initialize(const config::Config& cfg);
std::expected<void, std::string> Close();

// Inner step of Initialize; exposed for tests.
std::expected<void, std::string> createDefaultAdmin(const config::Config& cfg);

}  // namespace database

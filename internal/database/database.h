#pragma once

#include <expected>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/database/db.h"

namespace database {

// Creates the directory, opens the file, migrates the schema and seeds the default
// administrator. The error text names the failing step.
std::expected<void, std::string> Initialize(const config::Config& cfg);
std::expected<void, std::string> Close();

// Inner steps of Initialize; exposed for tests.
std::expected<void, std::string> autoMigrate();
std::expected<void, std::string> createDefaultAdmin(const config::Config& cfg);

// The CREATE TABLE and CREATE INDEX statements of a fresh database, in creation order.
std::vector<std::string> SchemaStatements();

}  // namespace database

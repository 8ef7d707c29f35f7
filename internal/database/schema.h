#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/session.h"

namespace database {

// Brings the open database to the current schema, keeping its rows, through `session`; an
// inner step of Initialize, exposed for tests and the admin tool.
[[nodiscard]] std::expected<void, std::string> autoMigrate(Session& session);

// The CREATE TABLE and CREATE INDEX statements of a fresh database, in creation order.
std::vector<std::string> SchemaStatements();

// The names of the schema's tables, in migration order (a table comes after those it
// references).
std::vector<std::string_view> TableNames();

}  // namespace database

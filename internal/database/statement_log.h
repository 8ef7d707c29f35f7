#pragma once

// Private to the data layer: the statement log's entries, formatted and written by
// statement_log.cpp. The handle's settings it reads (on or off, the slow threshold) live in
// Handle::Impl (pool.cpp).

#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string_view>

#include "internal/database/db.h"

namespace database {

// Whether `impl` writes its statement log (SQL_LOG=off turns it off).
bool statementLogOn(const Handle::Impl& impl);
std::chrono::nanoseconds slowThreshold(const Handle::Impl& impl);

void logStatement(const Handle::Impl& impl, std::chrono::nanoseconds elapsed,
                  std::chrono::nanoseconds slow, const std::optional<int64_t>& rows,
                  std::string_view sql, const Args& args, const DbError* error,
                  const std::source_location& loc);
void logError(const Handle::Impl& impl, std::string_view message, const std::source_location& loc);

}  // namespace database

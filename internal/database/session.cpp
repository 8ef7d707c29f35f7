/*
 * Forwards a session's statements, transactions and error entries to its Handle, passing arguments
 * and results through unchanged, so failures reach the caller just as the handle reports them.
 */
#include "internal/database/session.h"

namespace database {

utils::Result<int64_t> Session::Query(std::string_view sql, const Args& args, const RowFunc& on_row,
                                      std::source_location loc) {
  // `loc` is passed on explicitly: left out, a default of source_location::current() in the callee
  // would name this line instead of the caller's.
  return handle_.Query(sql, args, on_row, loc);
}

utils::Result<int64_t> Session::QueryCached(std::string_view sql, const Args& args,
                                            const RowFunc& on_row, std::source_location loc) {
  return handle_.QueryCached(sql, args, on_row, loc);
}

utils::Result<int64_t> Session::QueryFirst(std::string_view sql, const Args& args,
                                           const RowFunc& on_row, std::source_location loc) {
  // No row count is checked here; the no-row error has to come from the handle's result.
  return handle_.QueryFirst(sql, args, on_row, loc);
}

utils::Result<ExecResult> Session::Exec(std::string_view sql, const Args& args,
                                        std::source_location loc) {
  return handle_.Exec(sql, args, loc);
}

utils::Result<void> Session::Transaction(const std::function<utils::Result<void>(Tx&)>& fn,
                                         std::source_location loc) {
  return handle_.Transaction(fn, loc);
}

utils::Result<void> Session::BulkTransaction(const std::function<utils::Result<void>(Tx&)>& fn,
                                             bool commit, std::source_location loc) {
  // `commit` has no default, so each caller must choose between keeping and discarding the writes.
  return handle_.BulkTransaction(fn, commit, loc);
}

void Session::LogError(std::string_view message, std::source_location loc) {
  // Nothing is returned, so a caller cannot tell whether the entry was written.
  handle_.LogError(message, loc);
}

ReadTransaction::ReadTransaction(Session& session) : ReadTransaction(&session.handle()) {}

}  // namespace database

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "internal/database/db.h"
#include "internal/utils/result.h"

namespace database {

// The statements of one request, or of one task of a tool, on a Handle. Every data-layer
// function takes the session it runs on (or the Tx of the transaction it is part of).
//
// Ownership and threads: a Session refers to its Handle, which must outlive it, and is cheap
// to make (a handler makes one per request from the Handle it was given). It is used by one
// thread at a time and never shared between concurrent users; it may move to another thread
// between statements. A Handle is shared by any number of sessions on any threads.
//
// A ReadTransaction opened on a session makes its reading statements share one connection and
// one consistent state of the file; a write through the session ends it first, and later
// reads run on their own again.
class Session {
 public:
  explicit Session(Handle& handle) : handle_(handle) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Handle& handle() const { return handle_; }

  // As the Handle's statements of the same names (see db.h).
  utils::Result<int64_t> Query(std::string_view sql, const Args& args, const RowFunc& on_row,
                               std::source_location loc = std::source_location::current());
  utils::Result<int64_t> QueryCached(std::string_view sql, const Args& args, const RowFunc& on_row,
                                     std::source_location loc = std::source_location::current());
  utils::Result<int64_t> QueryFirst(std::string_view sql, const Args& args, const RowFunc& on_row,
                                    std::source_location loc = std::source_location::current());
  utils::Result<ExecResult> Exec(std::string_view sql, const Args& args,
                                 std::source_location loc = std::source_location::current());
  utils::Result<void> Transaction(const std::function<utils::Result<void>(Tx&)>& fn,
                                  std::source_location loc = std::source_location::current());
  utils::Result<void> BulkTransaction(const std::function<utils::Result<void>(Tx&)>& fn,
                                      bool commit,
                                      std::source_location loc = std::source_location::current());
  void LogError(std::string_view message,
                std::source_location loc = std::source_location::current());

 private:
  Handle& handle_;
};

}  // namespace database

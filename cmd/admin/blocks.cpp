// user block and user unblock: an account blocked by name, its comments hidden on request.
// Blocking ends the account's tokens (its token epoch); the server enforces the block only
// with USER_BLOCKING=on (see internal/database/blocks.h).

#include "internal/database/blocks.h"

#include <fmt/format.h>

#include <iostream>

#include "cmd/admin/admin.h"
#include "internal/database/tokens.h"

namespace admin {

namespace {

// A soft-deleted account matches no row, so both commands report it as not found.
constexpr std::string_view kFindAccount =
    "SELECT id, role FROM users WHERE username = ? AND deleted_at IS NULL";

// Shared by both commands: `state` decides what is written, while `verb` only words the error
// prefix, as in "user block: user not found: bob".
Result setBlock(const std::string& verb, const std::string& name,
                const database::BlockState& state) {
  const std::string prefix = fmt::format("user {}: ", verb);
  auto db = openExisting(dbPath(), prefix);
  if (!db) return std::unexpected(db.error());
  database::Session session(**db);
  int64_t id = 0;
  std::string role;
  auto found = session.QueryFirst(kFindAccount, {name}, [&](const database::Row& row) {
    id = row.Int(0);
    role = row.Text(1);
  });
  if (!found) {
    if (found.error().IsNotFound()) return std::unexpected(prefix + "user not found: " + name);
    return std::unexpected(prefix + found.error().message);
  }
  // Tested only when blocking, so an account that holds the admin role can still be unblocked.
  if (state.blocked && role == "admin") {
    return std::unexpected(prefix + "administrators cannot be blocked");
  }
  // Both migrations run before the block is written, and after the name and role checks, so a
  // refused request never reaches them. No transaction here spans the three calls: if a later one
  // fails, this function does not undo the earlier ones.
  if (auto ok = database::MigrateTokenEpochs(session); !ok) {
    return std::unexpected(prefix + ok.error().message);
  }
  if (auto ok = database::MigrateUserBlocks(session); !ok) {
    return std::unexpected(prefix + ok.error().message);
  }
  if (auto ok = database::SetUserBlock(session, static_cast<uint64_t>(id), state); !ok) {
    return std::unexpected(prefix + ok.error().message);
  }
  return {};
}

}  // namespace

Result cmdBlock(const std::string& name, bool hide_comments) {
  if (auto ok = setBlock("block", name, {true, hide_comments}); !ok) return ok;
  std::cout << fmt::format("{} blocked{}; their tokens ended\n", name,
                           hide_comments ? ", comments hidden" : "");
  return {};
}

Result cmdUnblock(const std::string& name) {
  // The second false clears comment hiding too, so unblocking cannot leave the comments hidden.
  if (auto ok = setBlock("unblock", name, {false, false}); !ok) return ok;
  std::cout << fmt::format("{} unblocked\n", name);
  return {};
}

}  // namespace admin

// user set-role, user set-password and user logout: one account changed by name. Each change
// also ends the account's older tokens (its token epoch, see internal/database/tokens.h).

#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <optional>

#include "cmd/admin/admin.h"
#include "internal/database/tokens.h"
#include "internal/json/utf8.h"
#include "internal/models/time.h"
#include "internal/utils/password.h"

namespace admin {

namespace {

constexpr size_t kMinPasswordChars = 6;
constexpr std::string_view kFindUser =
    "SELECT id FROM users WHERE username = ? AND deleted_at IS NULL";
constexpr std::string_view kSetRole = "UPDATE users SET `role` = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view kSetPassword =
    "UPDATE users SET `password` = ?, updated_at = ? WHERE id = ?";
// A first password makes a guest's or an imported commenter's account one its owner signs in
// to: reply e-mails then wait for a confirmation made from then on, not one from before.
constexpr std::string_view kForgetGuestConfirmations =
    "DELETE FROM confirmed_addresses WHERE user_id IN (SELECT id FROM users WHERE id = ? AND "
    "password = '')";

// The user's id, or a clear refusal for a name that no live account has.
std::expected<int64_t, std::string> findUser(database::Session& db, const std::string& name) {
  int64_t id = 0;
  auto found = db.QueryFirst(kFindUser, {name}, [&](const database::Row& row) { id = row.Int(0); });
  if (found) return id;
  // Only a missing row becomes this message; other database errors keep their own text.
  if (found.error().IsNotFound()) return std::unexpected("user not found: " + name);
  return std::unexpected(found.error().message);
}

// The change `sql` with `value` (none for a logout) and the end of the account's older tokens,
// in one transaction. Tokens carry whole seconds, so the epoch is the next whole second: every
// token issued up to this second stops working, and the server makes a login in this same
// second wait for the epoch, so a new login always works.
// `before`, when given, runs first with the id alone.
Result updateUser(database::Session& db, std::string_view sql, int64_t id,
                  std::optional<database::Arg> value, std::string_view before = {}) {
  if (auto ok = database::MigrateTokenEpochs(db); !ok) return std::unexpected(ok.error().message);
  auto ok = db.Transaction([&](database::Tx& tx) -> utils::Result<void> {
    if (!before.empty()) {
      if (auto done = tx.Exec(before, {id}); !done) return std::unexpected(done.error());
    }
    if (value) {
      auto changed = tx.Exec(sql, {std::move(*value), models::FormatStored(models::Now()), id});
      if (!changed) return std::unexpected(changed.error());
    }
    using namespace std::chrono;
    const int64_t now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    return database::EndTokensBefore(tx, static_cast<uint64_t>(id), now + 1);
  });
  if (!ok) return std::unexpected(ok.error().message);
  return {};
}

// One line from standard input, without its line break; typed without echo on a terminal.
std::expected<std::string, std::string> readPassword() {
  // Piped input skips the prompt and the terminal settings, so scripts can supply the password.
  const bool tty = ::isatty(STDIN_FILENO);
  termios saved{};
  if (tty) {
    std::cerr << "New password: " << std::flush;
    ::tcgetattr(STDIN_FILENO, &saved);
    // Only ECHO is cleared in a copy, and saved stays untouched for restoring the terminal after
    // the read.
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    // The Enter key was not echoed either, so the line break is written here.
    std::cerr << "\n";
  }
  // Only input that ends before any character is refused here. A last line without a line break is
  // accepted, and a blank line passes as an empty password, which the length check in
  // cmdSetPassword refuses.
  if (!got && line.empty()) return std::unexpected("no password on standard input");
  // Input with CRLF line ends would otherwise make the carriage return part of the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

Result cmdSetRole(const std::string& name, const std::string& role) {
  if (role != "admin" && role != "user")
    return std::unexpected(
        fmt::format("user set-role: role must be admin or user, not \"{}\"", role));
  auto db = openExisting(dbPath(), "user set-role: ");
  if (!db) return std::unexpected(db.error());
  database::Session session(**db);
  auto id = findUser(session, name);
  if (!id) return std::unexpected("user set-role: " + id.error());
  if (auto ok = updateUser(session, kSetRole, *id, role); !ok)
    return std::unexpected("user set-role: " + ok.error());
  std::cout << fmt::format("role of {} set to {}\n", name, role);
  return {};
}

Result cmdSetPassword(const std::string& name) {
  auto db = openExisting(dbPath(), "user set-password: ");
  if (!db) return std::unexpected(db.error());
  database::Session session(**db);
  auto id = findUser(session, name);
  if (!id) return std::unexpected("user set-password: " + id.error());
  auto password = readPassword();
  if (!password) return std::unexpected("user set-password: " + password.error());
  if (json::CountRunes(*password) < kMinPasswordChars) {
    return std::unexpected(fmt::format(
        "user set-password: the password must have at least {} characters", kMinPasswordChars));
  }
  auto hash = utils::HashPassword(*password);
  if (!hash) return std::unexpected("user set-password: " + hash.error());
  auto confirmations = tableExists(session, "confirmed_addresses");
  if (!confirmations) return std::unexpected("user set-password: " + confirmations.error());
  if (auto ok = updateUser(session, kSetPassword, *id, database::Redacted{*hash},
                           *confirmations ? kForgetGuestConfirmations : std::string_view{});
      !ok)
    return std::unexpected("user set-password: " + ok.error());
  std::cout << fmt::format("password of {} changed\n", name);
  return {};
}

Result cmdLogout(const std::string& name) {
  auto db = openExisting(dbPath(), "user logout: ");
  if (!db) return std::unexpected(db.error());
  database::Session session(**db);
  auto id = findUser(session, name);
  if (!id) return std::unexpected("user logout: " + id.error());
  if (auto ok = updateUser(session, "", *id, std::nullopt); !ok)
    return std::unexpected("user logout: " + ok.error());
  std::cout << fmt::format("tokens of {} ended; {} logs in again to get a new one\n", name, name);
  return {};
}

}  // namespace admin

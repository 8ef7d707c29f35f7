/*
 * Runs the account queries through the generic store helpers, with User as the record type.
 * Look-ups by name or address, counts by name and profile updates pair a fixed SQL condition with
 * the caller's values, which travel apart from the SQL text, one for each question mark. The
 * caller's source location is passed on with every call.
 */
#include "internal/database/users.h"

#include <string_view>
#include <utility>

#include "internal/database/store.h"

namespace database {
namespace {

using models::User;

constexpr std::string_view kByUsername = "username = ?";
constexpr std::string_view kByEmail = "email = ?";
// Two placeholders, so the value has to be passed twice.
constexpr std::string_view kByUsernameOrEmail = "username = ? OR email = ?";
constexpr std::string_view kByID = "id = ?";
// Served by the indexes users_username_folded and users_email_folded.
constexpr std::string_view kByFoldedUsername = "lower(username) = ?";
constexpr std::string_view kByFoldedEmail = "lower(email) = ?";

// The values in args must match the placeholders of the clause in number and order.
Where where(std::string_view clause, Args args) {
  return Where{std::string(clause), std::move(args)};
}

}  // namespace

utils::Result<User> FindUser(Session& session, uint64_t id, std::source_location loc) {
  return FirstByID<User>(session, id, loc);
}

utils::Result<User> FindUserByUsername(Session& session, const std::string& username,
                                       std::source_location loc) {
  return First<User>(session, where(kByUsername, {username}), loc);
}

utils::Result<User> FindUserByEmail(Session& session, const std::string& email,
                                    std::source_location loc) {
  return First<User>(session, where(kByEmail, {email}), loc);
}

utils::Result<User> FindUserByLogin(Session& session, const std::string& name,
                                    std::source_location loc) {
  return First<User>(session, where(kByUsernameOrEmail, {name, name}), loc);
}

// Only the column is lowercased in SQL, so the argument must already be folded: "Alice" would
// match no row, because lower(username) yields "alice".
utils::Result<User> FindUserByFoldedUsername(Session& session, const std::string& folded,
                                             std::source_location loc) {
  return First<User>(session, where(kByFoldedUsername, {folded}), loc);
}

utils::Result<User> FindUserByFoldedEmail(Session& session, const std::string& folded,
                                          std::source_location loc) {
  return First<User>(session, where(kByFoldedEmail, {folded}), loc);
}

utils::Result<int64_t> CountUsers(Session& session, std::source_location loc) {
  return Count<User>(session, {}, loc);
}

utils::Result<int64_t> CountUsersNamed(Session& session, const std::string& username,
                                       std::source_location loc) {
  return Count<User>(session, where(kByUsername, {username}), loc);
}

utils::Result<void> CreateUser(Session& session, User& user, std::source_location loc) {
  return Create(session, user, loc);
}

utils::Result<int64_t> UpdateProfile(Session& session, uint64_t id, const ProfileChanges& changes,
                                     std::source_location loc) {
  Columns columns;
  // An absent field stays out of the update, while a present empty string is written and so clears
  // the stored text.
  if (changes.Avatar) columns.emplace_back("avatar", *changes.Avatar);
  if (changes.Bio) columns.emplace_back("bio", *changes.Bio);
  if (changes.Nickname) columns.emplace_back("nickname", *changes.Nickname);
  // The list may be empty here; the update is still run.
  return Updates<User>(session, where(kByID, {id}), columns, loc);
}

}  // namespace database

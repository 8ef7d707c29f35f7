#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <string>

#include "internal/database/session.h"
#include "internal/models/models.h"

// Accounts: look-ups by id, name and e-mail address, creation and profile changes.
// Each function runs its statements on the Session it is given (see session.h) and keeps no
// state of its own: any thread may call it with the session it is using.
namespace database {

// Each NotFound when no account that is not deleted matches.
utils::Result<models::User> FindUser(Session& session, uint64_t id,
                                     std::source_location loc = std::source_location::current());
utils::Result<models::User> FindUserByUsername(
    Session& session, const std::string& username,
    std::source_location loc = std::source_location::current());
utils::Result<models::User> FindUserByEmail(
    Session& session, const std::string& email,
    std::source_location loc = std::source_location::current());
// The oldest account whose user name or e-mail address is `name`.
utils::Result<models::User> FindUserByLogin(
    Session& session, const std::string& name,
    std::source_location loc = std::source_location::current());
// The oldest account whose user name (or address) in lower case is `folded`, the
// binding::FoldName form of what was sent.
utils::Result<models::User> FindUserByFoldedUsername(
    Session& session, const std::string& folded,
    std::source_location loc = std::source_location::current());
utils::Result<models::User> FindUserByFoldedEmail(
    Session& session, const std::string& folded,
    std::source_location loc = std::source_location::current());

utils::Result<int64_t> CountUsers(Session& session,
                                  std::source_location loc = std::source_location::current());
utils::Result<int64_t> CountUsersNamed(Session& session, const std::string& username,
                                       std::source_location loc = std::source_location::current());

utils::Result<void> CreateUser(Session& session, models::User& user,
                               std::source_location loc = std::source_location::current());
// The profile fields to write; an absent one keeps its stored value.
struct ProfileChanges {
  std::optional<std::string> Avatar;
  std::optional<std::string> Bio;
  std::optional<std::string> Nickname;
};

// Writes the present fields of the account, and updated_at also when none is present.
utils::Result<int64_t> UpdateProfile(Session& session, uint64_t id, const ProfileChanges& changes,
                                     std::source_location loc = std::source_location::current());

}  // namespace database

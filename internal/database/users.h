#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <string>

#include "internal/database/db.h"
#include "internal/models/models.h"

// Accounts: look-ups by id, name and e-mail address, creation and profile changes.
namespace database {

// Each NotFound when no account that is not deleted matches.
std::expected<models::User, DbError> FindUser(
    uint64_t id, std::source_location loc = std::source_location::current());
std::expected<models::User, DbError> FindUserByUsername(
    const std::string& username, std::source_location loc = std::source_location::current());
std::expected<models::User, DbError> FindUserByEmail(
    const std::string& email, std::source_location loc = std::source_location::current());
// The oldest account whose user name or e-mail address is `name`.
std::expected<models::User, DbError> FindUserByLogin(
    const std::string& name, std::source_location loc = std::source_location::current());

std::expected<int64_t, DbError> CountUsers(
    std::source_location loc = std::source_location::current());
std::expected<int64_t, DbError> CountUsersNamed(
    const std::string& username, std::source_location loc = std::source_location::current());

std::expected<void, DbError> CreateUser(models::User& user,
                                        std::source_location loc = std::source_location::current());
// The profile fields to write; an absent one keeps its stored value.
struct ProfileChanges {
  std::optional<std::string> Avatar;
  std::optional<std::string> Bio;
  std::optional<std::string> Nickname;
};

// Writes the present fields of the account, and updated_at also when none is present.
std::expected<int64_t, DbError> UpdateProfile(
    uint64_t id, const ProfileChanges& changes,
    std::source_location loc = std::source_location::current());

}  // namespace database

#pragma once

#include <cstdint>
#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/session.h"
#include "internal/models/models.h"

// Guests and other accounts without a password (imported commenters): who they are comes from
// a guest key, never from an e-mail address.
//
// Tables of their own, created by the migration:
//   guest_contacts (user_id, email, email_key, created_at): the e-mail address a guest or an
//     imported commenter gave, one per account, kept only as contact data (not unique, never
//     compared with an account's address). `email_key` is the address folded as
//     binding::FoldName folds it, for look-ups that ignore case (index
//     guest_contacts_email_key). The account's own users.email then holds a placeholder under
//     the reserved .invalid domain, so that nothing is ever mailed there and no registration
//     is refused because of it.
//   guest_keys (key_hash, user_id, created_at): the SHA-256 (lower-case hex) of each guest key
//     handed out, and the account it makes a comment's author.
// And two look-up indexes on users, users_username_folded on lower(username) and
// users_email_folded on lower(email), for the comparisons that ignore case.
namespace database {

// The domains of placeholder addresses: guests' and those the XML imports give. Both are
// under .invalid, which never resolves, and the binder's e-mail rule refuses neither.
inline constexpr std::string_view kGuestEmailDomain = "guest.invalid";
inline constexpr std::string_view kImportEmailDomain = "import.invalid";

// Creates the tables and indexes above when missing, then moves the real addresses of
// accounts without a password into guest_contacts (MoveGuestAddresses). Reads only, when
// everything is in place.
utils::Result<void> MigrateGuests(Session& session,
                                  std::source_location loc = std::source_location::current());

// Every account without a password (deleted ones included) whose users.email is not yet a
// placeholder: its address goes to guest_contacts (unless it has one already) and users.email
// becomes a placeholder. Returns how many accounts were changed. One transaction.
utils::Result<int64_t> MoveGuestAddresses(
    Session& session, std::source_location loc = std::source_location::current());

// The guests' own tables, in the order an export writes them (after the schema's).
std::vector<std::string_view> GuestTableNames();
// Creates the two tables and their indexes when missing (an import into a new file, in its
// transaction).
utils::Result<void> EnsureGuestTables(Tx& tx,
                                      std::source_location loc = std::source_location::current());

// A fresh placeholder address and user name for a guest: random, never a real mailbox.
std::string GuestPlaceholderEmail();
std::string GuestPlaceholderUsername();
// True for an address under one of the placeholder domains.
bool IsPlaceholderEmail(std::string_view email);

// A new guest: a password-less account with placeholder name and address, its contact and
// its key, in one transaction. Returns the account (with the contact address as its Email).
struct NewGuest {
  std::string nickname;
  std::string email;      // the contact address
  std::string email_key;  // binding::FoldName(email)
  std::string key_hash;   // SHA-256 of the guest key, lower-case hex
};
utils::Result<models::User> CreateGuest(Session& session, const NewGuest& guest,
                                        std::source_location loc = std::source_location::current());

// The guest whose key hashes to `key_hash`: NotFound when no key matches, or its account is
// deleted or has a password (then it is no longer a guest's).
utils::Result<models::User> FindGuestByKey(
    Session& session, const std::string& key_hash,
    std::source_location loc = std::source_location::current());

// A guest's own change of nickname and contact address (the caller has its key).
utils::Result<void> UpdateGuest(Session& session, uint64_t user_id, const std::string& nickname,
                                const std::string& email, const std::string& email_key,
                                std::source_location loc = std::source_location::current());

// The contact address of an imported commenter, in the import's transaction.
utils::Result<void> AddGuestContact(Tx& tx, uint64_t user_id, const std::string& email,
                                    const std::string& email_key,
                                    std::source_location loc = std::source_location::current());

// Puts the contact address of each account in `users` that has no password or a placeholder
// address (an imported commenter given a password later) into its Email, where one is stored. A
// failed look-up leaves the placeholders (administrators see those).
void LoadGuestContacts(Session& session, std::vector<models::User*>& users,
                       std::source_location loc = std::source_location::current());

}  // namespace database

#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/session.h"

// What the links mailed to an address prove, in tables of their own beside the record tables:
// the addresses whose owners confirmed them for reply e-mails, the confirmations still waiting,
// and the one-time sign-in links. Tokens are kept only as their hashes. Addresses are kept
// folded (ASCII lower case), so letter case never makes two addresses of one mailbox.
// Times are milliseconds since the epoch, given by the caller. Each function runs its
// statements on the Session it is given and keeps no state: any thread may call it with the
// session it is using.
namespace database {

// Creates the tables when they are missing; run at start-up only when reply e-mails or the
// sign-in link are on, so that without them the file holds exactly the record tables.
utils::Result<void> migrateMailLinkTables(
    Session& session, std::source_location loc = std::source_location::current());

// The confirmed addresses' table alone, inside a transaction: the admin tool's import of an
// export that holds confirmations (waiting confirmations and sign-in links are not moved).
utils::Result<void> EnsureConfirmedAddresses(
    Tx& tx, std::source_location loc = std::source_location::current());

// Whether the account `user_id` confirmed `folded` (a confirmation belongs to the account
// that was asked, not to the address alone).
utils::Result<bool> IsAddressConfirmed(Session& session, uint64_t user_id,
                                       const std::string& folded,
                                       std::source_location loc = std::source_location::current());

// Whether a confirmation was sent to `folded` after `since_ms`.
utils::Result<bool> AddressAskedSince(Session& session, const std::string& folded, int64_t since_ms,
                                      std::source_location loc = std::source_location::current());

// A new confirmation of `folded` for the account `user_id` whose link carries the token hashed
// as `token_hash`, valid until `expires_ms`. Nothing is stored, and false is answered, when
// that account confirmed the address already or a confirmation was sent to the address (for
// any account) after `not_since_ms`. Expired confirmations are
// removed on the way.
utils::Result<bool> StartAddressConfirmation(
    Session& session, uint64_t user_id, const std::string& folded, const std::string& token_hash,
    int64_t now_ms, int64_t not_since_ms, int64_t expires_ms,
    std::source_location loc = std::source_location::current());

// Confirms the address of a confirmation that has not expired and ends its other waiting
// confirmations; the folded address, or nothing for a token that is unknown or expired.
utils::Result<std::optional<std::string>> RedeemAddressConfirmation(
    Session& session, const std::string& token_hash, int64_t now_ms,
    std::source_location loc = std::source_location::current());

// The accounts that are not deleted and whose contact address is `address`, letter case
// ignored, oldest first, at most `limit`. The one place that says where an account's
// address is read from.
utils::Result<std::vector<uint64_t>> FindAccountsByContactAddress(
    Session& session, std::string_view address, size_t limit = 10,
    std::source_location loc = std::source_location::current());

// A new sign-in link for `user_id`, mailed to `folded`. Refused (false, nothing stored) when
// `max_recent` links were sent to that address after `not_since_ms`. Links that can no
// longer be used are removed on the way.
utils::Result<bool> StartEmailLink(Session& session, uint64_t user_id, const std::string& folded,
                                   const std::string& token_hash, int64_t now_ms,
                                   int64_t not_since_ms, int64_t max_recent, int64_t expires_ms,
                                   std::source_location loc = std::source_location::current());

// Uses the link once: the account it signs in, or nothing for a token that is unknown,
// used or expired. Its address counts as confirmed from then on.
utils::Result<std::optional<uint64_t>> RedeemEmailLink(
    Session& session, const std::string& token_hash, int64_t now_ms,
    std::source_location loc = std::source_location::current());

}  // namespace database

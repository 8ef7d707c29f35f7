/*
 * Stores mailed tokens, and the account and address pairs they prove, as SQLite rows. A Start
 * function first purges stale rows, then counts what was lately sent to the address, and inserts
 * the token's hash if the count allows it. The matching Redeem function looks the hash up while it
 * is valid and writes the pair to `confirmed_addresses`, which both kinds of link share. Each
 * Start and Redeem does all its steps in one transaction, so a decision and the write that follows
 * from it belong together.
 */
#include "internal/database/mail_links.h"

#include <string_view>

#include "internal/models/time.h"

namespace database {
namespace {

// An address is confirmed for one account: a guest who types an address someone confirmed for
// their own account gets no reply e-mail sent there.
constexpr std::string_view kCreateConfirmed =
    "CREATE TABLE IF NOT EXISTS `confirmed_addresses` (`user_id` integer NOT NULL,"
    "`address_folded` text NOT NULL,`confirmed_at` datetime,PRIMARY KEY (`user_id`,"
    "`address_folded`))";
// The hash is the primary key, so storing the same token twice fails the insert and with it the
// call that started the confirmation.
constexpr std::string_view kCreateConfirmations =
    "CREATE TABLE IF NOT EXISTS `address_confirmations` (`token_hash` text PRIMARY KEY,"
    "`user_id` integer NOT NULL,`address_folded` text NOT NULL,`sent_ms` integer NOT NULL,"
    "`expires_ms` integer NOT NULL)";
constexpr std::string_view kCreateConfirmationsIndex =
    "CREATE INDEX IF NOT EXISTS `idx_address_confirmations_address` ON "
    "`address_confirmations`(`address_folded`)";
// `used_ms` stays NULL until the link is redeemed; that NULL is what makes a link usable once.
constexpr std::string_view kCreateLinks =
    "CREATE TABLE IF NOT EXISTS `email_link_tokens` (`token_hash` text PRIMARY KEY,"
    "`user_id` integer NOT NULL,`address_folded` text NOT NULL,`sent_ms` integer NOT NULL,"
    "`expires_ms` integer NOT NULL,`used_ms` integer)";
constexpr std::string_view kCreateLinksIndex =
    "CREATE INDEX IF NOT EXISTS `idx_email_link_tokens_address` ON "
    "`email_link_tokens`(`address_folded`)";

constexpr std::string_view kFindConfirmed =
    "SELECT count(*) FROM `confirmed_addresses` WHERE `user_id` = ? AND `address_folded` = ?";
// OR IGNORE lets a pair be confirmed again, by a second link of either kind, without an error; the
// first `confirmed_at` stays.
constexpr std::string_view kInsertConfirmed =
    "INSERT OR IGNORE INTO `confirmed_addresses` (`user_id`,`address_folded`,`confirmed_at`) "
    "VALUES (?,?,?)";

// Both conditions are needed: an expired row still counts as a recent request until its interval
// has passed. With a limit of 4000, a row sent at 4000 goes and one sent at 4001 stays, the same
// boundary the count below draws with `>`.
constexpr std::string_view kPurgeConfirmations =
    "DELETE FROM `address_confirmations` WHERE `expires_ms` <= ? AND `sent_ms` <= ?";
// No `user_id` here: requests by different accounts for one address share the same interval.
constexpr std::string_view kCountRecentConfirmations =
    "SELECT count(*) FROM `address_confirmations` WHERE `address_folded` = ? AND `sent_ms` > ?";
constexpr std::string_view kInsertConfirmation =
    "INSERT INTO `address_confirmations` (`token_hash`,`user_id`,`address_folded`,`sent_ms`,"
    "`expires_ms`) VALUES (?,?,?,?,?)";
// A link is dead at the very millisecond of `expires_ms`. An ended row holds 0 there and so no
// longer matches.
constexpr std::string_view kFindConfirmation =
    "SELECT `user_id`,`address_folded` FROM `address_confirmations` WHERE `token_hash` = ? AND "
    "`expires_ms` > ?";
// Ended, not removed: the row still counts as the address's request until the interval has
// passed, so a new account naming the address does not mail it again at once.
constexpr std::string_view kEndConfirmations =
    "UPDATE `address_confirmations` SET `expires_ms` = 0 WHERE `user_id` = ? AND "
    "`address_folded` = ?";

// SQLite's lower() folds ASCII only, which is all a plain address holds. An account's own
// address comes first; then the accounts without a password (guests and imported commenters)
// whose contact address it is (guest_contacts.email_key is folded the same way).
constexpr std::string_view kFindAccounts =
    "SELECT `id` FROM (SELECT `id`, 0 AS `rank` FROM `users` WHERE `deleted_at` IS NULL AND "
    "lower(`email`) = lower(?) UNION ALL SELECT `users`.`id`, 1 FROM `guest_contacts` JOIN "
    "`users` ON `users`.`id` = `guest_contacts`.`user_id` WHERE `users`.`deleted_at` IS NULL "
    "AND `guest_contacts`.`email_key` = lower(?)) ORDER BY `rank`, `id` LIMIT ?";

// The interval is bound first and the present time second, the other way round from
// kPurgeConfirmations. Used links also stay until the interval has passed, so using a link does
// not free a place under the limit.
constexpr std::string_view kPurgeLinks =
    "DELETE FROM `email_link_tokens` WHERE `sent_ms` <= ? AND (`expires_ms` <= ? OR `used_ms` IS "
    "NOT NULL)";
constexpr std::string_view kCountRecentLinks =
    "SELECT count(*) FROM `email_link_tokens` WHERE `address_folded` = ? AND `sent_ms` > ?";
constexpr std::string_view kInsertLink =
    "INSERT INTO `email_link_tokens` (`token_hash`,`user_id`,`address_folded`,`sent_ms`,"
    "`expires_ms`) VALUES (?,?,?,?,?)";
// Check and mark are one statement, so a second use of the same token changes no row.
constexpr std::string_view kUseLink =
    "UPDATE `email_link_tokens` SET `used_ms` = ? WHERE `token_hash` = ? AND `used_ms` IS NULL "
    "AND `expires_ms` > ?";
// Tests neither expiry nor use: it runs after kUseLink has accepted the token, when `used_ms` is
// already set.
constexpr std::string_view kFindLink =
    "SELECT `user_id`,`address_folded` FROM `email_link_tokens` WHERE `token_hash` = ?";

// The count(*) of `sql`, on a session or inside a transaction.
template <typename Runner>
utils::Result<int64_t> countOne(Runner& on, std::string_view sql, const Args& args,
                                std::source_location loc) {
  int64_t n = 0;
  auto ok = on.Query(
      sql, args, [&](const Row& row) { n = row.Int(0); }, loc);
  if (!ok) return std::unexpected(ok.error());
  return n;
}

// Drops the number of changed rows; a caller that decides by it, as RedeemEmailLink does, calls
// tx.Exec itself.
utils::Result<void> exec(Tx& tx, std::string_view sql, const Args& args, std::source_location loc) {
  auto ok = tx.Exec(sql, args, loc);
  if (!ok) return std::unexpected(ok.error());
  return {};
}

}  // namespace

// Each table comes before its index. The statements skip what exists, so a run that stopped at an
// error can simply be repeated.
utils::Result<void> migrateMailLinkTables(Session& session, std::source_location loc) {
  for (std::string_view sql : {kCreateConfirmed, kCreateConfirmations, kCreateConfirmationsIndex,
                               kCreateLinks, kCreateLinksIndex}) {
    auto ok = session.Exec(sql, {}, loc);
    if (!ok) return std::unexpected(ok.error());
  }
  return {};
}

utils::Result<void> EnsureConfirmedAddresses(Tx& tx, std::source_location loc) {
  return exec(tx, kCreateConfirmed, {}, loc);
}

// The comparison is exact, so the caller must pass the address already folded; a capital letter
// would make it look unconfirmed.
utils::Result<bool> IsAddressConfirmed(Session& session, uint64_t user_id,
                                       const std::string& folded, std::source_location loc) {
  auto n = countOne(session, kFindConfirmed, {user_id, folded}, loc);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

// Expired and ended confirmations count too, as long as their rows remain. The answer can be
// outdated by the time a confirmation is started, which is why StartAddressConfirmation counts
// again inside its transaction.
utils::Result<bool> AddressAskedSince(Session& session, const std::string& folded, int64_t since_ms,
                                      std::source_location loc) {
  auto n = countOne(session, kCountRecentConfirmations, {folded, since_ms}, loc);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

utils::Result<bool> StartAddressConfirmation(Session& session, uint64_t user_id,
                                             const std::string& folded,
                                             const std::string& token_hash, int64_t now_ms,
                                             int64_t not_since_ms, int64_t expires_ms,
                                             std::source_location loc) {
  bool started = false;
  auto ok = session.Transaction(
      [&](Tx& tx) -> utils::Result<void> {
        if (auto p = exec(tx, kPurgeConfirmations, {now_ms, not_since_ms}, loc); !p) return p;
        auto confirmed = countOne(tx, kFindConfirmed, {user_id, folded}, loc);
        if (!confirmed) return std::unexpected(confirmed.error());
        auto recent = countOne(tx, kCountRecentConfirmations, {folded, not_since_ms}, loc);
        if (!recent) return std::unexpected(recent.error());
        // A refusal is a success without an insert: the purge above is kept and `started` stays
        // false.
        if (*confirmed > 0 || *recent > 0) return {};
        if (auto i = exec(tx, kInsertConfirmation,
                          {token_hash, user_id, folded, now_ms, expires_ms}, loc);
            !i) {
          return i;
        }
        started = true;
        return {};
      },
      loc);
  if (!ok) return std::unexpected(ok.error());
  return started;
}

utils::Result<std::optional<std::string>> RedeemAddressConfirmation(Session& session,
                                                                    const std::string& token_hash,
                                                                    int64_t now_ms,
                                                                    std::source_location loc) {
  std::optional<std::string> folded;
  uint64_t user_id = 0;
  auto ok = session.Transaction(
      [&](Tx& tx) -> utils::Result<void> {
        auto found = tx.Query(
            kFindConfirmation, {token_hash, now_ms},
            [&](const Row& row) {
              user_id = row.Uint(0);
              folded = row.Text(1);
            },
            loc);
        if (!found) return std::unexpected(found.error());
        if (!folded) return {};
        // `confirmed_at` is a datetime column and takes models::Now(), not the caller's
        // milliseconds.
        if (auto i = exec(tx, kInsertConfirmed, {user_id, *folded, models::Now()}, loc); !i) {
          return i;
        }
        // This also ends the row just redeemed, so the same token finds nothing the next time.
        return exec(tx, kEndConfirmations, {user_id, *folded}, loc);
      },
      loc);
  // `folded` may already be set when a later step fails, so the error has to be checked before it
  // is returned.
  if (!ok) return std::unexpected(ok.error());
  return folded;
}

utils::Result<std::vector<uint64_t>> FindAccountsByContactAddress(Session& session,
                                                                  std::string_view address,
                                                                  size_t limit,
                                                                  std::source_location loc) {
  std::vector<uint64_t> ids;
  // The address is bound twice, once for each half of the UNION, and the SQL folds it, so it may
  // come in any letter case.
  auto ok = session.Query(
      kFindAccounts, {std::string(address), std::string(address), static_cast<int64_t>(limit)},
      [&](const Row& row) { ids.push_back(row.Uint(0)); }, loc);
  if (!ok) return std::unexpected(ok.error());
  return ids;
}

utils::Result<bool> StartEmailLink(Session& session, uint64_t user_id, const std::string& folded,
                                   const std::string& token_hash, int64_t now_ms,
                                   int64_t not_since_ms, int64_t max_recent, int64_t expires_ms,
                                   std::source_location loc) {
  bool started = false;
  auto ok = session.Transaction(
      [&](Tx& tx) -> utils::Result<void> {
        if (auto p = exec(tx, kPurgeLinks, {not_since_ms, now_ms}, loc); !p) return p;
        auto recent = countOne(tx, kCountRecentLinks, {folded, not_since_ms}, loc);
        if (!recent) return std::unexpected(recent.error());
        // With `max_recent` 3, the counts 0, 1 and 2 let a link through and 3 refuses it; a limit
        // of 0 refuses every link. Unlike a confirmation, a link is also sent to an address that
        // is already confirmed.
        if (*recent >= max_recent) return {};
        if (auto i = exec(tx, kInsertLink, {token_hash, user_id, folded, now_ms, expires_ms}, loc);
            !i) {
          return i;
        }
        started = true;
        return {};
      },
      loc);
  if (!ok) return std::unexpected(ok.error());
  return started;
}

utils::Result<std::optional<uint64_t>> RedeemEmailLink(Session& session,
                                                       const std::string& token_hash,
                                                       int64_t now_ms, std::source_location loc) {
  std::optional<uint64_t> user_id;
  auto ok = session.Transaction(
      [&](Tx& tx) -> utils::Result<void> {
        // Marking comes before reading, so the account is looked up only for the call that won the
        // link. `now_ms` is bound twice: as the time of use and for the expiry test.
        auto used = tx.Exec(kUseLink, {now_ms, token_hash, now_ms}, loc);
        if (!used) return std::unexpected(used.error());
        // No changed row means the token is unknown, used or expired; the caller gets the same
        // empty answer for all three.
        if (used->rows_affected != 1) return {};
        std::string folded;
        auto found = tx.Query(
            kFindLink, {token_hash},
            [&](const Row& row) {
              user_id = row.Uint(0);
              folded = row.Text(1);
            },
            loc);
        if (!found) return std::unexpected(found.error());
        if (!user_id) return {};
        // Opening the link shows that the mailbox is the account's, so the pair is confirmed in
        // the same transaction; if this insert fails, the whole sign-in fails with it.
        return exec(tx, kInsertConfirmed, {*user_id, folded, models::Now()}, loc);
      },
      loc);
  if (!ok) return std::unexpected(ok.error());
  return user_id;
}

}  // namespace database

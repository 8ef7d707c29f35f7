/*
 * Keeps accounts without a password apart from their real addresses: the users row holds a
 * generated placeholder, while the address lives in guest_contacts and the hash of the key that
 * finds the account again in guest_keys. MigrateGuests creates the tables and indexes, then moves
 * addresses still stored in users; it has to run before the other functions can rely on the
 * tables. CreateGuest writes all three rows together, FindGuestByKey goes from key hash to
 * account, and LoadGuestContacts puts the real address back into users in memory. That means a
 * User's Email may differ from its stored row.
 */
#include "internal/database/guests.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <random>
#include <unordered_map>
#include <utility>

#include "internal/database/store.h"
#include "internal/database/users.h"

namespace database {
namespace {

constexpr std::string_view kGuestObjectsSQL =
    "SELECT count(*) FROM sqlite_master WHERE name IN ('guest_contacts','guest_keys',"
    "'guest_contacts_email_key','guest_keys_user_id','users_username_folded',"
    "'users_email_folded')";
// Has to equal the number of names listed in kGuestObjectsSQL: set lower, a database lacking one
// object would pass as complete; set higher, the create statements would run on every migration.
constexpr int64_t kGuestObjects = 6;
constexpr const char* kCreateGuestObjectsSQL[] = {
    "CREATE TABLE IF NOT EXISTS `guest_contacts` (`user_id` integer PRIMARY KEY,`email` text NOT "
    "NULL,`email_key` text NOT NULL,`created_at` datetime)",
    "CREATE INDEX IF NOT EXISTS `guest_contacts_email_key` ON `guest_contacts`(`email_key`)",
    "CREATE TABLE IF NOT EXISTS `guest_keys` (`key_hash` text PRIMARY KEY,`user_id` integer NOT "
    "NULL,`created_at` datetime)",
    "CREATE INDEX IF NOT EXISTS `guest_keys_user_id` ON `guest_keys`(`user_id`)",
    // The first four are the guests' tables; the last two are on users.
    "CREATE INDEX IF NOT EXISTS `users_username_folded` ON `users`(lower(`username`))",
    "CREATE INDEX IF NOT EXISTS `users_email_folded` ON `users`(lower(`email`))",
};

// EnsureGuestTables runs this many statements from the front of kCreateGuestObjectsSQL, so their
// order matters: a new guest table statement goes before the two on users, and this count grows
// with it.
constexpr size_t kGuestTableStatements = 4;

// Accounts without a password whose address is still a real one.
constexpr std::string_view kUnmovedWhere =
    "`password` = '' AND `email` NOT LIKE '%@guest.invalid' AND `email` NOT LIKE "
    "'%@import.invalid'";

constexpr std::string_view kAddContactSQL =
    "INSERT INTO `guest_contacts` (`user_id`,`email`,`email_key`,`created_at`) VALUES (?,?,?,?)";
// On a second write for the same user the address and its key are replaced, but created_at keeps
// the time of the first insert, whatever time is bound.
constexpr std::string_view kSetContactSQL =
    "INSERT INTO `guest_contacts` (`user_id`,`email`,`email_key`,`created_at`) VALUES (?,?,?,?) "
    "ON CONFLICT(`user_id`) DO UPDATE SET `email`=excluded.`email`,`email_key`=excluded."
    "`email_key`";
constexpr std::string_view kAddKeySQL =
    "INSERT INTO `guest_keys` (`key_hash`,`user_id`,`created_at`) VALUES (?,?,?)";
constexpr std::string_view kKeyOwnerSQL = "SELECT `user_id` FROM `guest_keys` WHERE `key_hash` = ?";
constexpr std::string_view kRenameSQL =
    "UPDATE `users` SET `nickname`=?,`updated_at`=? WHERE `id` = ? AND `deleted_at` IS NULL";

// Each draw adds eight zero-padded hex digits and the surplus is cut off: 8 bytes take two draws
// for 16 digits, while 5 bytes would take two and keep 10.
std::string randomHex(size_t bytes) {
  std::random_device rd;
  std::string out;
  while (out.size() < bytes * 2) out += fmt::format("{:08x}", rd());
  out.resize(bytes * 2);
  return out;
}

}  // namespace

// Counts the matching accounts first, so a database with nothing left to move returns 0 without
// opening a transaction. The WHERE clause has no test on deleted_at, so deleted accounts are moved
// as well.
utils::Result<int64_t> MoveGuestAddresses(Session& session, std::source_location loc) {
  int64_t pending = 0;
  auto n = session.Query(
      fmt::format("SELECT count(*) FROM `users` WHERE {}", kUnmovedWhere), {},
      [&](const Row& r) { pending = r.Int(0); }, loc);
  if (!n) return std::unexpected(n.error());
  if (pending == 0) return 0;
  int64_t moved = 0;
  auto done = session.Transaction(
      [&](Tx& tx) -> utils::Result<void> {
        // The copy must come before the update, which overwrites the address and makes the row
        // stop matching kUnmovedWhere. OR IGNORE leaves a contact that already exists for the user
        // as it is.
        auto copied = tx.Exec(
            fmt::format("INSERT OR IGNORE INTO `guest_contacts` (`user_id`,`email`,`email_key`,"
                        "`created_at`) SELECT `id`,`email`,lower(`email`),? FROM `users` WHERE {}",
                        kUnmovedWhere),
            {models::Now()}, loc);
        if (!copied) return std::unexpected(copied.error());
        // randomblob is evaluated for each row, so every account gets its own 16-digit
        // placeholder. The domain must be one that kUnmovedWhere excludes, or the next run would
        // move the placeholders as if they were real addresses.
        auto placed = tx.Exec(
            fmt::format("UPDATE `users` SET `email` = 'guest-' || lower(hex(randomblob(8))) || "
                        "'@{}' WHERE {}",
                        kGuestEmailDomain, kUnmovedWhere),
            {}, loc);
        if (!placed) return std::unexpected(placed.error());
        moved = placed->rows_affected;
        return {};
      },
      loc);
  if (!done) return std::unexpected(done.error());
  return moved;
}

utils::Result<void> MigrateGuests(Session& session, std::source_location loc) {
  int64_t present = 0;
  auto n = session.Query(
      kGuestObjectsSQL, {}, [&](const Row& r) { present = r.Int(0); }, loc);
  if (!n) return std::unexpected(n.error());
  // If even one object is absent all the statements run; IF NOT EXISTS makes them pass over those
  // already there. Moving addresses comes afterwards because it inserts into guest_contacts.
  if (present < kGuestObjects) {
    for (std::string_view sql : kCreateGuestObjectsSQL) {
      if (auto ok = session.Exec(sql, {}, loc); !ok) return std::unexpected(ok.error());
    }
  }
  auto moved = MoveGuestAddresses(session, loc);
  if (!moved) return std::unexpected(moved.error());
  return {};
}

std::vector<std::string_view> GuestTableNames() { return {"guest_contacts", "guest_keys"}; }

utils::Result<void> EnsureGuestTables(Tx& tx, std::source_location loc) {
  for (size_t i = 0; i < kGuestTableStatements; ++i) {
    if (auto ok = tx.Exec(kCreateGuestObjectsSQL[i], {}, loc); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return {};
}

std::string GuestPlaceholderEmail() {
  return fmt::format("guest-{}@{}", randomHex(8), kGuestEmailDomain);
}

std::string GuestPlaceholderUsername() { return "guest-" + randomHex(8); }

bool IsPlaceholderEmail(std::string_view email) {
  auto under = [&](std::string_view domain) {
    return email.size() > domain.size() + 1 && email.ends_with(domain) &&
           email[email.size() - domain.size() - 1] == '@';
  };
  return under(kGuestEmailDomain) || under(kImportEmailDomain);
}

utils::Result<models::User> CreateGuest(Session& session, const NewGuest& guest,
                                        std::source_location loc) {
  models::User user;
  auto done = session.Transaction(
      [&](Tx& tx) -> utils::Result<void> {
        // Starts from a blank user on each run of the function, so nothing set by an earlier run
        // carries over.
        user = models::User{};
        user.Username = GuestPlaceholderUsername();
        user.Email = GuestPlaceholderEmail();
        user.Password = "";  // no password: the account can never log in
        user.Nickname = guest.nickname;
        user.Role = "user";
        // Comes first because the contact and key rows below are tied to the account through
        // user.ID.
        if (auto ok = Create(tx, user, loc); !ok) return ok;
        const models::Time now = models::Now();
        auto contact = tx.Exec(kAddContactSQL, {user.ID, guest.email, guest.email_key, now}, loc);
        if (!contact) return std::unexpected(contact.error());
        auto key = tx.Exec(kAddKeySQL, {Redacted{guest.key_hash}, user.ID, now}, loc);
        if (!key) return std::unexpected(key.error());
        return {};
      },
      loc);
  if (!done) return std::unexpected(done.error());
  // Only the returned copy carries the real address; the stored row keeps the placeholder, so
  // saving this object back whole would put the address into users.
  user.Email = guest.email;
  return user;
}

utils::Result<models::User> FindGuestByKey(Session& session, const std::string& key_hash,
                                           std::source_location loc) {
  uint64_t id = 0;
  auto n = session.QueryFirst(
      kKeyOwnerSQL, {Redacted{key_hash}}, [&](const Row& r) { id = r.Uint(0); }, loc);
  if (!n) return std::unexpected(n.error());
  auto user = FindUser(session, id, loc);
  if (!user) return user;
  // A key opens only accounts without a password; once one is set, the key is answered as if it
  // were unknown.
  if (!user->Password.empty()) return std::unexpected(DbError::NotFound());
  std::vector<models::User*> one{&*user};
  LoadGuestContacts(session, one, loc);
  return user;
}

utils::Result<void> UpdateGuest(Session& session, uint64_t user_id, const std::string& nickname,
                                const std::string& email, const std::string& email_key,
                                std::source_location loc) {
  return session.Transaction(
      [&](Tx& tx) -> utils::Result<void> {
        const models::Time now = models::Now();
        if (auto ok = tx.Exec(kRenameSQL, {nickname, now, user_id}, loc); !ok) {
          return std::unexpected(ok.error());
        }
        if (auto ok = tx.Exec(kSetContactSQL, {user_id, email, email_key, now}, loc); !ok) {
          return std::unexpected(ok.error());
        }
        return {};
      },
      loc);
}

utils::Result<void> AddGuestContact(Tx& tx, uint64_t user_id, const std::string& email,
                                    const std::string& email_key, std::source_location loc) {
  auto ok = tx.Exec(kSetContactSQL, {user_id, email, email_key, models::Now()}, loc);
  if (!ok) return std::unexpected(ok.error());
  return {};
}

// Replaces Email in place for the users that have a contact row; the others keep what they had.
void LoadGuestContacts(Session& session, std::vector<models::User*>& users,
                       std::source_location loc) {
  Args ids;
  std::unordered_map<uint64_t, std::vector<models::User*>> by_id;
  for (models::User* u : users) {
    // An account with a password is looked up only while its address is still a placeholder; one
    // without a password is looked up whatever its address.
    if (u == nullptr || u->ID == 0 || (!u->Password.empty() && !IsPlaceholderEmail(u->Email))) {
      continue;
    }
    auto& list = by_id[u->ID];
    // The same account may appear several times as separate objects. Its ID is bound once, but
    // every object is remembered: IDs 7, 7, 9 give two placeholders, and the row for 7 updates
    // both objects.
    if (list.empty()) ids.emplace_back(u->ID);
    list.push_back(u);
  }
  if (ids.empty()) return;
  std::vector<std::string_view> marks(ids.size(), "?");
  const std::string sql =
      fmt::format("SELECT `user_id`,`email` FROM `guest_contacts` WHERE `user_id` IN ({})",
                  fmt::join(marks, ","));
  // Not reported: without the contact the placeholder stays.
  (void)session.Query(
      sql, ids,
      [&](const Row& r) {
        auto it = by_id.find(r.Uint(0));
        if (it == by_id.end()) return;
        for (models::User* u : it->second) u->Email = r.Text(1);
      },
      loc);
}

}  // namespace database

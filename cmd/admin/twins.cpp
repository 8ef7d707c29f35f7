// user twins: the live accounts whose user names or e-mail addresses differ only in letter
// case, fullwidth forms, invisible characters or blanks. Registrations refuse such a twin of
// an existing account; twins stored before that stay as they are, and this lists them.

#include <fmt/format.h>

#include <iostream>
#include <map>
#include <vector>

#include "cmd/admin/admin.h"
#include "internal/binding/names.h"
#include "internal/database/guests.h"

namespace admin {

namespace {

constexpr std::string_view kLiveUsers =
    "SELECT id, username, email, password = '', created_at FROM users WHERE deleted_at IS NULL "
    "ORDER BY id";

struct Account {
  int64_t id = 0;
  std::string username, email, created_at;
};

// Tabs and line breaks inside a cell would break the columns.
std::string cell(std::string_view s) {
  std::string out;
  for (const char c : s) out += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

}  // namespace

Result cmdUserTwins() {
  auto db = openExisting(dbPath(), "user twins: ");
  if (!db) return std::unexpected(db.error());
  database::Session session(**db);
  std::map<std::string, std::vector<Account>> by_name, by_email;
  auto ok = session.Query(kLiveUsers, {}, [&](const database::Row& r) {
    Account a{r.Int(0), r.Text(1), r.Text(2), r.Text(4)};
    by_name[binding::TwinKey(a.username)].push_back(a);
    // A guest's placeholder is nobody's address.
    if (!database::IsPlaceholderEmail(a.email)) by_email[binding::TwinKey(a.email)].push_back(a);
  });
  if (!ok) return std::unexpected("user twins: " + ok.error().message);
  std::string out = "kind\tkey\tid\tusername\temail\tcreated_at\n";
  size_t groups = 0;
  auto write = [&](std::string_view kind, const std::map<std::string, std::vector<Account>>& m) {
    for (const auto& [key, accounts] : m) {
      if (accounts.size() < 2) continue;
      ++groups;
      for (const Account& a : accounts) {
        out += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", kind, cell(key), a.id, cell(a.username),
                           cell(a.email), a.created_at);
      }
    }
  };
  write("username", by_name);
  write("email", by_email);
  std::cout << out;
  std::cerr << fmt::format("{} group{} of twins\n", groups, groups == 1 ? "" : "s");
  return {};
}

}  // namespace admin

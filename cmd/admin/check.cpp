// check: PRAGMA integrity_check on the database, its report on standard output.

#include <iostream>

#include "cmd/admin/admin.h"

namespace admin {

int cmdCheck() {
  auto db = openExisting(dbPath(), "check: ");
  if (!db) {
    std::cerr << "wrenfold-admin: " << db.error() << "\n";
    return 1;
  }
  database::Session session(**db);
  auto lines = integrityCheck(session);
  if (!lines) {
    std::cerr << "wrenfold-admin: check: " << lines.error() << "\n";
    return 1;
  }
  for (const std::string& line : *lines) std::cout << line << "\n";
  std::cout.flush();
  if (isOk(*lines)) return 0;
  std::cerr << "wrenfold-admin: check: the database is damaged\n";
  return 1;
}

}  // namespace admin
